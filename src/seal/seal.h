// Sealed letters and notes. A letter becomes two opaque blobs for the server:
// the sealed passport (its signed metadata, encrypted) and the sealed body;
// a mailbox's private notes become one sealed blob. Sealing signs with both
// keys of the sender's mailbox key and encrypts, each blob to exactly one age
// recipient: the letter's recipient, or for notes the box's own key. Opening
// decrypts, checks the envelope's form and both signatures, that the letter
// was addressed to this box by a sender of the same server and that its date
// is plausible, and checks the body against the hash the passport carries.
//
// Every operation is pure and may run on any thread at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keys/keys.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/mutex.h"

namespace seal {

// The bad-signature error of the keys module, the same value: OpenPassport and
// OpenNotes return it for every failure except a failing key lookup.
inline const util::Error& ErrBadSignature = keys::ErrBadSignature;

// The actions a letter can ask for, in this order. They are the same texts in
// every language; pages only translate their labels.
inline constexpr std::array<std::string_view, 3> kActions = {
    "просто для сведения", "ответить на вопросы", "проверить и дать правки"};

// True when action equals one of kActions exactly (no trimming, no case folding).
bool ValidAction(std::string_view action);

using Time = std::chrono::system_clock::time_point;

// The signed metadata of one letter; JSON keys from, to, date, project,
// subject, action, body_sha256, in this order. The date is written as RFC 3339
// in UTC with whole seconds; any RFC 3339 time is read.
struct Passport {
  std::string from;
  std::string to;
  Time date;
  std::string project;      // already cleaned by CleanLine
  std::string subject;      // already cleaned by CleanLine
  std::string action;       // one of kActions
  std::string body_sha256;  // 64 lower-case hex digits
  // Filled by opening only: the passport's JSON text byte for byte as it was
  // signed. It identifies the letter; its sealed bytes differ with every
  // sealing.
  std::string signed_text;
};

struct SealedLetter {
  util::Bytes passport;
  util::Bytes body;
};

// Signs the passport under "ulvane-letter-v1" and encrypts it, and encrypts
// the body, both to recipient's age recipient. The caller fills every field
// but body_sha256, which is computed here (any value given is ignored).
// Nothing is encrypted to the sender.
util::Result<SealedLetter> SealLetter(const keys::Secret& secret, const keys::Public& recipient,
                                      std::string_view body, Passport passport);

// Finds a sender's public key; its error reaches OpenPassport's caller unchanged.
using KeyLookup = std::function<util::Result<keys::Public>(std::string_view address)>;

// Opens a sealed passport addressed to own_address and checks it: its form,
// both signatures with the key lookup gives for its sender, "to" equal to
// own_address byte for byte, the sender on the same server as own_address,
// and a date no older than max_age (clamped to 0..30 days) before now and no
// later than 120 seconds after now. Every failure but the lookup's is
// ErrBadSignature. The passport comes with its signed text.
util::Result<Passport> OpenPassport(const keys::Secret& secret, util::ByteView sealed,
                                    std::string_view own_address,
                                    std::chrono::system_clock::duration max_age,
                                    const KeyLookup& lookup, Time now);

// OpenPassport for the letters of a listing polled again and again: the
// passport of a letter whose sealed bytes were opened before is not
// decrypted and verified again as long as the sender's key, as the lookup
// gives it now, is the key that verified it. The lookup, the address checks
// and the date window apply on every call, so every answer is the one
// OpenPassport would give. Safe to use from several threads.
class PassportCache {
 public:
  util::Result<Passport> Open(int64_t id, const keys::Secret& secret, util::ByteView sealed,
                              std::string_view own_address,
                              std::chrono::system_clock::duration max_age, const KeyLookup& lookup,
                              Time now) EXCLUDES(mu_);

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Entry {
    Digest digest;  // SHA-256 of the sealed passport
    Passport passport;
    util::Bytes key;  // the sender's key that verified it, as KeyBytes in seal.cc
  };
  // More letters than a listing holds; past it the cache starts over.
  static constexpr size_t kMostEntries = 50000;

  util::Mutex mu_;
  std::unordered_map<int64_t, Entry> entries_ GUARDED_BY(mu_);
};

// Decrypts a sealed body (at most 2 MiB) and checks it against the passport's
// hash. Any failure: "letter body does not match passport".
util::Result<std::string> OpenBody(const keys::Secret& secret, util::ByteView sealed,
                                   const Passport& passport);

// Signs the notes record (own_address, version, notes) under "ulvane-notes-v1"
// and encrypts it to the box's own age recipient.
util::Result<util::Bytes> SealNotes(const keys::Secret& secret, std::string_view own_address,
                                    int64_t version, std::string_view notes);

// Opens the box's own notes blob, checks both signatures with the box's own
// key, that the record names own_address and that it was written as version
// (the version the server reports for it). Every failure is ErrBadSignature.
util::Result<std::string> OpenNotes(const keys::Secret& secret, util::ByteView sealed,
                                    std::string_view own_address, int64_t version);

// One line of at most 100 code points: the text up to its first line break,
// each white-space character as one space, control, format, private-use,
// surrogate and unassigned code points dropped, bytes that are not UTF-8 as
// U+FFFD, white space trimmed at both ends.
std::string CleanLine(std::string_view text);

}  // namespace seal
