// The six assistant tools of one mailbox: list_mail, read_mail, mark_done,
// delete_mail, send_mail and notes. Each calls one mail operation and hands
// back its text fenced (mcp/fence.h); every failure of an operation becomes
// a tool result marked as an error with the message fenced. Each has a
// Russian title and the hints a host weighs before letting a call run: the
// two readers change nothing, delete_mail destroys, send_mail reaches other
// people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/session.h"
#include "util/error.h"

namespace mcp {

// The mail operations the tools call, as the mail client offers them. Error
// messages are meant for the assistant as they are.
class Mailbox {
 public:
  virtual ~Mailbox() = default;

  virtual std::string Address() const = 0;  // the box's own address
  virtual std::string Server() const = 0;   // the server name, the part after "@"

  virtual util::Result<std::string> ListMail(const std::string& state,
                                             const std::string& project) = 0;
  virtual util::Result<std::string> ReadMail(int64_t id) = 0;
  virtual util::Result<std::string> MarkDone(int64_t id) = 0;
  virtual util::Result<std::string> DeleteMail(std::optional<int64_t> id, bool all_processed,
                                               bool everything) = 0;
  virtual util::Result<std::string> SendMail(const std::string& to, const std::string& project,
                                             const std::string& subject, const std::string& action,
                                             const std::string& body) = 0;
  struct Notes {
    int64_t version = 0;
    std::string text;
  };
  virtual util::Result<Notes> ReadNotes() = 0;
  virtual util::Result<int64_t> SaveNotes(int64_t version, const std::string& text) = 0;
};

// The tool server of mail: named "ulvane-" and the server name, with the
// given version and the six tools. The handlers call mail one at a time, so
// tool calls running together never update the mailbox's local files at the
// same moment; mail must outlive the returned server's sessions.
Server NewServer(Mailbox& mail, std::string_view version);

}  // namespace mcp
