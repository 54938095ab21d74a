/*
 * Exercises sealing and opening of letters and notes: SealLetter gives a signed, encrypted
 * passport and a separately encrypted body, OpenPassport checks the passport against the recipient
 * key, own address, a sender key lookup and a date window, and OpenBody checks the body against
 * the passport's hash. Keys for three boxes are made once for the suite and shared by every test.
 * Helpers build envelopes by hand so each check can be hit on its own, and nearly every refusal is
 * expected to surface as the same bare bad-signature error.
 */
#include "seal/seal.h"

#include <gtest/gtest.h>

#include "crypto/age.h"
#include "util/encoding.h"
#include "util/json_lenient.h"

namespace seal {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// All three boxes share one domain; the server rule is tested with an address on another domain.
constexpr char kAlice[] = "alice@mail.example.com";
constexpr char kBob[] = "bob@mail.example.com";
constexpr char kCarol[] = "carol@mail.example.com";

class Seal : public ::testing::Test {
 protected:
  // Keys are generated once per suite and live until teardown; every test reads them through these
  // statics.
  static void SetUpTestSuite() {
    alice_ = new keys::Secret(keys::Generate(kAlice).value());
    bob_ = new keys::Secret(keys::Generate(kBob).value());
    carol_ = new keys::Secret(keys::Generate(kCarol).value());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete carol_;
  }

  // Whole seconds: the passport keeps no fraction.
  static Time Now() { return std::chrono::floor<std::chrono::seconds>(system_clock::now()); }

  // A fixed letter from Alice to Bob, dated as given; the project holds markup characters to check
  // they stay unescaped, and the last field never reaches the signed text.
  static Passport Letter(Time date) {
    return Passport{kAlice,   kBob, date, "Общее <&> проект", "Тема", std::string(kActions[1]),
                    "ignored"};
  }

  // Looks keys up among the three boxes; Alice's key also answers for an
  // address on another server, so that only the server rule can refuse it.
  static util::Result<keys::Public> Lookup(std::string_view address) {
    if (address == "alice@other.example.org") return alice_->Public();
    for (const keys::Secret* s : {alice_, bob_, carol_}) {
      if (s->Address() == address) return s->Public();
    }
    return util::Fail("unknown sender " + std::string(address));
  }

  // An envelope made by hand: payload signed by signer under context, carried
  // under key, encrypted to the recipient.
  static util::Bytes Envelope(const keys::Secret& signer, const keys::Secret& to,
                              std::string_view context, const std::string& payload,
                              const char* key = "passport", int64_t v = 1) {
    // Mirrors the envelope SealLetter writes: version, payload under key, and both signatures in
    // base64, as JSON under age; changing context, key or v lets a case break one rule at a time.
    auto sig = signer.Sign(context, util::AsBytes(payload)).value();
    boost::json::object o;
    o["v"] = v;
    o[key] = payload;
    o["sig_mldsa"] = util::Base64Encode(sig.mldsa);
    o["sig_ed25519"] = util::Base64Encode(sig.ed25519);
    return crypto::age::Encrypt(to.Public().Age(), util::AsBytes(util::json::Marshal(o))).value();
  }

  // Opens as Bob with a 24-hour window and Bob's own address unless a case overrides them.
  static util::Result<Passport> OpenAsBob(util::ByteView sealed, Time now,
                                          system_clock::duration max_age = 24h,
                                          std::string_view own = kBob) {
    return OpenPassport(*bob_, sealed, own, max_age, Lookup, now);
  }

  static keys::Secret* alice_;
  static keys::Secret* bob_;
  static keys::Secret* carol_;
};
keys::Secret* Seal::alice_;
keys::Secret* Seal::bob_;
keys::Secret* Seal::carol_;

// Refusals must match both the sentinel and the exact text, so the error carries no detail of
// which check failed.
void ExpectBadSignature(const util::Result<Passport>& got, const std::string& what) {
  ASSERT_FALSE(got) << what;
  EXPECT_TRUE(Is(got.error(), ErrBadSignature)) << what << ": " << got.error().Message();
  EXPECT_EQ(got.error().Message(), "bad signature") << what;
}

TEST_F(Seal, LetterRoundTrip) {
  Time now = Now();
  std::string body = "Привет, Боб!\n<b>&amp;</b>";
  auto sealed = SealLetter(*alice_, bob_->Public(), body, Letter(now));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto p = OpenAsBob(sealed->passport, now);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->from, kAlice);
  EXPECT_EQ(p->to, kBob);
  EXPECT_EQ(p->date, now);
  EXPECT_EQ(p->project, "Общее <&> проект");
  EXPECT_EQ(p->subject, "Тема");
  EXPECT_EQ(p->action, kActions[1]);
  // The passport carries the body's SHA-256, which OpenBody compares with the decrypted body.
  EXPECT_EQ(p->body_sha256, keys::BodySHA256(util::AsBytes(body)));
  auto opened = OpenBody(*bob_, sealed->body, *p);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, body);

  // The body of another letter does not match this passport.
  auto other = SealLetter(*alice_, bob_->Public(), "other", Letter(now)).value();
  auto mismatch = OpenBody(*bob_, other.body, *p);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "letter body does not match passport");
}

TEST_F(Seal, SignedPassportTextIsCompactAndNotHtmlEscaped) {
  // The 500ms are dropped when the date is written, so the signed text shows whole seconds only.
  Time date = system_clock::from_time_t(1700000000) + 500ms;  // the fraction is not written
  auto sealed = SealLetter(*alice_, bob_->Public(), "hi", Letter(date)).value();
  auto plain = crypto::age::Decrypt(sealed.passport, bob_->Age()).value();
  auto envelope = util::json::ParseObject(util::AsChars(plain)).value();
  std::string passport;
  ASSERT_TRUE(util::json::ReadString(envelope, "passport", passport));
  // The signed passport is compact JSON with fields in this fixed order and Cyrillic and <&>
  // written as is.
  EXPECT_EQ(passport,
            "{\"from\":\"alice@mail.example.com\",\"to\":\"bob@mail.example.com\","
            "\"date\":\"2023-11-14T22:13:20Z\",\"project\":\"Общее <&> проект\","
            "\"subject\":\"Тема\",\"action\":\"ответить на вопросы\",\"body_sha256\":\"" +
                keys::BodySHA256(util::AsBytes("hi")) + "\"}");
  std::string text(util::AsChars(plain));
  // The passport sits in the envelope as a JSON string, so its quotes appear escaped, and v comes
  // first.
  EXPECT_TRUE(text.starts_with("{\"v\":1,\"passport\":\"{\\\"from\\\":")) << text.substr(0, 40);
  EXPECT_EQ(text.find("\"notes\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Opening gives that text back, the same for every sealing of the passport.
  auto opened = OpenAsBob(sealed.passport, date);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->signed_text, passport);
  auto again = SealLetter(*alice_, bob_->Public(), "hi", Letter(date)).value();
  // age encryption differs on each sealing, so the sealed bytes differ while the signed text stays
  // the same.
  ASSERT_NE(again.passport, sealed.passport);
  EXPECT_EQ(OpenAsBob(again.passport, date)->signed_text, passport);
  PassportCache cache;
  // Two polls through the cache under the same letter number give the same signed text.
  for (int poll = 0; poll < 2; ++poll)
    EXPECT_EQ(
        cache
            .Open(
                1, *bob_, sealed.passport, kBob, 24h,
                [&](std::string_view) { return util::Result<keys::Public>(alice_->Public()); },
                date)
            ->signed_text,
        passport);
  // The body is encrypted to the recipient alone.
  auto header = crypto::age::ParseHeader(sealed.body).value();
  // One recipient stanza, made for Bob; the sender's own key fails to decrypt the body.
  EXPECT_EQ(header.stanzas.size(), 1u);
  EXPECT_FALSE(crypto::age::Decrypt(sealed.body, alice_->Age()));
}

TEST_F(Seal, PassportChecks) {
  Time now = Now();
  // Seals a letter from Alice to the given box and keeps only the passport bytes.
  auto sealed_to = [&](const keys::Secret& to, Passport p) {
    return SealLetter(*alice_, to.Public(), "body", std::move(p)).value().passport;
  };
  Passport upper_to = Letter(now);
  // Address comparison is exact: a capital B alone is enough to refuse.
  upper_to.to = "Bob@mail.example.com";
  Passport other_server = Letter(now);
  other_server.from = "alice@other.example.org";
  auto good = sealed_to(*bob_, Letter(now));

  struct Case {
    std::string name;
    util::Bytes sealed;
    std::string own = kBob;
  } cases[] = {
      {"sealed to another box", sealed_to(*carol_, Letter(now))},
      {"to differs in case", sealed_to(*bob_, upper_to)},
      {"sender of another server", sealed_to(*bob_, other_server)},
      {"own address without a domain", good, "bob"},
      {"own address of another box", good, kCarol},
      {"signed by someone else", Envelope(*carol_, *bob_, keys::kLetterContext,
                                          "{\"from\":\"alice@mail.example.com\",\"to\":"
                                          "\"bob@mail.example.com\",\"date\":\"" +
                                              std::string("2020-01-01T00:00:00Z") + "\"}")},
      {"version 2", Envelope(*alice_, *bob_, keys::kLetterContext, "{}", "passport", 2)},
      {"empty passport", Envelope(*alice_, *bob_, keys::kLetterContext, "", "passport")},
      {"notes envelope", SealNotes(*bob_, kBob, 1, "notes").value()},
      {"passport signed as notes",
       [&] {
         // The passport text of a good letter, re-signed by Alice under the notes context: a valid
         // signature in the wrong context.
         auto plain = crypto::age::Decrypt(good, bob_->Age()).value();
         auto env = util::json::ParseObject(util::AsChars(plain)).value();
         std::string passport;
         EXPECT_TRUE(util::json::ReadString(env, "passport", passport));
         return Envelope(*alice_, *bob_, keys::kNotesContext, passport);
       }()},
      {"not JSON", crypto::age::Encrypt(bob_->Public().Age(), util::AsBytes("v=1")).value()},
      {"not age", util::Bytes(100, 'x')},
      {"truncated", util::Bytes(good.begin(), good.end() - 1)},
  };
  // The unaltered passport opens, so each refusal below comes from the single change in its case.
  ASSERT_TRUE(OpenAsBob(good, now));
  for (const auto& c : cases) ExpectBadSignature(OpenAsBob(c.sealed, now, 24h, c.own), c.name);
}

TEST_F(Seal, KeyLookupErrorComesBackUnchanged) {
  // A sentinel in another language shows the lookup error is returned as is, not rewritten.
  const util::Error unknown = util::Error::Sentinel("нет ключа");
  auto sealed = SealLetter(*alice_, bob_->Public(), "b", Letter(Now())).value();
  auto got = OpenPassport(
      *bob_, sealed.passport, kBob, 24h,
      [&](std::string_view address) -> util::Result<keys::Public> {
        // The lookup is asked for the passport's from address.
        EXPECT_EQ(address, kAlice);
        return util::Fail(unknown.Wrap("key_changed"));
      },
      Now());
  ASSERT_FALSE(got);
  // Is finds the sentinel through the wrap, and the message keeps the wrapping prefix.
  EXPECT_TRUE(Is(got.error(), unknown));
  EXPECT_EQ(got.error().Message(), "key_changed: нет ключа");

  // A lookup that finds a different key for the sender: a forgery.
  ExpectBadSignature(OpenPassport(
                         *bob_, sealed.passport, kBob, 24h,
                         [&](std::string_view) { return Lookup(kCarol); }, Now()),
                     "wrong key");
}

TEST_F(Seal, DateWindow) {
  Time now = Now();
  // From these cases: a date may lie at most max_age in the past and at most 120s in the future;
  // 90 days behaves as 30, and a negative max_age behaves as zero, so -1h refuses a date 1s old
  // but accepts one dated now.
  struct Case {
    system_clock::duration max_age, offset;
    bool ok;
  } cases[] = {
      {72h, -(72h + 1s), false},
      {72h, -72h, true},
      {72h, -48h, true},
      {90 * 24h, -(30 * 24h + 1s), false},
      {90 * 24h, -(29 * 24h), true},
      {-1h, -1s, false},
      {-1h, 0s, true},
      {-1h, 119s, true},
      {0s, 120s, true},
      {0s, 121s, false},
      {72h, 121s, false},
  };
  for (const auto& c : cases) {
    // Each case seals a fresh letter dated now plus the offset and opens it at now.
    auto sealed = SealLetter(*alice_, bob_->Public(), "b", Letter(now + c.offset)).value();
    auto got = OpenAsBob(sealed.passport, now, c.max_age);
    std::string what =
        "max_age " + std::to_string(c.max_age.count()) + " offset " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.offset).count());
    if (c.ok) {
      EXPECT_TRUE(got) << what;
    } else {
      ExpectBadSignature(got, what);
    }
  }
}

// The cache gives what OpenPassport gives, poll after poll: a changed
// sender key, a date now outside the window, another box's bytes under the
// same letter number and a failing lookup are all seen again.
TEST_F(Seal, PassportCacheAnswersAsOpenPassport) {
  Time now = Now();
  // Dated an hour ago, so the 30-minute limit below refuses it while 24 hours accepts it.
  auto sealed = SealLetter(*alice_, bob_->Public(), "b", Letter(now - 1h)).value();
  // A second letter, from Carol to Bob, used later under the same letter number 7.
  auto other = SealLetter(*carol_, bob_->Public(), "b",
                          Passport{kCarol, kBob, now, "p", "s", std::string(kActions[0]), "x"})
                   .value();
  // The lookup reads this pointer on each call, so switching it mimics a changed sender key
  // between polls.
  const keys::Secret* alice_key = alice_;
  int lookups = 0;
  KeyLookup lookup = [&](std::string_view address) -> util::Result<keys::Public> {
    ++lookups;
    if (address == kAlice) return alice_key->Public();
    return Lookup(address);
  };
  PassportCache cache;
  for (int poll = 0; poll < 3; ++poll) {
    auto got = cache.Open(7, *bob_, sealed.passport, kBob, 24h, lookup, now);
    ASSERT_TRUE(got) << poll;
    EXPECT_EQ(got->from, kAlice);
    EXPECT_EQ(got->subject, "Тема");
  }
  EXPECT_EQ(lookups, 3);  // the sender's key is looked up on every poll
  // Same number and bytes, but each call's own limit and address are applied again rather than
  // taken from the cache.
  ExpectBadSignature(cache.Open(7, *bob_, sealed.passport, kBob, 30min, lookup, now), "age limit");
  ExpectBadSignature(cache.Open(7, *bob_, sealed.passport, kCarol, 24h, lookup, now), "other box");
  alice_key = carol_;  // Alice's key changed: the old signature no longer holds
  ExpectBadSignature(cache.Open(7, *bob_, sealed.passport, kBob, 24h, lookup, now), "key changed");
  alice_key = alice_;
  EXPECT_TRUE(cache.Open(7, *bob_, sealed.passport, kBob, 24h, lookup, now));
  // Other bytes under the same number are opened anew.
  auto replaced = cache.Open(7, *bob_, other.passport, kBob, 24h, lookup, now);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->from, kCarol);
  // A failing lookup's message comes back as is, not turned into bad signature.
  KeyLookup failing = [](std::string_view) -> util::Result<keys::Public> {
    return util::Fail("no key here");
  };
  auto failed = cache.Open(7, *bob_, other.passport, kBob, 24h, failing, now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no key here");
}

TEST_F(Seal, PassportsAreReadLeniently) {
  Time now = Now();
  std::string hash = keys::BodySHA256(util::AsBytes("b"));
  // Keys in odd case, an unknown array and a null subject, all of which must still read; extra
  // appends a field after the hash.
  auto passport = [&](std::string date, std::string extra = "") {
    return "{\"FROM\":\"alice@mail.example.com\",\"To\":\"bob@mail.example.com\",\"date\":\"" +
           date + "\",\"unknown\":[1,2],\"subject\":null,\"body_sha256\":\"" + hash + "\"" + extra +
           "}";
  };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"offset and fraction", passport("2026-12-16T09:00:00.123456789+03:00"), true},
      {"negative offset", passport("2026-12-15T21:00:00-09:00"), true},
      {"exact key wins", passport("2026-12-16T06:00:00Z", ",\"from\":\"alice@mail.example.com\""),
       true},
      {"lower-case t and z", passport("2026-12-16t06:00:00z"), true},
      {"no zone", passport("2026-12-16T06:00:00"), false},
      {"blank for T", passport("2026-12-16 06:00:00Z"), false},
      {"leap second", passport("2026-12-16T05:59:60Z"), false},
      {"bad month", passport("2026-13-16T06:00:00Z"), false},
      {"zero time", passport("0001-01-01T00:00:00Z"), false},
      {"far future", passport("9999-12-31T23:59:59Z"), false},
  };
  // All accepted dates name the same instant: 09:00+03:00 and 21:00-09:00 of the previous day are
  // both 06:00Z on this day, and opening 60s later keeps them inside the 24-hour window.
  Time at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 6h;
  for (const auto& c : cases) {
    // Every refusal, including dates that fail to parse, must surface as bad signature.
    auto got = OpenAsBob(Envelope(*alice_, *bob_, keys::kLetterContext, c.text), at + 60s, 24h);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name;
      // Floored since one case carries a fraction of a second.
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->date), at) << c.name;
      EXPECT_EQ(got->from, kAlice);
      // The null subject reads as empty.
      EXPECT_EQ(got->subject, "");
      EXPECT_EQ(got->body_sha256, hash);
    } else {
      ExpectBadSignature(got, c.name);
    }
  }
  (void)now;
}

TEST_F(Seal, BodyLimit) {
  Time now = Now();
  // The limit lies exactly at 2097152 bytes: sealing succeeds either way, but opening the larger
  // body is refused with the same message as a hash mismatch.
  for (size_t size : {size_t{2097152}, size_t{2097153}}) {
    std::string body(size, 'a');
    auto sealed = SealLetter(*alice_, bob_->Public(), body, Letter(now)).value();
    auto p = OpenAsBob(sealed.passport, now).value();
    auto got = OpenBody(*bob_, sealed.body, p);
    if (size == 2097152) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "letter body does not match passport");
    }
  }
}

TEST_F(Seal, NotesRoundTripAndChecks) {
  std::string notes = "Контакты: <bob> & carol\n";
  // Notes are sealed by Bob to himself, bound to his address and version 5.
  auto sealed = SealNotes(*bob_, kBob, 5, notes);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto got = OpenNotes(*bob_, *sealed, kBob, 5);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, notes);

  auto letter = SealLetter(*alice_, bob_->Public(), "b", Letter(Now())).value();
  struct Case {
    std::string name;
    util::Bytes sealed;
    int64_t version = 5;
    std::string own = kBob;
  } cases[] = {
      {"written as version 4", SealNotes(*bob_, kBob, 4, notes).value()},
      {"read as version 6", *sealed, 6},
      {"record of another address", SealNotes(*bob_, kCarol, 5, notes).value()},
      {"own address differs", *sealed, 5, kCarol},
      {"another box's notes", SealNotes(*carol_, kCarol, 5, notes).value(), 5, kCarol},
      {"letter envelope", letter.passport},
      {"signed by another key",
       Envelope(*alice_, *bob_, keys::kNotesContext,
                "{\"address\":\"bob@mail.example.com\",\"version\":5,\"notes\":\"x\"}", "notes")},
      {"signed as a letter",
       Envelope(*bob_, *bob_, keys::kLetterContext,
                "{\"address\":\"bob@mail.example.com\",\"version\":5,\"notes\":\"x\"}", "notes")},
      {"version 2 envelope",
       Envelope(*bob_, *bob_, keys::kNotesContext,
                "{\"address\":\"bob@mail.example.com\",\"version\":5,\"notes\":\"x\"}", "notes",
                2)},
  };
  // Each case changes one thing: the version, the recorded or own address, the key, the signing
  // context or the envelope version; all must be refused as bad signature.
  for (const auto& c : cases) {
    auto st = OpenNotes(*bob_, c.sealed, c.own, c.version);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrBadSignature)) << c.name << ": " << st.error().Message();
  }
  // Hand-made but well-formed notes open: lenient keys, any version.
  auto hand =
      Envelope(*bob_, *bob_, keys::kNotesContext,
               "{\"Address\":\"bob@mail.example.com\",\"VERSION\":7,\"notes\":\"x\"}", "notes");
  // Read with the version it was written with, 7 here, since the version asked for must match.
  EXPECT_EQ(OpenNotes(*bob_, hand, kBob, 7).value(), "x");
}

TEST(Actions, ExactTextsOnly) {
  // Only the exact listed texts pass: no trimming, no case folding, no translations.
  for (auto a : kActions) EXPECT_TRUE(ValidAction(a));
  for (const char* a : {"", " просто для сведения", "Просто для сведения", "ответить на вопросы ",
                        "answer questions"}) {
    EXPECT_FALSE(ValidAction(a)) << a;
  }
}

}  // namespace
}  // namespace seal
