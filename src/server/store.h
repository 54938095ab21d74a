// Everything the mail server keeps: the registry of boxes, the letters, the
// notes, the nonces and jobs of admission, the admin sessions and the backup
// copies. The handlers speak HTTP and call these operations; each back end
// keeps its own queries and locking behind them.
//
// Every operation may be called from any number of threads at once. Times
// are Unix seconds. Failures of the back end itself are plain errors; the
// refusals a caller answers come as the sentinel errors below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace server {

// There is no box of that address.
extern const util::Error ErrNoBox;
// The letter is larger than the recipient's byte limit.
extern const util::Error ErrLetterTooLarge;
// The address or the key is registered already.
extern const util::Error ErrExists;
// The backup lock is held by another download.
extern const util::Error ErrBusy;

// The limits of one box that override the server's; absent ones do not.
struct Limits {
  std::optional<int64_t> max_bytes;
  std::optional<int64_t> max_letters;
};

// The server's limits of every box.
struct Defaults {
  int64_t box_limit = 0;    // bytes
  int64_t box_letters = 0;  // letters
};

// One registered box as the maintenance commands list it.
struct User {
  std::string address;
  std::string fingerprint;  // of the stored public key text
  int64_t used = 0;         // bytes of its stored letters, expired ones included
};

// One registered box as the admin page lists it.
struct BoxRow {
  std::string address;
  std::string key;  // the stored public key text
  int64_t created = 0;
  int64_t used = 0;     // bytes of its letters
  int64_t letters = 0;  // how many
  Limits limits;
};

// An admin session.
struct SessionRow {
  std::string address;  // the administrator
  int64_t created = 0;  // of the sign-in
};

// A listed letter. The passport is valid during the callback only.
struct LetterView {
  int64_t id = 0;
  int64_t received = 0;
  int64_t size = 0;
  std::string_view state;
  util::ByteView passport;
};

// The clock a send reads when its letter gets its number.
using UnixClock = std::function<int64_t()>;

// Expiry deletes in transactions of at most this many letters and, beyond
// the first letter, at most this many bytes of them: short enough that a
// send waiting behind one is not held up long, and bounded in what one
// transaction writes to the log whatever the letters' sizes.
inline constexpr int64_t kExpiryBatchLetters = 1000;
inline constexpr int64_t kExpiryBatchBytes = int64_t{16} << 20;

class Store {
 public:
  virtual ~Store() = default;

  // Registry.

  // The stored key text of address; nullopt when there is no such box.
  virtual util::Result<std::optional<std::string>> BoxKey(std::string_view address) = 0;
  // The addresses of the boxes registered under address or under key.
  virtual util::Result<std::vector<std::string>> FindBoxes(std::string_view address,
                                                           std::string_view key) = 0;
  // ErrExists when the address or the key is registered already.
  virtual util::Status InsertBox(std::string_view address, std::string_view key,
                                 int64_t created) = 0;
  // Deletes the box with its letters, notes and limits; how many boxes went.
  virtual util::Result<int64_t> DeleteBox(std::string_view address) = 0;
  // All boxes, ordered by address (byte order).
  virtual util::Result<std::vector<User>> ListUsers() = 0;

  // Letters.

  // Stores a letter as "new" in the box to and makes room by the box's
  // limits (its own, else d): processed letters go first, then new ones,
  // each oldest received first and equal times by number; never the new
  // letter. Its received time is read from now under the same lock or
  // transaction that gives it its number, so that numbers and times rise
  // together. ErrNoBox, ErrLetterTooLarge (size above the box's byte limit).
  virtual util::Result<int64_t> Send(std::string_view to, util::ByteView passport,
                                     util::ByteView body, int64_t size, const UnixClock& now,
                                     Defaults d) = 0;
  // Calls row for one page of box's letters of state with numbers below
  // before and received at alive_since or later, newest first: at most
  // kPageLetters, and no more passports than kPagePassportBytes except that
  // a page holds at least one letter. Returns the number the next page
  // starts below, nullopt after the last page.
  virtual util::Result<std::optional<int64_t>> ListPage(
      std::string_view box, std::string_view state, int64_t before, int64_t alive_since,
      const std::function<void(const LetterView&)>& row) = 0;
  // The sealed passport and body of letter id of box, received at
  // alive_since or later; nullopt when there is none.
  virtual util::Result<std::optional<std::pair<util::Bytes, util::Bytes>>> Body(
      int64_t id, std::string_view box, int64_t alive_since) = 0;
  // Marks letter id of box processed; how many letters it touched (0 or 1).
  virtual util::Result<int64_t> MarkDone(int64_t id, std::string_view box) = 0;
  // Deletes letter id of box; how many went (0 or 1).
  virtual util::Result<int64_t> DeleteLetter(int64_t id, std::string_view box) = 0;
  // Deletes every letter of box, or its processed ones; how many went.
  virtual util::Result<int64_t> DeleteLetters(std::string_view box, bool processed_only) = 0;

  // Notes.

  // The box's notes and their version; nullopt when it has none.
  virtual util::Result<std::optional<std::pair<int64_t, util::Bytes>>> NotesGet(
      std::string_view box) = 0;
  // Version 0 creates the notes, any other replaces exactly that version;
  // false when the stored version differs (a conflict).
  virtual util::Result<bool> NotesPut(std::string_view box, util::ByteView notes, int64_t version,
                                      int64_t now) = 0;

  // Admission and housekeeping.

  // True the first time key is seen; keys are kept long enough to refuse a
  // request replayed within its time window.
  virtual util::Result<bool> UseNonce(std::string_view key, int64_t now) = 0;
  // The earliest request time admitted: no nonce seen before it is known.
  // A store that keeps its nonces in this process answers the later of
  // process_start and the mark kept by KeepAdmittedMark, so that a process
  // started while the clock is behind still refuses what an earlier one
  // admitted. A store whose nonces are shared by every process and kept
  // answers the start of the first server process on it (the first call's
  // process_start), whichever process asks.
  virtual util::Result<int64_t> AdmissionEpoch(int64_t process_start) = 0;
  // Records that requests signed up to mark were admitted (the mark never
  // goes down).
  virtual util::Status KeepAdmittedMark(int64_t mark) = 0;
  // True when job last ran every seconds or longer ago (or never), and
  // claims it for now.
  virtual util::Result<bool> Due(std::string_view job, int64_t now, int64_t every) = 0;
  // Deletes the letters received before before, batch by batch (see
  // kExpiryBatchLetters), each batch its own transaction, with the writes
  // that wait meanwhile let in between batches; stops when none is left or
  // after the batch during which stop is requested. How many went. With
  // many letters due this takes a while: call it off the request threads.
  virtual util::Result<int64_t> Expire(int64_t before, std::stop_token stop) = 0;

  // Records settings (name → value) that every server process on the
  // database should share, keeping the values recorded first, and returns
  // what is recorded for each; a store that only this process uses returns
  // them as given.
  virtual util::Result<std::map<std::string, std::string>> RecordSettings(
      const std::map<std::string, std::string>& settings) = 0;

  // Admin.

  // Keeps a session under id, dropping every session created before
  // expired_before.
  virtual util::Status PutSession(std::string_view id, SessionRow session,
                                  int64_t expired_before) = 0;
  virtual util::Result<std::optional<SessionRow>> GetSession(std::string_view id) = 0;
  virtual util::Status DropSession(std::string_view id) = 0;
  // How many boxes and letters there are.
  virtual util::Result<std::pair<int64_t, int64_t>> Counts() = 0;
  // The bytes the store takes on disk.
  virtual util::Result<int64_t> SizeBytes() = 0;
  // True once the store found its database removed or replaced under it;
  // every write is refused from then on.
  virtual bool Moved() const = 0;
  // The bytes free where the store keeps its data; nullopt when the store
  // cannot tell.
  virtual std::optional<int64_t> FreeBytes() const = 0;
  virtual util::Result<std::vector<BoxRow>> ListBoxes() = 0;
  // Replaces the box's own limits (none: the server's apply); ErrNoBox.
  virtual util::Status SetLimits(std::string_view address, Limits limits) = 0;

  // Backups.

  // Writes a consistent, compacted copy of everything into target, a new
  // SQLite file (mode 0600); an existing target is refused and left as it
  // is, and a copy that fails, is stopped through stop or is killed leaves
  // nothing under the target's name (nor, but after a kill, anything else).
  // Requests go on meanwhile.
  virtual util::Status Backup(const std::string& target, std::stop_token stop = {}) = 0;
  // The backup lock, held until the returned handle goes; ErrBusy while
  // another holder has it.
  virtual util::Result<std::shared_ptr<void>> HoldBackup() = 0;
  // The folder where copies for downloads are written (and where copies an
  // interrupted download left behind are looked for).
  virtual util::Result<std::string> CopyFolder() = 0;
};

// How many connections a store on a database server keeps at most, unless
// told otherwise.
inline constexpr int kDefaultConnections = 8;

// Opens the store named by db: a PostgreSQL database when db is a
// "postgres://" or "postgresql://" URL (server/pg_store.h), with a pool of
// at most connections; else the SQLite database file at that path. With
// create, a missing file is made (never a missing PostgreSQL database) and
// the schema brought up to date; without, a missing file, one that is no
// database, or a database without our schema is refused and nothing is
// created. Messages show a URL with its password masked.
util::Result<std::unique_ptr<Store>> OpenStore(const std::string& db, bool create,
                                               int connections = kDefaultConnections);

}  // namespace server
