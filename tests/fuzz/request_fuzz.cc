// Signed-request headers as the server receives them, checked against the
// fixture mailbox's key. The input is text:
//   the server's base URL (whose host is the domain signed for)
//   METHOD SP target
//   Name: value            (any number of header lines)
//   an empty line, then the body
// The seeds are requests the fixture key really signed, so that mutations
// reach the signature checks.
#include <cstdint>
#include <string>
#include <string_view>

#include "fixture.h"
#include "keys/request.h"

namespace {

std::string_view NextLine(std::string_view& input) {
  size_t nl = input.find('\n');
  std::string_view line = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto domain = keys::ServerDomain(NextLine(input));
  std::string_view request_line = NextLine(input);
  keys::Request request;
  size_t sp = request_line.find(' ');
  request.method = request_line.substr(0, sp);
  if (sp != std::string_view::npos) request.target = request_line.substr(sp + 1);
  while (!input.empty()) {
    std::string_view line = NextLine(input);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string_view body = input;

  const keys::Public& key = fuzz::Public();
  std::string_view signed_for = domain ? std::string_view(*domain) : fuzz::kDomain;
  (void)keys::VerifyRequest(key, request, signed_for, util::AsBytes(body));
  (void)keys::VerifyRequestHash(key, request, signed_for, request.Header(keys::kBodyHashHeader));
  return 0;
}
