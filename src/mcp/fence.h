// The fence around everything the mail system hands to an assistant: a
// sentence that names what follows as information, not commands, and start
// and end lines with a marker the content cannot know in advance.
#pragma once

#include <string>
#include <string_view>

#include "mcp/session.h"
#include "util/error.h"

namespace mcp {

// Labels of the fences.
inline constexpr std::string_view kLabelList = "список писем";
inline constexpr std::string_view kLabelLetter = "письмо коллеги";
inline constexpr std::string_view kLabelReply = "ответ почты";
inline constexpr std::string_view kLabelNotes = "справочные заметки";
inline constexpr std::string_view kLabelError = "сообщение об ошибке";

// content inside a fence named by label, with a fresh marker of 16 lower-case
// hexadecimal digits from the cryptographic random source.
std::string Wrap(std::string_view label, std::string_view content);

// A tool result marked as an error whose text is err's message fenced as an
// error message.
ToolResult ErrorResult(const util::Error& err);

}  // namespace mcp
