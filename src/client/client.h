// The mail client of one mailbox. A Client loads the mailbox key, finds the
// mailbox's server (discovery, or a URL given by the person), signs every API
// call, pins colleagues' keys in the key folder's `known` file and keeps the
// person's confirmations in `verified`, and offers the mail operations in two
// flavours: texts for the assistant tools and values for the local page.
//
// Errors are util::Error values. Those a person or a program may react to
// carry a snake_case code (Code()) and a Russian message; transport failures
// never show the network's own text. Key loading, discovery and file errors
// are plain errors without a code.
//
// API calls are independent. The key-folder files are updated under the
// folder's lock file (key_folder.h), each update merged into the file as it
// is then, so several processes of one mailbox may run at once; within one
// process, callers that may call from several threads serialise their calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/address.h"
#include "api/messages.h"
#include "keys/keys.h"
#include "net/client.h"
#include "seal/seal.h"
#include "util/error.h"

namespace client {

class Senders;
class LetterRecord;
struct EarlierKey;

// Codes of the client's own errors (the protocol's codes pass through too).
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kBadResponse = "bad_response";
inline constexpr std::string_view kKeyChanged = "key_changed";
inline constexpr std::string_view kUnknownSender = "unknown_sender";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kBadAddress = "bad_address";
inline constexpr std::string_view kOtherServer = "other_server";
inline constexpr std::string_view kNoSubject = "no_subject";
inline constexpr std::string_view kBadAction = "bad_action";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kSecret = "secret";
inline constexpr std::string_view kBadFingerprint = "bad_fingerprint";
inline constexpr std::string_view kNoRecipient = "no_recipient";
// A letter the server serves again under another number; the error carries
// the number it was first seen under: util::Error::Letter().
inline constexpr std::string_view kRepeated = "repeated";

// A "key_changed" error carries the colleague's address: util::Error::Address().
// A "clock" error (the server refused the request's time) carries this
// computer's and the server's clocks when the answer was dated:
// util::Error::Clocks().

// How many hex digits of a new key's fingerprint the person types to accept
// it on the page: 80 bits, beyond grinding a look-alike key.
inline constexpr size_t kTypedFingerprint = 20;
// The summary of the own box.
struct Info {
  std::string address;
  std::string server;       // the server name
  std::string key;          // own public key text
  std::string fingerprint;  // of that text
  std::string join;         // the key.pub line
};

// What a person sees before accepting a colleague's key.
struct KeyChange {
  std::string address;
  bool has_old = false;  // a key is pinned
  std::string old_fp;    // fingerprint of the pinned key; empty when none
  std::string new_fp;    // fingerprint of the server's key
  bool changed = false;  // true unless the pinned key equals the server's
};

// One colleague whose key is pinned.
struct Contact {
  std::string address;
  std::string fingerprint;  // of the pinned key
  std::string code;         // verification code between the own key and this one
  bool verified = false;
};

// One letter for the local page.
struct Mail {
  int64_t id = 0;
  int64_t date = 0;  // Unix seconds from the passport
  std::string from;
  std::string project;  // cleaned
  std::string subject;  // cleaned
  std::string action;
  std::string state;  // "new"/"processed" from a listing; empty when opened by number
  int64_t size = 0;
  // Signed with the sender's pinned key, which the person verified (or with
  // the box's own key).
  bool verified = false;
  // Signed with a key of the sender's that the person has since replaced,
  // and first seen by this client before the change was seen: genuine, but
  // never verified.
  bool earlier_key = false;
};

// What a listing hid.
struct Problems {
  int64_t bad = 0;                       // forged letters
  int64_t unknown = 0;                   // letters of senders that could not be identified
  int64_t repeats = 0;                   // letters served again under another number
  std::vector<std::string> key_changed;  // senders whose key changed; empty when none
};

// The checks Trust and Verify make of a person at the terminal.
struct Terminal {
  int in_fd = 0;
  int out_fd = 1;
};

class Client {
 public:
  // Loads the key (empty: ~/.ulvane/key), finds the server by discovery when
  // server_url is empty, and prepares HTTPS (TLS 1.3 with X25519MLKEM768
  // only; ca_file, when given, holds the only trusted roots).
  static util::Result<Client> New(std::string_view server_url, std::string_view key_file,
                                  std::string_view ca_file);

  const std::string& Address() const { return address_; }
  const std::string& Server() const { return server_; }

  // The key of address on the server: the key text exactly as sent, parsed.
  util::Result<std::pair<std::string, keys::Public>> ServerKey(std::string_view address) const;

  // A one-time sign-in link for the server's admin page; nothing is sent.
  util::Result<std::string> AdminURL() const;

  client::Info Info() const;

  // Known keys and trust.
  util::Result<std::pair<std::string, keys::Public>> PeerLine(std::string_view address) const;
  // The trust and verify commands: a dialogue on the terminal's descriptors.
  util::Status Trust(std::string_view address, Terminal term) const;
  util::Status Verify(std::string_view address, bool confirm, Terminal term) const;
  util::Result<client::KeyChange> KeyChange(std::string_view address) const;
  // Pins the server's key of address when shown is its full fingerprint (as
  // the person saw it) and typed, as the person typed it, is at least its
  // first kTypedFingerprint hex digits; else "bad_fingerprint". Dashes,
  // spaces and case do not matter.
  util::Status TrustKey(std::string_view address, std::string_view typed,
                        std::string_view shown) const;
  util::Status MarkVerified(std::string_view address) const;
  util::Result<std::vector<Contact>> Contacts() const;
  bool IsVerified(std::string_view address) const;

  // Mail operations for the assistant tools: Russian texts.
  util::Result<std::string> ListMail(std::string_view state, std::string_view project) const;
  util::Result<std::string> ReadMail(int64_t id) const;
  util::Result<std::string> MarkDone(int64_t id) const;
  // Exactly one of id, all_processed and everything.
  util::Result<std::string> DeleteMail(std::optional<int64_t> id, bool all_processed,
                                       bool everything) const;
  util::Result<std::string> SendMail(std::string_view to, std::string_view project,
                                     std::string_view subject, std::string_view action,
                                     std::string_view body) const;
  // The notes and their version (0 when there are none).
  util::Result<std::pair<int64_t, std::string>> ReadNotes() const;
  // Saves over the version last read; returns the version now stored.
  util::Result<int64_t> SaveNotes(int64_t version, std::string_view text) const;

  // Mail operations for the local page.
  util::Result<std::pair<std::vector<Mail>, Problems>> Inbox(std::string_view state) const;
  util::Result<std::pair<Mail, std::string>> Open(int64_t id) const;

  // The key folder (always ~/.ulvane) and the files kept there. WriteFile
  // re-reads the file under the folder's lock and replaces the entries of
  // updates in it.
  const std::string& Dir() const { return dir_; }
  util::Result<std::map<std::string, std::string>> LoadFile(std::string_view name) const;
  util::Status WriteFile(std::string_view name,
                         const std::map<std::string, std::string>& updates) const;

  // One signed API call. body, when given, is sent as JSON; the answer's
  // body is returned on success.
  util::Result<std::string> DoRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body) const;

 private:
  friend class Senders;
  struct Opened {
    api::Letter letter;
    seal::Passport passport;
    bool earlier_key = false;  // see Mail::earlier_key
    bool verified = false;     // see Mail::verified
  };
  struct Listing {
    std::vector<Opened> kept;
    int64_t bad = 0;
    std::vector<std::string> notes;
    int64_t unknown = 0;
    int64_t repeats = 0;
    std::vector<std::string> key_changed;
  };

  Client(keys::Secret secret, std::string url, std::string domain, std::string dir,
         net::ClientOptions http)
      : secret_(std::move(secret)),
        address_(secret_.Address()),
        server_(api::ServerName(address_)),
        url_(std::move(url)),
        domain_(std::move(domain)),
        dir_(std::move(dir)),
        http_(std::move(http)) {}

  util::Result<std::optional<std::string>> Known(std::string_view address) const;
  util::Result<std::pair<std::string, keys::Public>> Resolve(
      std::string_view address, const std::optional<std::string>& pinned) const;
  util::Result<std::string> TrustAddress(std::string_view address) const;
  util::Result<Listing> Letters(std::string_view state) const;
  // Newest passport date first; equal dates by number, higher first.
  static void SortLetters(std::vector<Opened>& letters);
  util::Result<std::pair<Opened, std::string>> OpenByNumber(int64_t id, int64_t* sealed_size) const;
  util::Result<std::string> RequestTarget(std::string_view path) const;
  // Opens a passport that did not verify with its sender's key now with a
  // key the person replaced only after this client had first seen the
  // letter (by the record of opened letters).
  util::Result<seal::Passport> OpenWithEarlierKeys(
      util::ByteView sealed,
      const std::map<std::string, std::vector<EarlierKey>, std::less<>>& earlier,
      const LetterRecord& record, std::chrono::system_clock::duration max_age) const;
  // The senders whose pinned key the person verified.
  util::Result<std::set<std::string, std::less<>>> VerifiedSenders() const;

  keys::Secret secret_;
  std::string address_;
  std::string server_;
  std::string url_;
  std::string domain_;
  std::string dir_;
  net::HttpClient http_;
  // Passports of listed letters opened before, for the polls of a long run;
  // shared by copies.
  std::shared_ptr<seal::PassportCache> passports_ = std::make_shared<seal::PassportCache>();
};

// The server URL of address, from the discovery document of its domain.
util::Result<std::string> Discover(std::string_view address, std::string_view ca_file);

// The HTTPS settings of API calls: TLS 1.3, X25519MLKEM768 only, and the
// certificates of ca_file as the only roots when it is given.
util::Result<net::ClientOptions> TlsConfig(std::string_view ca_file);

// Removes every "-" and space and lowers the case.
std::string FpSig(std::string_view text);

// The message of the "bad_action" error.
const std::string& BadActionMessage();

}  // namespace client
