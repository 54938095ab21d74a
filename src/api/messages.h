// The JSON messages of the mail protocol. ToJSON writes the compact form
// followed by a newline; byte fields are standard base64 with padding, and an
// empty byte field is written as null. FromJSON reads leniently: unknown keys
// are ignored, keys match exactly or else without regard to case, and null
// or a missing key leaves the field empty. A body that is not JSON, not an
// object, or has a member of the wrong type is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace api {

// The letter states.
inline constexpr std::string_view kStateNew = "new";
inline constexpr std::string_view kStateProcessed = "processed";

struct SendRequest {
  std::string to;        // recipient address
  util::Bytes passport;  // sealed passport
  util::Bytes body;      // sealed body
};

struct SendResponse {
  int64_t id = 0;  // the letter's number in the recipient's box
};

struct Letter {
  int64_t id = 0;
  int64_t received = 0;  // Unix seconds at which the server stored it
  int64_t size = 0;      // bytes of passport plus body
  std::string state;     // "new" or "processed"
  util::Bytes passport;
};

// A page of the listing holds at most kPageLetters letters and, unless it
// holds a single letter, at most kPagePassportBytes bytes of passports.
inline constexpr size_t kPageLetters = 500;
inline constexpr size_t kPagePassportBytes = size_t{8} << 20;

struct ListResponse {
  std::vector<Letter> letters;  // written as [] when empty
  int64_t ttl = 0;              // letter lifetime in seconds
  std::optional<int64_t> next;  // cursor for the next page; left out when none
};

struct BodyResponse {
  util::Bytes passport;
  util::Bytes body;
  int64_t ttl = 0;
};

struct NotesResponse {
  int64_t version = 0;  // 0 when the box has no notes
  util::Bytes notes;    // null when there are none
};

struct NotesPutRequest {
  int64_t version = 0;  // the version the writer last read
  util::Bytes notes;
};

struct NotesPutResponse {
  int64_t version = 0;  // the version now stored
};

struct KeyResponse {
  std::string address;  // lower case
  std::string key;      // public key text as the server stores it
};

struct DeleteResponse {
  int64_t deleted = 0;
};

struct Error {
  std::string error;  // a code from Codes
};

struct WellKnown {
  std::string name;    // the server name
  std::string server;  // base URL of the server's API
};

std::string ToJSON(const SendRequest& v);
std::string ToJSON(const SendResponse& v);
std::string ToJSON(const ListResponse& v);
std::string ToJSON(const BodyResponse& v);
std::string ToJSON(const NotesResponse& v);
std::string ToJSON(const NotesPutRequest& v);
std::string ToJSON(const NotesPutResponse& v);
std::string ToJSON(const KeyResponse& v);
std::string ToJSON(const DeleteResponse& v);
std::string ToJSON(const Error& v);
std::string ToJSON(const WellKnown& v);

// Writes the text of a ListResponse letter by letter straight into a buffer,
// the same bytes ToJSON writes, without the page held in between: a listing
// runs to megabytes.
class ListWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit ListWriter(std::string& out);
  void Add(int64_t id, int64_t received, int64_t size, std::string_view state,
           util::ByteView passport);
  // Ends the text: the lifetime, the cursor when there is one, the line feed.
  void Finish(int64_t ttl, std::optional<int64_t> next);

 private:
  std::string& out_;
  bool first_ = true;
};

// Each fills *out from text; on failure *out may be partly filled.
util::Status FromJSON(std::string_view text, SendRequest* out);
util::Status FromJSON(std::string_view text, SendResponse* out);
util::Status FromJSON(std::string_view text, ListResponse* out);
util::Status FromJSON(std::string_view text, BodyResponse* out);
util::Status FromJSON(std::string_view text, NotesResponse* out);
util::Status FromJSON(std::string_view text, NotesPutRequest* out);
util::Status FromJSON(std::string_view text, NotesPutResponse* out);
util::Status FromJSON(std::string_view text, KeyResponse* out);
util::Status FromJSON(std::string_view text, DeleteResponse* out);
util::Status FromJSON(std::string_view text, Error* out);
util::Status FromJSON(std::string_view text, WellKnown* out);

}  // namespace api
