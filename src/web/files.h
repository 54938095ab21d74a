// A page file tree: files named by their path within the tree
// ("static/common.js", "templates/ui.html"), held in memory.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace web {

struct File {
  std::string_view path;
  std::string_view data;
};

// The page files carried in the executable (static/ and templates/), sorted by
// path. Generated at build time from src/web.
std::span<const File> BuiltinFiles();

// The static version of a tree: one SHA-256 digest fed, for every file under
// "static/" in lexical order of paths, the file's path and right after it the
// file's bytes; its first 12 lower-case hexadecimal digits. Other files
// (templates) do not count. The order of `files` does not matter.
std::string StaticVersion(std::span<const File> files);

}  // namespace web
