// pqtool mldsa65 keygen|sign|verify: one request per input line, fields in
// hex separated by blanks ("-" is the empty string), one answer line each.
//   keygen: seed            -> pk
//   sign:   seed msg ctx rnd -> sig   (rnd of 32 bytes; all zeros = deterministic)
//   verify: pk msg ctx sig   -> ok | bad
// A malformed request answers "error: <reason>" and the next line is read.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mldsa65.h"
#include "pqtool.h"
#include "util/encoding.h"

namespace pqtool {
namespace {

using crypto::mldsa65::PrivateKey;
using crypto::mldsa65::PublicKey;

std::string Hex(util::ByteView b) { return b.empty() ? "-" : util::HexEncode(b); }

util::Result<std::vector<util::Bytes>> ParseFields(const std::string& line, size_t want) {
  std::istringstream in(line);
  std::vector<util::Bytes> fields;
  for (std::string word; in >> word;) {
    if (word == "-") {
      fields.emplace_back();
      continue;
    }
    auto bytes = util::HexDecode(word);
    if (!bytes) return util::Fail("field " + std::to_string(fields.size() + 1) + " is not hex");
    fields.push_back(std::move(*bytes));
  }
  if (fields.size() != want) {
    return util::Fail("want " + std::to_string(want) + " fields, got " +
                      std::to_string(fields.size()));
  }
  return fields;
}

util::Result<std::string> Keygen(const std::vector<util::Bytes>& f) {
  auto key = PrivateKey::FromSeed(f[0]);
  if (!key) return util::Fail(key.error());
  return Hex(key->PublicKey().Bytes());
}

util::Result<std::string> Sign(const std::vector<util::Bytes>& f) {
  auto key = PrivateKey::FromSeed(f[0]);
  if (!key) return util::Fail(key.error());
  auto sig = key->SignWithRandomness(f[1], f[2], f[3]);
  if (!sig) return util::Fail(sig.error());
  return Hex(*sig);
}

util::Result<std::string> Verify(const std::vector<util::Bytes>& f) {
  auto key = PublicKey::Parse(f[0]);
  if (!key) return util::Fail(key.error());
  return std::string(key->Verify(f[1], f[2], f[3]) ? "ok" : "bad");
}

}  // namespace

int RunMldsa65(const std::vector<std::string>& args) {
  using Op = util::Result<std::string> (*)(const std::vector<util::Bytes>&);
  Op op = nullptr;
  size_t fields = 0;
  const std::string name = args.size() == 1 ? args[0] : "";
  if (name == "keygen") {
    op = Keygen;
    fields = 1;
  } else if (name == "sign") {
    op = Sign;
    fields = 4;
  } else if (name == "verify") {
    op = Verify;
    fields = 4;
  }
  if (op == nullptr) {
    std::fputs("usage: pqtool mldsa65 keygen|sign|verify < requests\n", stderr);
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    auto parsed = ParseFields(line, fields);
    auto answer = parsed ? op(*parsed) : util::Fail(parsed.error());
    if (answer) {
      std::cout << *answer << '\n';
    } else {
      std::cout << "error: " << answer.error().Message() << '\n';
    }
    std::cout.flush();
  }
  return 0;
}

}  // namespace pqtool
