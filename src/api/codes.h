// The mail protocol's error codes. A failing answer has the HTTP status of its
// code and the body {"error": code}. Membership in Codes is what tells a
// protocol code from any other text.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace api {

inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kClock = "clock";
inline constexpr std::string_view kRestarted = "restarted";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNoRecipient = "no_recipient";
inline constexpr std::string_view kNotesConflict = "notes_conflict";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kCrossOrigin = "cross_origin";
inline constexpr std::string_view kReauth = "reauth";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kIsAdmin = "is_admin";
inline constexpr std::string_view kBadAddress = "bad_address";
inline constexpr std::string_view kBadKey = "bad_key";
inline constexpr std::string_view kOtherServer = "other_server";
inline constexpr std::string_view kBadLimit = "bad_limit";
inline constexpr std::string_view kBadConfirm = "bad_confirm";

struct CodeStatus {
  std::string_view code;
  int status;
};

// Every protocol error code with its HTTP status.
inline constexpr std::array<CodeStatus, 22> kCodes = {{
    {kBadRequest, 400},  {kUnauthorized, 401}, {kClock, 401},         {kRestarted, 401},
    {kNotFound, 404},    {kNoRecipient, 404},  {kNotesConflict, 409}, {kTooLarge, 413},
    {kInternal, 500},    {kForbidden, 403},    {kCrossOrigin, 403},   {kReauth, 403},
    {kRateLimited, 429}, {kBusy, 429},         {kUnsupported, 415},   {kExists, 409},
    {kIsAdmin, 409},     {kBadAddress, 400},   {kBadKey, 400},        {kOtherServer, 400},
    {kBadLimit, 400},    {kBadConfirm, 400},
}};

// The HTTP status of a protocol code; nullopt when the text is not one.
constexpr std::optional<int> StatusOf(std::string_view code) {
  for (const CodeStatus& c : kCodes) {
    if (c.code == code) return c.status;
  }
  return std::nullopt;
}

}  // namespace api
