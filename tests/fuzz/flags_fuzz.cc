// Flag values from the command line and the environment: one argument a line,
// parsed by a flag set with the serve command's kinds of flags (text, integer,
// duration, byte sizes), whose limits then go through serve's own checks.
// Every line is also read as a size and as a duration on its own; a duration
// must read back from the text it is written as.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/duration.h"
#include "cmd/flags.h"
#include "cmd/serve.h"
#include "cmd/size.h"

namespace {

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    args.emplace_back(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }

  for (const std::string& arg : args) {
    cmd::Size s(5);
    if (s.Set(arg)) {
      Check(s.Bytes() > 0, "a size is not positive");
    } else {
      Check(s.Bytes() == 5, "a refused size changed the value");
    }
    if (auto d = cmd::ParseDuration(arg)) {
      std::string text = cmd::FormatDuration(*d);
      auto again = cmd::ParseDuration(text);
      Check(again.has_value() && *again == *d, "a duration does not read back from its text");
    }
  }

  std::string name, admins;
  bool verbose = false;
  int64_t box_letters = 0;
  std::chrono::nanoseconds ttl;
  cmd::Size box_limit{100 << 20}, letter_limit{2 << 20}, request_limit{4 << 20};
  cmd::FlagSet fs("serve");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String(&name, "name", "", "server name");
  fs.Bool(&verbose, "v", false, "verbose");
  fs.Duration(&ttl, "ttl", std::chrono::hours(720), "letter lifetime");
  fs.Int(&box_letters, "box-letters", 10000, "letters in one mailbox");
  fs.Var(&box_limit, "box-limit", "mailbox size limit");
  fs.Var(&letter_limit, "letter-limit", "letter size limit");
  fs.Var(&request_limit, "request-limit", "request size limit");
  fs.String(&admins, "admins", "", "administrator mailboxes");
  if (!cmd::ParseFlags(fs, args)) return 0;
  (void)cmd::CheckLimits(box_limit.Bytes(), letter_limit.Bytes(), request_limit.Bytes());
  (void)cmd::ParseAdmins(admins, name.empty() ? "example.org" : name);
  return 0;
}
