// The tool server's JSON-RPC input: the fuzz input is the host's lines, fed
// to a fresh session of the six mail tools over a mailbox that answers from
// memory (echoing what it was given, so that the fence sees any text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace {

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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  EchoMailbox mail;
  size_t written = 0;
  auto session = mcp::Session::New(mcp::NewServer(mail, "fuzz"),
                                   [&](std::string_view line) { written += line.size(); });
  fuzz::Check(session.has_value(), "the tool schemas do not compile");
  while (!input.empty()) {
    size_t nl = input.find('\n');
    (*session)->HandleLine(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  (*session)->Wait();
  return 0;
}
