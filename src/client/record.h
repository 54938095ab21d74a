// Inside the client module: the record of the letters this client has
// opened, kept in the key folder's `opened` file. A server may serve one
// genuine letter again under other numbers; its sealed bytes differ with
// every sealing, but its signed passport text does not, so the record keeps,
// by the SHA-256 of that text, the number the letter was first seen under and
// this client's own time of that first sight. Neither comes from the server's
// `received` or `ttl`, which the server controls.
//
// One line per letter: "sha256-hex number seen until", times in Unix
// seconds. until is the passport's date + 30 days + 120 s: past it the
// passport no longer opens, so the entry is no longer needed. Each save drops
// the entries past their time and keeps at most kMostLetters, the oldest
// sights going first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "seal/seal.h"
#include "util/error.h"

namespace client {

// When and under which number a letter was first seen.
struct FirstSight {
  int64_t id = 0;
  int64_t seen = 0;  // Unix seconds, this client's clock
};

class LetterRecord {
 public:
  static constexpr size_t kMostLetters = 100000;

  // The record of the key folder dir; no file is an empty record.
  static util::Result<LetterRecord> Load(const std::string& dir);

  // The first sight of the letter whose passport this is, if it was seen.
  std::optional<FirstSight> Find(const seal::Passport& passport) const;
  // Whether some letter was first seen under number id.
  bool HasNumber(int64_t id) const;
  // The first sight of the letter seen now under number id: the recorded
  // one, or else this one, which is then recorded (until Save).
  FirstSight Note(const seal::Passport& passport, int64_t id, int64_t now);

  // Writes the letters noted since loading into the file as it is now,
  // re-read under the key folder's lock (an entry already there wins over one
  // noted here), dropping the entries past their time. Writes nothing when
  // nothing was noted.
  util::Status Save(int64_t now);

 private:
  struct Entry {
    FirstSight sight;
    int64_t until = 0;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  explicit LetterRecord(std::string dir, Entries entries)
      : dir_(std::move(dir)), entries_(std::move(entries)) {}
  static util::Result<Entries> Read(const std::string& path);

  std::string dir_;
  Entries entries_;
  Entries noted_;  // noted since loading, also in entries_
};

}  // namespace client
