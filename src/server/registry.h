// The box registry shared by the maintenance commands and the admin page:
// registering a box from its key.pub line, deleting it, listing boxes. A
// refusal that a person must read is a UserError: a util::Error whose Code()
// is a protocol code from api::Codes and whose message is the Russian text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"
#include "util/error.h"

namespace server {

// A refusal of the registry: code is one of bad_request, other_server,
// bad_address, bad_key, exists; msg is shown to people unchanged.
util::Error UserError(std::string_view code, std::string msg);
// True for the errors made by UserError: the registry's other failures carry
// no code.
bool IsUserError(const util::Error& err);

// The two fields of a key.pub line, unchanged.
struct JoinLine {
  std::string key;      // the public key text
  std::string address;  // the mailbox address as written
};

// Splits a key.pub line at runs of white space (spaces, tabs, line ends);
// anything but exactly two fields is a bad_request UserError.
util::Result<JoinLine> ParseJoin(std::string_view line);

// Registers the box of a key.pub line on the server named name: the name must
// be a domain, the address must match the address pattern and belong to
// name, the key must parse; neither the address nor the key may be
// registered already. Both are compared in lower case, the address is stored
// in lower case and the key in its canonical text. Returns the key's
// fingerprint. Refusals are UserErrors; database failures plain errors.
util::Result<std::string> AddUser(Store& store, std::string_view name, std::string_view line);

// Deletes the box with this address (trimmed, lower-cased) together with its
// letters, notes and limits. "ящика %s нет" when there was none.
util::Status DelUser(Store& store, std::string_view address);

}  // namespace server
