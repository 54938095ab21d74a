// The tool server's JSON-RPC input: the fuzz input is what the host writes,
// read by mcp::Serve from a pipe (with a small line limit, so that the
// refusal of long lines is fuzzed too) into a fresh session of the six mail
// tools over a mailbox that answers from memory, echoing what it was given so
// that the fence sees any text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace {

using fuzz::Check;

// Longer lines are refused without being read whole.
constexpr size_t kMaxLine = 1024;

class EchoMailbox : public mcp::Mailbox {
 public:
  std::string Address() const override { return "fuzz@example.org"; }
  std::string Server() const override { return "example.org"; }
  util::Result<std::string> ListMail(const std::string& state,
                                     const std::string& project) override {
    if (state == "processed") return util::Fail("list: " + project);
    return state + "\n" + project;
  }
  util::Result<std::string> ReadMail(int64_t id) override {
    if (id < 0) return util::Fail("no letter " + std::to_string(id));
    return "letter " + std::to_string(id);
  }
  util::Result<std::string> MarkDone(int64_t id) override { return std::to_string(id); }
  util::Result<std::string> DeleteMail(std::optional<int64_t> id, bool all_processed,
                                       bool everything) override {
    return std::to_string(id.value_or(-1)) + (all_processed ? " processed" : "") +
           (everything ? " all" : "");
  }
  util::Result<std::string> SendMail(const std::string& to, const std::string& project,
                                     const std::string& subject, const std::string& action,
                                     const std::string& body) override {
    if (to.empty()) return util::Fail("to: " + body);
    return to + project + subject + action + body;
  }
  util::Result<Notes> ReadNotes() override { return Notes{7, notes_}; }
  util::Result<int64_t> SaveNotes(int64_t version, const std::string& text) override {
    if (version != 7) return util::Fail("version " + std::to_string(version));
    notes_ = text;
    return 8;
  }

 private:
  std::string notes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EchoMailbox mail;
  size_t written = 0;
  auto session = mcp::Session::New(mcp::NewServer(mail, "fuzz"),
                                   [&](std::string_view line) { written += line.size(); });
  Check(session.has_value(), "the tool schemas do not compile");
  // The whole input fits the pipe's buffer, so it is written before Serve
  // reads.
  int input[2], stop[2];
  Check(pipe2(input, O_CLOEXEC) == 0 && pipe2(stop, O_CLOEXEC) == 0, "no pipe");
  if (size > 65536) {
    Check(fcntl(input[1], F_SETPIPE_SZ, static_cast<int>(size)) >= 0, "input larger than a pipe");
  }
  Check(write(input[1], data, size) == static_cast<ssize_t>(size), "short write to the pipe");
  close(input[1]);
  auto served = mcp::Serve(**session, input[0], stop[0], {}, kMaxLine);
  Check(served.has_value(), "serving a finite input fails");
  close(input[0]);
  close(stop[0]);
  close(stop[1]);
  return 0;
}
