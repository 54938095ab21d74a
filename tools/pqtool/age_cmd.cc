// pqtool age keygen|encrypt|decrypt: age files with the hybrid recipient.
//   keygen                    prints the identity line, then the recipient line
//   encrypt RECIPIENT         encrypts standard input to one age1pq1… recipient
//   decrypt IDENTITY_FILE     decrypts standard input with the identities in the
//                             file (one per line; blank lines and "#" comments
//                             are skipped; hybrid or X25519)
// Output goes to standard output only on success; a failure prints one line on
// standard error and exits with status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/age.h"
#include "pqtool.h"
#include "util/files.h"
#include "util/text.h"

namespace pqtool {
namespace {

using crypto::age::Decryptor;
using crypto::age::HybridIdentity;
using crypto::age::HybridRecipient;
using crypto::age::Identity;
using crypto::age::X25519Identity;

// Prints the reason on standard error and returns 1, so callers can write "return Failure(...)".
int Failure(const std::string& reason) {
  std::fprintf(stderr, "pqtool: age: %s\n", reason.c_str());
  return 1;
}

std::string ReadStdin() {
  // Reads all of standard input into memory, up to end of file; turning off stdio sync lets
  // std::cin read in larger blocks.
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

bool WriteStdout(util::ByteView data) {
  // Success requires every byte to be written and the flush to succeed, so a write error caught
  // only at flush still counts as a failure.
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() &&
         std::fflush(stdout) == 0;
}

int Keygen() {
  HybridIdentity id = HybridIdentity::Generate();
  std::string secret = id.String();
  // The identity line comes first and the recipient line second; the local copy of the secret is
  // wiped once printed.
  std::printf("%s\n%s\n", secret.c_str(), id.Recipient().String().c_str());
  util::Wipe(secret.data(), secret.size());
  return 0;
}

int Encrypt(const std::string& recipient_text) {
  auto recipient = HybridRecipient::Parse(recipient_text);
  // The recipient is parsed before standard input is read, so a bad argument fails without
  // consuming any input.
  if (!recipient) return Failure(recipient.error().Message());
  std::string input = ReadStdin();
  auto file = crypto::age::Encrypt(*recipient, util::AsBytes(input));
  if (!file) return Failure(file.error().Message());
  return WriteStdout(*file) ? 0 : Failure("cannot write standard output");
}

util::Result<std::vector<std::unique_ptr<Identity>>> LoadIdentities(const std::string& path) {
  // The identity file may be at most 1 << 20 bytes (1 MiB).
  auto text = util::ReadFile(path, 1 << 20);
  if (!text) return util::Fail(text.error());
  std::vector<std::unique_ptr<Identity>> out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view item = util::TrimSpace(line);
    if (item.empty() || item.starts_with("#")) continue;
    // The prefix picks the hybrid parser, and any other line is tried as X25519; an X25519 parse
    // error is replaced by a fixed message.
    if (item.starts_with("AGE-SECRET-KEY-PQ-")) {
      auto id = HybridIdentity::Parse(item);
      if (!id) return util::Fail(id.error());
      out.push_back(std::make_unique<HybridIdentity>(std::move(*id)));
    } else {
      auto id = X25519Identity::Parse(item);
      if (!id) return util::Fail("identity file: unknown identity");
      out.push_back(std::make_unique<X25519Identity>(std::move(*id)));
    }
    util::Wipe(line.data(), line.size());
  }
  util::Wipe(text->data(), text->size());
  // A file holding only blanks and comments gives an error instead of an empty list.
  if (out.empty()) return util::Fail("identity file: no identities");
  return out;
}

int Decrypt(const std::string& identity_path) {
  auto owned = LoadIdentities(identity_path);
  if (!owned) return Failure(owned.error().Message());
  // Decryptor gets borrowed pointers; owned stays alive in this scope for as long as d reads.
  std::vector<const Identity*> identities;
  for (const auto& id : *owned) identities.push_back(id.get());
  std::string input = ReadStdin();
  auto d = Decryptor::Open(util::AsBytes(input), identities);
  if (!d) return Failure(d.error().Message());
  util::Bytes plaintext;
  // Read fills up to 1 MiB at a time and returns 0 at the end; the whole plaintext is gathered
  // before anything is written, so a failure part way through leaves standard output empty.
  std::vector<uint8_t> buf(1 << 20);
  while (true) {
    auto n = d->Read(buf);
    if (!n) return Failure(n.error().Message());
    if (*n == 0) break;
    plaintext.insert(plaintext.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  return WriteStdout(plaintext) ? 0 : Failure("cannot write standard output");
}

}  // namespace

// Each operation needs its exact argument count; anything else prints usage and returns 2, apart
// from the 1 used for failures.
int RunAge(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "keygen") return Keygen();
  if (args.size() == 2 && args[0] == "encrypt") return Encrypt(args[1]);
  if (args.size() == 2 && args[0] == "decrypt") return Decrypt(args[1]);
  std::fputs("usage: pqtool age keygen | encrypt RECIPIENT | decrypt IDENTITY_FILE\n", stderr);
  return 2;
}

}  // namespace pqtool
