/*
 * Seals and opens letters, and an address's own notes, with age encryption and two signatures.
 * SealLetter puts the body's SHA-256 in the passport, signs the passport's JSON, wraps the text
 * and signatures in a version-1 JSON envelope and encrypts it; the body is encrypted separately
 * and is not signed. Opening reverses this: Decrypt with size and one-recipient checks,
 * ParseEnvelope, the sender's key from the lookup, both signatures over the exact passport text,
 * then CheckPassport's address and date rules. OpenBody holds the body to the signed hash, and
 * PassportCache skips decryption and verification when the id, bytes and sender key are unchanged.
 */
#include "seal/seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <optional>

#include "api/address.h"
#include "crypto/age.h"
#include "util/check.h"
#include "util/encoding.h"
#include "util/json_lenient.h"

namespace seal {
namespace {

using std::chrono::system_clock;

constexpr size_t kPassportLimit = 65536;
constexpr size_t kBodyLimit = 2097152;
constexpr size_t kNotesLimit = 16842752;
// CheckPassport's bounds on a passport's date: the oldest accepted is max_age back, clamped to
// this cap, and the newest is this far ahead of now.
constexpr auto kMaxAgeCap = std::chrono::hours(24 * 30);
constexpr auto kFutureSkew = std::chrono::seconds(120);

const char kTooLarge[] = "decrypted content is too large";
const char kNotOneRecipient[] = "envelope must have exactly one recipient";
const char kBodyMismatch[] = "letter body does not match passport";

// ---- RFC 3339 times

// Whole seconds in UTC; every time the clock type holds has a four-digit year.
std::string FormatTime(Time t) {
  // Flooring rather than truncating toward zero keeps times before the epoch right: a time 0.5 s
  // before second S prints as S - 1. The fraction is always dropped.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(buf);
}

// Reads exactly n ASCII digits at pos as a decimal number, so "0042" gives 42. Returns false when
// s is too short or a byte is not a digit; out may then be partly written.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; RFC 3339 also allows
// a lower-case "t" and "z".
std::optional<Time> ParseTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Digits(s, 0, 4) fails on a text shorter than four bytes before s[4] is read. The check for 20
  // bytes, the shortest valid form, keeps every fixed index up to s[19] in range.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ymd.ok() rejects impossible dates such as month 13 or day 31 of a 30-day month; second 60 is
  // refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 10^8 ns and each later digit a tenth as much, so ".5"
    // gives 500000000 ns. After nine digits scale is 0, so any further digits are accepted and
    // ignored.
    int64_t ns = 0, scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(ns);
  }
  std::chrono::seconds offset{0};
  std::string_view zone = s.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted to reach UTC, so 10:00:00+02:00 becomes 08:00:00Z; a '-' offset is
    // added instead.
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (zone[0] == '-') offset = -offset;
  }
  std::chrono::sys_seconds t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                               std::chrono::minutes(minute) + std::chrono::seconds(second) - offset;
  // The clock counts nanoseconds in 64 bits (about 292 years either side of
  // 1970); times beyond that are pinned to its ends, which no date window
  // around the present admits.
  constexpr std::chrono::sys_seconds kEarliest{std::chrono::seconds(-9'000'000'000)};
  constexpr std::chrono::sys_seconds kLatest{std::chrono::seconds(9'000'000'000)};
  if (t < kEarliest) return Time::min();
  if (t > kLatest) return Time::max();
  return std::chrono::time_point_cast<system_clock::duration>(t) + fraction;
}

// ---- The JSON records

std::string MarshalPassport(const Passport& p) {
  // Writes the seven fields but not signed_text. The date goes out in whole seconds, so a
  // sub-second date does not survive a marshal and parse.
  boost::json::object o;
  o["from"] = p.from;
  o["to"] = p.to;
  o["date"] = FormatTime(p.date);
  o["project"] = p.project;
  o["subject"] = p.subject;
  o["action"] = p.action;
  o["body_sha256"] = p.body_sha256;
  return util::json::Marshal(o);
}

util::Result<Passport> ParsePassport(std::string_view text) {
  auto obj = util::json::ParseObject(text);
  if (!obj) return util::Fail(obj.error());
  Passport p;
  std::string date;
  for (auto [key, field] : {std::pair{"from", &p.from},
                            {"to", &p.to},
                            {"date", &date},
                            {"project", &p.project},
                            {"subject", &p.subject},
                            {"action", &p.action},
                            {"body_sha256", &p.body_sha256}}) {
    if (auto st = util::json::ReadString(*obj, key, *field); !st) return util::Fail(st.error());
  }
  // A missing or null date leaves the zero time, which no date window admits.
  if (const auto* v = util::json::Find(*obj, "date"); v != nullptr && !v->is_null()) {
    // ParseTime pins far-off dates to Time::min or Time::max instead of failing, and
    // CheckPassport's window refuses both.
    std::optional<Time> t = ParseTime(date);
    if (!t) return util::Fail("passport: bad date");
    p.date = *t;
  } else {
    // Time::min() falls before the window start now - max_age that CheckPassport builds around a
    // present-day now.
    p.date = Time::min();
  }
  return p;
}

// The signed, encrypted wrapper. v must be 1 for Open to accept it, and SignedEnvelope fills only
// one of passport and notes, with both signatures made over that text.
struct Envelope {
  int64_t v = 0;
  std::string passport;
  std::string notes;
  util::Bytes sig_mldsa;
  util::Bytes sig_ed25519;
};

std::string MarshalEnvelope(const Envelope& e) {
  boost::json::object o;
  o["v"] = e.v;
  if (!e.passport.empty()) o["passport"] = e.passport;
  if (!e.notes.empty()) o["notes"] = e.notes;
  o["sig_mldsa"] = util::Base64Encode(e.sig_mldsa);
  o["sig_ed25519"] = util::Base64Encode(e.sig_ed25519);
  return util::json::Marshal(o);
}

util::Result<Envelope> ParseEnvelope(std::string_view text) {
  auto obj = util::json::ParseObject(text);
  if (!obj) return util::Fail(obj.error());
  Envelope e;
  util::Status st = util::json::ReadInt(*obj, "v", e.v);
  if (st) st = util::json::ReadString(*obj, "passport", e.passport);
  if (st) st = util::json::ReadString(*obj, "notes", e.notes);
  if (st) st = util::json::ReadBytes(*obj, "sig_mldsa", e.sig_mldsa);
  if (st) st = util::json::ReadBytes(*obj, "sig_ed25519", e.sig_ed25519);
  if (!st) return util::Fail(st.error());
  return e;
}

struct NotesData {
  std::string address;
  int64_t version = 0;
  std::string notes;
};

std::string MarshalNotes(const NotesData& n) {
  boost::json::object o;
  o["address"] = n.address;
  o["version"] = n.version;
  o["notes"] = n.notes;
  return util::json::Marshal(o);
}

util::Result<NotesData> ParseNotes(std::string_view text) {
  auto obj = util::json::ParseObject(text);
  if (!obj) return util::Fail(obj.error());
  NotesData n;
  util::Status st = util::json::ReadString(*obj, "address", n.address);
  if (st) st = util::json::ReadInt(*obj, "version", n.version);
  if (st) st = util::json::ReadString(*obj, "notes", n.notes);
  if (!st) return util::Fail(st.error());
  return n;
}

// ---- Encryption

// Returns the plain text as text: both callers want it so, and a body of
// megabytes is not copied again.
util::Result<std::string> Decrypt(const keys::Secret& secret, util::ByteView ciphertext,
                                  size_t limit) {
  // Refuses oversized input before any decryption work. With the passport limit of 65536, the
  // ciphertext may be at most 65536 + 128 + 16384 = 82048 bytes.
  if (ciphertext.size() > limit + limit / 512 + 16384) return util::Fail(kTooLarge);
  std::string_view text = util::AsChars(ciphertext);
  // A textual check of the age header: it ends at the line starting "--- ", and exactly one stanza
  // line starting "-> " may come before it. None, or two, gives kNotOneRecipient before any key is
  // tried.
  size_t mac = text.find("\n--- ");
  if (mac == std::string_view::npos) return util::Fail(kNotOneRecipient);
  std::string_view header = text.substr(0, mac);
  size_t first = header.find("\n-> ");
  if (first == std::string_view::npos ||
      header.find("\n-> ", first + 1) != std::string_view::npos) {
    return util::Fail(kNotOneRecipient);
  }
  auto decryptor = crypto::age::Decryptor::Open(ciphertext, secret.Age());
  if (!decryptor) return util::Fail(decryptor.error());
  // The plain text is shorter than the ciphertext, so one buffer of that size
  // (at most limit) plus one byte takes all of it, and reading at most
  // limit + 1 bytes tells an oversized one apart.
  std::string plain(std::min(ciphertext.size(), limit) + 1, '\0');
  size_t total = 0;
  for (;;) {
    auto n = decryptor->Read(
        std::span(reinterpret_cast<uint8_t*>(plain.data()), plain.size()).subspan(total));
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > limit) return util::Fail(kTooLarge);
  }
  plain.resize(total);
  return plain;
}

util::Result<util::Bytes> SignedEnvelope(const keys::Secret& secret,
                                         const crypto::age::HybridRecipient& recipient,
                                         std::string_view context, std::string payload) {
  // The signature is made over payload exactly as it is then stored, so verifiers check the same
  // bytes. context also picks the field: the letter context goes into passport, and any other into
  // notes.
  auto sig = secret.Sign(context, util::AsBytes(payload));
  if (!sig) return util::Fail(sig.error());
  Envelope e;
  e.v = 1;
  (context == keys::kLetterContext ? e.passport : e.notes) = std::move(payload);
  e.sig_mldsa = std::move(sig->mldsa);
  e.sig_ed25519 = std::move(sig->ed25519);
  return crypto::age::Encrypt(recipient, util::AsBytes(MarshalEnvelope(e)));
}

// Any decryption or parse failure, and any version other than 1, becomes ErrBadSignature, so
// callers cannot tell which step failed.
util::Result<Envelope> Open(const keys::Secret& secret, util::ByteView blob, size_t limit) {
  auto plain = Decrypt(secret, blob, limit);
  if (!plain) return util::Fail(ErrBadSignature);
  auto e = ParseEnvelope(*plain);
  if (!e || e->v != 1) return util::Fail(ErrBadSignature);
  return e;
}

}  // namespace

bool ValidAction(std::string_view action) {
  for (std::string_view a : kActions) {
    if (action == a) return true;
  }
  return false;
}

util::Result<SealedLetter> SealLetter(const keys::Secret& secret, const keys::Public& recipient,
                                      std::string_view body, Passport passport) {
  // The body's hash goes into the passport before signing, so the signature covers it. The body
  // itself is only encrypted, and OpenBody checks it against this hash.
  passport.body_sha256 = keys::BodySHA256(util::AsBytes(body));
  auto sealed_passport =
      SignedEnvelope(secret, recipient.Age(), keys::kLetterContext, MarshalPassport(passport));
  if (!sealed_passport) return util::Fail(sealed_passport.error());
  auto sealed_body = crypto::age::Encrypt(recipient.Age(), util::AsBytes(body));
  if (!sealed_body) return util::Fail(sealed_body.error());
  return SealedLetter{std::move(*sealed_passport), std::move(*sealed_body)};
}

namespace {

// The checks of an opened passport that depend on more than its bytes and
// the sender's key: addressed to this box, from its server, and in the date
// window.
util::Status CheckPassport(const Passport& p, std::string_view own_address,
                           system_clock::duration max_age, Time now) {
  // The recipient must be exactly own_address, own_address must name a server, and the sender's
  // address must name that same server.
  std::string own_server = api::ServerName(own_address);
  if (p.to != own_address || own_server.empty() || api::ServerName(p.from) != own_server) {
    return util::Fail(ErrBadSignature);
  }
  // max_age is clamped to between zero and 30 days. For example, 45 days counts as 30, and a
  // negative value counts as 0, which admits only dates from now to 120 seconds ahead.
  max_age = std::clamp<system_clock::duration>(max_age, system_clock::duration::zero(), kMaxAgeCap);
  if (p.date < now - max_age || p.date > now + kFutureSkew) return util::Fail(ErrBadSignature);
  return util::Ok();
}

// The bytes of a public key's three parts, which are equal exactly when the
// keys' texts are (the text is their canonical encoding) and far cheaper to
// make than the text.
util::Bytes KeyBytes(const keys::Public& key) {
  util::Bytes out;
  for (util::ByteView part : {key.Age().Key(), util::ByteView(key.Mldsa().Bytes()),
                              util::ByteView(key.Ed25519().Bytes())}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Decrypts, parses and verifies a passport; the key that verified it in
// *verified_by.
util::Result<Passport> OpenVerified(const keys::Secret& secret, util::ByteView sealed,
                                    const KeyLookup& lookup, util::Bytes* verified_by) {
  // An envelope carrying notes has an empty passport and is refused here.
  auto e = Open(secret, sealed, kPassportLimit);
  if (!e || e->passport.empty()) return util::Fail(ErrBadSignature);
  auto p = ParsePassport(e->passport);
  if (!p) return util::Fail(ErrBadSignature);
  auto key = lookup(p->from);
  if (!key) return util::Fail(key.error());
  // Both signatures are checked over the exact passport text under the letter context.
  if (!key->Verify(keys::kLetterContext, util::AsBytes(e->passport), e->sig_mldsa,
                   e->sig_ed25519)) {
    return util::Fail(ErrBadSignature);
  }
  if (verified_by != nullptr) *verified_by = KeyBytes(*key);
  p->signed_text = std::move(e->passport);
  return p;
}

}  // namespace

util::Result<Passport> OpenPassport(const keys::Secret& secret, util::ByteView sealed,
                                    std::string_view own_address,
                                    std::chrono::system_clock::duration max_age,
                                    const KeyLookup& lookup, Time now) {
  auto p = OpenVerified(secret, sealed, lookup, nullptr);
  if (!p) return p;
  if (auto st = CheckPassport(*p, own_address, max_age, now); !st) return util::Fail(st.error());
  return p;
}

util::Result<Passport> PassportCache::Open(int64_t id, const keys::Secret& secret,
                                           util::ByteView sealed, std::string_view own_address,
                                           std::chrono::system_clock::duration max_age,
                                           const KeyLookup& lookup, Time now) {
  // The cache key is the id together with the SHA-256 of the sealed bytes, so a different blob
  // under the same id misses.
  Digest digest{};
  unsigned size = 0;
  ULVANE_CHECK(
      EVP_Digest(sealed.data(), sealed.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1,
      "SHA-256");
  // The entry is copied out under the lock and the lock released, so the lookup and the checks
  // below run without holding mu_.
  std::optional<Entry> known;
  {
    util::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.digest == digest) known = it->second;
  }
  // On a hit, decryption and signature checks are skipped. CheckPassport still runs again, because
  // now and max_age differ per call, and a changed key falls through to a full open.
  if (known) {
    // The same bytes: only a change of the sender's key could change the
    // verdict of the signatures.
    auto key = lookup(known->passport.from);
    if (!key) return util::Fail(key.error());
    if (KeyBytes(*key) == known->key) {
      if (auto st = CheckPassport(known->passport, own_address, max_age, now); !st)
        return util::Fail(st.error());
      return known->passport;
    }
  }
  util::Bytes verified_by;
  auto p = OpenVerified(secret, sealed, lookup, &verified_by);
  if (!p) return p;
  if (auto st = CheckPassport(*p, own_address, max_age, now); !st) return util::Fail(st.error());
  // Reaching kMostEntries empties the whole map rather than evicting one entry. Two calls for the
  // same id may both open it, and the later store wins.
  util::MutexLock lock(mu_);
  if (entries_.size() >= kMostEntries) entries_.clear();
  entries_[id] = Entry{digest, *p, std::move(verified_by)};
  return p;
}

util::Result<std::string> OpenBody(const keys::Secret& secret, util::ByteView sealed,
                                   const Passport& passport) {
  auto plain = Decrypt(secret, sealed, kBodyLimit);
  // A decryption failure, including an oversized body, and a hash mismatch both give
  // kBodyMismatch. passport must already be verified, since its body_sha256 is the only check on
  // the body.
  if (!plain || keys::BodySHA256(util::AsBytes(*plain)) != passport.body_sha256) {
    return util::Fail(kBodyMismatch);
  }
  return std::move(*plain);
}

util::Result<util::Bytes> SealNotes(const keys::Secret& secret, std::string_view own_address,
                                    int64_t version, std::string_view notes) {
  // Notes are encrypted to the owner's own age key and signed under the notes context, so
  // OpenNotes opens them with that same secret.
  NotesData n{std::string(own_address), version, std::string(notes)};
  return SignedEnvelope(secret, secret.Public().Age(), keys::kNotesContext, MarshalNotes(n));
}

util::Result<std::string> OpenNotes(const keys::Secret& secret, util::ByteView sealed,
                                    std::string_view own_address, int64_t version) {
  auto e = Open(secret, sealed, kNotesLimit);
  if (!e || e->notes.empty()) return util::Fail(ErrBadSignature);
  // Notes are verified only against the owner's own public key, never a looked-up one.
  if (!secret.Public().Verify(keys::kNotesContext, util::AsBytes(e->notes), e->sig_mldsa,
                              e->sig_ed25519)) {
    return util::Fail(ErrBadSignature);
  }
  auto n = ParseNotes(e->notes);
  // The address and version must match exactly, so notes for another address, or of an older
  // version, are refused even when their signatures hold.
  if (!n || n->address != own_address || n->version != version) {
    return util::Fail(ErrBadSignature);
  }
  return std::move(n->notes);
}

}  // namespace seal
