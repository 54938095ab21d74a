// pqtool mlkem768 keygen|encaps|decaps: one request per input line, fields
// in lower-case hex separated by spaces, "-" for an empty field.
//   keygen: d z   -> ek dk
//   encaps: ek m  -> ct ss
//   decaps: dk ct -> ss
// A request that cannot be answered gets "error: <reason>" and the next line
// is read; the exit status is 0 at the end of the input.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/mlkem768.h"
#include "pqtool.h"
#include "util/encoding.h"

namespace pqtool {
namespace {

namespace kem = crypto::mlkem768;

std::string Field(util::ByteView b) { return b.empty() ? "-" : util::HexEncode(b); }

// Splits on spaces and decodes each field; nullopt with a reason on failure.
std::optional<std::vector<util::Bytes>> ParseFields(std::string_view line, size_t want,
                                                    std::string& reason) {
  std::vector<util::Bytes> fields;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view token = line.substr(i, end - i);
    i = end;
    if (token == "-") {
      fields.emplace_back();
      continue;
    }
    auto bytes = util::HexDecode(token);
    if (!bytes) {
      reason = "field " + std::to_string(fields.size() + 1) + " is not hex";
      return std::nullopt;
    }
    fields.push_back(std::move(*bytes));
  }
  if (fields.size() != want) {
    reason = "expected " + std::to_string(want) + " fields, got " + std::to_string(fields.size());
    return std::nullopt;
  }
  return fields;
}

std::string Answer(const std::string& op, const std::vector<util::Bytes>& f) {
  if (op == "keygen") {
    if (f[0].size() != 32 || f[1].size() != 32) return "error: d and z must be 32 bytes each";
    util::SecretBytes seed(kem::kSeedSize);
    std::copy(f[0].begin(), f[0].end(), seed.data());
    std::copy(f[1].begin(), f[1].end(), seed.data() + 32);
    auto kp = kem::KeyGen(seed.View());
    if (!kp) return "error: " + kp.error().Message();
    return Field(kp->encapsulation_key) + " " + Field(kp->decapsulation_key.View());
  }
  if (op == "encaps") {
    auto enc = kem::EncapsDerand(f[0], f[1]);
    if (!enc) return "error: " + enc.error().Message();
    return Field(enc->ciphertext) + " " + Field(enc->shared_secret.View());
  }
  auto ss = kem::Decaps(f[0], f[1]);
  if (!ss) return "error: " + ss.error().Message();
  return Field(ss->View());
}

}  // namespace

int RunMlkem768(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "keygen" && args[0] != "encaps" && args[0] != "decaps")) {
    std::fputs("usage: pqtool mlkem768 keygen|encaps|decaps < requests\n", stderr);
    return 2;
  }
  const std::string& op = args[0];
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reason;
    auto fields = ParseFields(line, 2, reason);
    std::string answer = fields ? Answer(op, *fields) : "error: " + reason;
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace pqtool
