# Writes a C++ source that carries files in the executable. Run as
#   cmake -DOUTPUT=out.cc -DFUNCTION=Name -DBASE=dir -DFILES="a|b" -P embed.cmake
# FILES are paths relative to BASE, separated by "|"; the source defines
# std::span<const web::File> web::Name() with the files sorted by path.
# The output is replaced only when its content changes.
string(REPLACE "|" ";" files "${FILES}")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${BASE}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # One byte as 0xNN, 16 to a line; a trailing zero keeps empty files legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${file}\nconst unsigned char kData${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "      {\"${file}\", {reinterpret_cast<const char*>(kData${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(table "  static const File kFiles[] = {{}};\n  return std::span<const File>(kFiles, 0);\n")
else()
  set(table "  static const File kFiles[] = {\n${entries}  };\n  return kFiles;\n")
endif()
set(text "// Generated from the files below; do not edit.
#include <span>

#include \"web/files.h\"

namespace web {
namespace {

${arrays}
}  // namespace

std::span<const File> ${FUNCTION}() {
${table}}

}  // namespace web
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
