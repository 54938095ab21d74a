// The mcp command: the assistant tool server of one mailbox on standard input
// and output.
#include "client/client.h"
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "net/client.h"

namespace cmd {
namespace {

// The client's text operations as the tools call them.
class ClientMailbox : public mcp::Mailbox {
 public:
  explicit ClientMailbox(const client::Client& c) : c_(c) {}

  std::string Address() const override { return c_.Address(); }
  std::string Server() const override { return c_.Server(); }

  util::Result<std::string> ListMail(const std::string& state,
                                     const std::string& project) override {
    return c_.ListMail(state, project);
  }
  util::Result<std::string> ReadMail(int64_t id) override { return c_.ReadMail(id); }
  util::Result<std::string> MarkDone(int64_t id) override { return c_.MarkDone(id); }
  util::Result<std::string> DeleteMail(std::optional<int64_t> id, bool all_processed,
                                       bool everything) override {
    return c_.DeleteMail(id, all_processed, everything);
  }
  util::Result<std::string> SendMail(const std::string& to, const std::string& project,
                                     const std::string& subject, const std::string& action,
                                     const std::string& body) override {
    return c_.SendMail(to, project, subject, action, body);
  }
  util::Result<Notes> ReadNotes() override {
    auto notes = c_.ReadNotes();
    if (!notes) return util::Fail(notes.error());
    return Notes{notes->first, std::move(notes->second)};
  }
  util::Result<int64_t> SaveNotes(int64_t version, const std::string& text) override {
    return c_.SaveNotes(version, text);
  }

 private:
  const client::Client& c_;
};

}  // namespace

util::Status CmdMCP(const std::vector<std::string>& args) {
  ClientFlags flags;
  FlagSet fs = ClientFlagSet("mcp", flags);
  if (auto used = fs.Parse(args); !used) return util::Fail(used.error());
  // The client comes first: without a key or a server there is no session.
  auto c = client::Client::New(flags.server, flags.key, flags.ca);
  if (!c) return util::Fail(c.error());
  ClientMailbox mailbox(*c);
  // After an interrupt the process ends: the running call's requests are
  // cut short rather than left to run into the client's time limit.
  return mcp::ServeStdio(mcp::NewServer(mailbox, Version()), net::AbortRequests);
}

}  // namespace cmd
