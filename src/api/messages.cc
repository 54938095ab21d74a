/*
 * Implements the JSON form of the protocol messages. Most messages are built as boost::json
 * objects and written with Line. The letter listing instead goes through ListWriter, which appends
 * its text by hand so a large page never exists as a JSON tree. ToJSON of a ListResponse uses that
 * same writer, so both paths give identical bytes. Readers parse one object with ReadObject, fill
 * fields in order and return at the first failing member.
 */
#include "api/messages.h"

#include <boost/json.hpp>
#include <charconv>

#include "api/json_io.h"
#include "util/encoding.h"
#include "util/json_lenient.h"

namespace api {
namespace {

namespace json = boost::json;

// A byte field as written: standard base64 with padding, null when empty.
json::value Base64Value(util::ByteView b) {
  // Empty bytes become null, and the readers take null as empty again, so an empty field
  // round-trips.
  if (b.empty()) return nullptr;
  return json::string(util::Base64Encode(b));
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold any int64_t in decimal: the longest, the minimum value, is 20 characters with
  // its sign. So to_chars cannot run out of room, and its result is not checked for an error.
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  out.append(text, end);
}

util::Status ReadLetter(const json::value& v, Letter* out) {
  // A null item in the array is accepted and leaves the Letter at its defaults, which the caller
  // still appends.
  if (v.is_null()) return util::Ok();
  if (!v.is_object()) return util::Fail("json: field \"letters\": want objects");
  const json::object& o = v.get_object();
  if (auto st = util::json::ReadInt(o, "id", out->id); !st) return st;
  if (auto st = util::json::ReadInt(o, "received", out->received); !st) return st;
  if (auto st = util::json::ReadInt(o, "size", out->size); !st) return st;
  if (auto st = util::json::ReadString(o, "state", out->state); !st) return st;
  return util::json::ReadBytes(o, "passport", out->passport);
}

}  // namespace

// passport and body go out as base64 or null. to is written as given, with no address check here.
std::string ToJSON(const SendRequest& v) {
  return Line(json::object{
      {"to", v.to}, {"passport", Base64Value(v.passport)}, {"body", Base64Value(v.body)}});
}

std::string ToJSON(const SendResponse& v) { return Line(json::object{{"id", v.id}}); }

// Opens the object and the array at once. out holds incomplete JSON until Finish, so all Add calls
// come between construction and the single Finish.
ListWriter::ListWriter(std::string& out) : out_(out) { out_ += "{\"letters\":["; }

void ListWriter::Add(int64_t id, int64_t received, int64_t size, std::string_view state,
                     util::ByteView passport) {
  // first_ decides whether a comma goes before this letter: the first Add writes none, and every
  // later one does.
  out_ += first_ ? "{\"id\":" : ",{\"id\":";
  first_ = false;
  AppendInt(out_, id);
  out_ += ",\"received\":";
  AppendInt(out_, received);
  out_ += ",\"size\":";
  AppendInt(out_, size);
  out_ += ",\"state\":";
  // Only the state goes through AppendString; the numbers need no quoting or escaping.
  util::json::AppendString(out_, state);
  out_ += ",\"passport\":";
  // Same rule as Base64Value: an empty passport is null, not an empty string, so the hand-written
  // text matches the object form.
  if (passport.empty()) {
    out_ += "null";
  } else {
    out_ += '"';
    util::AppendBase64(out_, passport);
    out_ += '"';
  }
  out_ += '}';
}

void ListWriter::Finish(int64_t ttl, std::optional<int64_t> next) {
  // Closes the array even after no Add, giving "letters":[] for an empty page.
  out_ += "],\"ttl\":";
  AppendInt(out_, ttl);
  if (next) {
    out_ += ",\"next\":";
    AppendInt(out_, *next);
  }
  // The closing brace and the line feed that Line adds to every other message.
  out_ += "}\n";
}

std::string ToJSON(const ListResponse& v) {
  std::string out;
  ListWriter writer(out);
  for (const Letter& l : v.letters) writer.Add(l.id, l.received, l.size, l.state, l.passport);
  writer.Finish(v.ttl, v.next);
  return out;
}

std::string ToJSON(const BodyResponse& v) {
  return Line(json::object{
      {"passport", Base64Value(v.passport)}, {"body", Base64Value(v.body)}, {"ttl", v.ttl}});
}

std::string ToJSON(const NotesResponse& v) {
  return Line(json::object{{"version", v.version}, {"notes", Base64Value(v.notes)}});
}

std::string ToJSON(const NotesPutRequest& v) {
  return Line(json::object{{"version", v.version}, {"notes", Base64Value(v.notes)}});
}

std::string ToJSON(const NotesPutResponse& v) { return Line(json::object{{"version", v.version}}); }

std::string ToJSON(const KeyResponse& v) {
  return Line(json::object{{"address", v.address}, {"key", v.key}});
}

std::string ToJSON(const DeleteResponse& v) { return Line(json::object{{"deleted", v.deleted}}); }

std::string ToJSON(const Error& v) { return Line(json::object{{"error", v.error}}); }

std::string ToJSON(const WellKnown& v) {
  return Line(json::object{{"name", v.name}, {"server", v.server}});
}

util::Status FromJSON(std::string_view text, SendRequest* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadString(o, "to", out->to); !st) return st;
    if (auto st = util::json::ReadBytes(o, "passport", out->passport); !st) return st;
    return util::json::ReadBytes(o, "body", out->body);
  });
}

util::Status FromJSON(std::string_view text, SendResponse* out) {
  return ReadObject(text,
                    [out](const json::object& o) { return util::json::ReadInt(o, "id", out->id); });
}

util::Status FromJSON(std::string_view text, ListResponse* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    // A missing or null "letters" leaves out->letters untouched rather than clearing it. A present
    // array replaces the old contents.
    if (const json::value* letters = util::json::Find(o, "letters");
        letters && !letters->is_null()) {
      if (!letters->is_array()) return util::Fail("json: field \"letters\": want an array");
      out->letters.clear();
      out->letters.reserve(letters->get_array().size());
      for (const json::value& item : letters->get_array()) {
        Letter l;
        if (auto st = ReadLetter(item, &l); !st) return st;
        out->letters.push_back(std::move(l));
      }
    }
    if (auto st = util::json::ReadInt(o, "ttl", out->ttl); !st) return st;
    // Likewise, next is set only when present and not null. An earlier value in *out is not reset
    // when the key is absent.
    if (const json::value* next = util::json::Find(o, "next"); next && !next->is_null()) {
      int64_t n = 0;
      if (auto st = util::json::ReadInt(o, "next", n); !st) return st;
      out->next = n;
    }
    return util::Ok();
  });
}

util::Status FromJSON(std::string_view text, BodyResponse* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadBytes(o, "passport", out->passport); !st) return st;
    if (auto st = util::json::ReadBytes(o, "body", out->body); !st) return st;
    return util::json::ReadInt(o, "ttl", out->ttl);
  });
}

util::Status FromJSON(std::string_view text, NotesResponse* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadInt(o, "version", out->version); !st) return st;
    return util::json::ReadBytes(o, "notes", out->notes);
  });
}

util::Status FromJSON(std::string_view text, NotesPutRequest* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadInt(o, "version", out->version); !st) return st;
    return util::json::ReadBytes(o, "notes", out->notes);
  });
}

util::Status FromJSON(std::string_view text, NotesPutResponse* out) {
  return ReadObject(text, [out](const json::object& o) {
    return util::json::ReadInt(o, "version", out->version);
  });
}

util::Status FromJSON(std::string_view text, KeyResponse* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadString(o, "address", out->address); !st) return st;
    return util::json::ReadString(o, "key", out->key);
  });
}

util::Status FromJSON(std::string_view text, DeleteResponse* out) {
  return ReadObject(text, [out](const json::object& o) {
    return util::json::ReadInt(o, "deleted", out->deleted);
  });
}

util::Status FromJSON(std::string_view text, Error* out) {
  return ReadObject(text, [out](const json::object& o) {
    return util::json::ReadString(o, "error", out->error);
  });
}

util::Status FromJSON(std::string_view text, WellKnown* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    if (auto st = util::json::ReadString(o, "name", out->name); !st) return st;
    return util::json::ReadString(o, "server", out->server);
  });
}

}  // namespace api
