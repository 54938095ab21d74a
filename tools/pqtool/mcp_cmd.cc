// pqtool mcp serve ADDRESS: the assistant tool server on standard input and
// output over an in-memory stand-in for the mail client, so protocol peers
// can be tested without a mail server. The stand-in answers each operation
// with a text that names it and its arguments; read_mail and mark_done of
// number 0 fail as a missing letter would, delete_mail wants exactly one
// choice, and the notes keep their text and version in memory with the
// conflict check of the real server.
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "pqtool.h"

namespace pqtool {
namespace {

class MemoryMailbox : public mcp::Mailbox {
 public:
  explicit MemoryMailbox(std::string address) : address_(std::move(address)) {}

  std::string Address() const override { return address_; }
  std::string Server() const override { return address_.substr(address_.find('@') + 1); }

  util::Result<std::string> ListMail(const std::string& state,
                                     const std::string& project) override {
    return "list_mail state=" + state + " project=" + project;
  }
  util::Result<std::string> ReadMail(int64_t id) override {
    if (id == 0) return NotFound();
    return "read_mail id=" + std::to_string(id);
  }
  util::Result<std::string> MarkDone(int64_t id) override {
    if (id == 0) return NotFound();
    return "mark_done id=" + std::to_string(id);
  }
  util::Result<std::string> DeleteMail(std::optional<int64_t> id, bool all_processed,
                                       bool everything) override {
    if (id.has_value() + all_processed + everything != 1) {
      return util::Fail("Укажите ровно одно: id, all_processed или everything");
    }
    return "delete_mail id=" + (id ? std::to_string(*id) : std::string("-")) +
           " all_processed=" + (all_processed ? "true" : "false") +
           " everything=" + (everything ? "true" : "false");
  }
  util::Result<std::string> SendMail(const std::string& to, const std::string& project,
                                     const std::string& subject, const std::string& action,
                                     const std::string& body) override {
    return "send_mail to=" + to + " project=" + project + " subject=" + subject +
           " action=" + action + " body=" + body;
  }
  util::Result<Notes> ReadNotes() override { return notes_; }
  util::Result<int64_t> SaveNotes(int64_t version, const std::string& text) override {
    if (version != notes_.version) {
      return util::Fail("Заметки изменились, перечитайте и повторите", "notes_conflict");
    }
    notes_ = {version + 1, text};
    return notes_.version;
  }

 private:
  static util::Result<std::string> NotFound() {
    return util::Fail("Письма с таким номером нет", "not_found");
  }

  std::string address_;
  Notes notes_;
};

}  // namespace

int RunMCP(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "serve" || args[1].find('@') == std::string::npos) {
    std::fputs("usage: pqtool mcp serve ADDRESS\n", stderr);
    return 2;
  }
  MemoryMailbox mail(args[1]);
  if (auto served = mcp::ServeStdio(mcp::NewServer(mail, "test")); !served) {
    std::fprintf(stderr, "pqtool: mcp: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace pqtool
