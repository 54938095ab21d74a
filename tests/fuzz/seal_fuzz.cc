// Opening letters and notes, for the fixture mailbox. The first byte of the
// input says what the rest is:
//   'p'  a passport record, which the harness signs with the fixture key (a
//        sender signs whatever record it likes), wraps and encrypts
//   'n'  a notes record, signed, wrapped and encrypted likewise
//   'e'  an envelope, which the harness encrypts (anyone can encrypt to a box)
//   'b'  a letter body, encrypted; it must open against its own hash
//   else the whole input is a sealed blob, opened as a passport, notes and a
//        body
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "crypto/age.h"
#include "fixture.h"
#include "seal/seal.h"
#include "util/encoding.h"
#include "util/json_lenient.h"

namespace {

using fuzz::Check;

constexpr int64_t kNotesVersion = 1;

util::Result<keys::Public> Lookup(std::string_view address) {
  if (address == fuzz::kAddress) return fuzz::Public();
  return util::Fail("no such mailbox");
}

util::Bytes Encrypt(std::string_view plain) {
  auto sealed = crypto::age::Encrypt(fuzz::Public().Age(), util::AsBytes(plain));
  Check(sealed.has_value(), "encryption fails");
  return std::move(*sealed);
}

// The envelope a sender makes around a record it signed.
util::Bytes SignedEnvelope(std::string_view context, std::string_view field,
                           std::string_view record) {
  auto sig = fuzz::Secret().Sign(context, util::AsBytes(record));
  Check(sig.has_value(), "signing fails");
  boost::json::object envelope;
  envelope["v"] = 1;
  envelope[field] = record;
  envelope["sig_mldsa"] = util::Base64Encode(sig->mldsa);
  envelope["sig_ed25519"] = util::Base64Encode(sig->ed25519);
  return Encrypt(util::json::Marshal(envelope));
}

util::Result<seal::Passport> OpenPassport(util::ByteView sealed) {
  auto passport = seal::OpenPassport(fuzz::Secret(), sealed, fuzz::kAddress,
                                     std::chrono::hours(24 * 30), Lookup, fuzz::kNow);
  if (passport) {
    Check(passport->to == fuzz::kAddress, "a passport opens that names another box");
    Check(passport->date <= fuzz::kNow + std::chrono::seconds(120),
          "a passport opens that is dated in the future");
  }
  return passport;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  char mode = input.empty() ? '\0' : input[0];
  std::string_view rest = input.empty() ? input : input.substr(1);
  const keys::Secret& secret = fuzz::Secret();
  switch (mode) {
    case 'p':
      (void)OpenPassport(SignedEnvelope(keys::kLetterContext, "passport", rest));
      break;
    case 'n':
      (void)seal::OpenNotes(secret, SignedEnvelope(keys::kNotesContext, "notes", rest),
                            fuzz::kAddress, kNotesVersion);
      break;
    case 'e': {
      util::Bytes sealed = Encrypt(rest);
      (void)OpenPassport(sealed);
      (void)seal::OpenNotes(secret, sealed, fuzz::kAddress, kNotesVersion);
      break;
    }
    case 'b': {
      seal::Passport passport;
      passport.body_sha256 = keys::BodySHA256(util::AsBytes(rest));
      auto body = seal::OpenBody(secret, Encrypt(rest), passport);
      Check(body.has_value() && *body == rest, "a body does not open against its own hash");
      break;
    }
    default: {
      util::ByteView sealed(data, size);
      auto passport = OpenPassport(sealed);
      (void)seal::OpenNotes(secret, sealed, fuzz::kAddress, kNotesVersion);
      seal::Passport for_body;
      if (passport) for_body = *passport;
      (void)seal::OpenBody(secret, sealed, for_body);
    }
  }
  return 0;
}
