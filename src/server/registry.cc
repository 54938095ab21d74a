/*
 * Checks a key.pub line and registers or deletes the box it names, turning each refusal a person
 * must read into a coded error. AddUser checks in this order: the server name, the line's two
 * fields, the address pattern, that the address belongs to this server, and the key. Only after
 * that does it ask the store which boxes already hold the address or the key, and then it inserts.
 * The store is the only shared state, and a writer that gets in between the lookup and the insert
 * surfaces as ErrExists from the store.
 */
#include "server/registry.h"

#include <ctime>
#include <optional>

#include "api/address.h"
#include "api/codes.h"
#include "keys/keys.h"
#include "util/text.h"

namespace server {
namespace {

// Only these six ASCII characters separate fields; every other byte, non-ASCII included, belongs
// to a field.
bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

util::Error UserError(std::string_view code, std::string msg) {
  return util::Error(std::move(msg), std::string(code));
}

// A user error is told apart only by a non-empty code; the registry's plain failures carry none.
bool IsUserError(const util::Error& err) { return !err.Code().empty(); }

util::Result<JoinLine> ParseJoin(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  // Each pass skips a run of separators and then takes the run after it. Trailing separators give
  // an empty run, which is dropped. Example: "  k\ta\n" gives the fields k and a.
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  if (fields.size() != 2) {
    return util::Fail(
        UserError(api::kBadRequest,
                  "заявка: нужна строка из файла key.pub — открытый ключ и адрес через пробел"));
  }
  return JoinLine{std::move(fields[0]), std::move(fields[1])};
}

util::Result<std::string> AddUser(Store& store, std::string_view name, std::string_view line) {
  // The name is lowered once, so the domain check and the comparison with the address's server
  // ignore case.
  std::string server = util::ToLowerAscii(name);
  if (!api::IsDomain(server)) {
    return util::Fail(UserError(
        api::kOtherServer,
        "имя сервера " + util::Quote(name) + " должно быть доменом, например example.org"));
  }
  auto join = ParseJoin(line);
  if (!join) return util::Fail(join.error());
  std::string address = util::ToLowerAscii(join->address);
  if (!api::MatchesAddressPattern(address)) {
    return util::Fail(UserError(api::kBadAddress,
                                "адрес " + util::Quote(address) +
                                    ": только латинские буквы, цифры, «.», «_», «-» и один «@»"));
  }
  if (api::ServerName(address) != server) {
    return util::Fail(
        UserError(api::kOtherServer,
                  "адрес " + address + " не на этом сервере: нужен @" + std::string(name)));
  }
  auto pub = keys::ParsePublic(join->key);
  if (!pub) {
    return util::Fail(
        UserError(api::kBadKey, "это не открытый ключ ulvane-pub-1: " + pub.error().Message()));
  }
  // The store lookup and the insert both use the text that String() produces, not the text of the
  // line.
  std::string key = pub->String();

  auto found = store.FindBoxes(address, key);
  if (!found) return util::Fail(found.error());
  // The address and the key may each belong to a box; the address decides the message.
  for (const std::string& holder : *found)
    if (holder == address)
      return util::Fail(UserError(api::kExists, "ящик " + address + " уже есть"));
  // This is reached only when no holder is the address itself, so the holder found must own the
  // key.
  if (!found->empty())
    return util::Fail(UserError(api::kExists, "этот ключ уже у ящика " + found->front()));
  auto inserted = store.InsertBox(address, key, static_cast<int64_t>(std::time(nullptr)));
  if (!inserted) {
    // Another writer registered the address or the key since the check.
    if (Is(inserted.error(), ErrExists)) {
      return util::Fail(UserError(api::kExists, "ящик " + address + " или этот ключ уже есть"));
    }
    return util::Fail(inserted.error());
  }
  return keys::Fingerprint(key);
}

util::Status DelUser(Store& store, std::string_view address) {
  auto deleted = store.DeleteBox(util::ToLowerAscii(util::TrimSpace(address)));
  if (!deleted) return util::Fail(deleted.error());
  // Zero rows deleted means no box had that address; this refusal is a plain error with no code.
  if (*deleted == 0) return util::Fail("ящика " + std::string(address) + " нет");
  return util::Ok();
}

}  // namespace server
