/*
 * Exercises the key layer: a Secret is generated for an address, rendered as a four-line text
 * (address, post-quantum age identity, ML-DSA seed, Ed25519 seed) that ParseSecret reads back, and
 * saved and loaded with Save and Load. Each Secret also yields a Public, whose one-line text
 * ParsePublic checks strictly. Parse failures are matched by exact message, by message prefix or
 * by error identity through Is, so a change to any wording or to the order of checks shows up
 * here. Further tests pin the fingerprint and verify-code formats, ContainsSecret's search for key
 * material in free text, and the dual ML-DSA plus Ed25519 signature bound to a context.
 */
#include "keys/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace keys {
namespace {

// Default address for generated keys; several expected strings below repeat it and must change
// with it.
constexpr char kAddress[] = "ivan@mail.example.com";

// value() ends the test if generation fails.
Secret NewKey(std::string_view address = kAddress) { return Generate(address).value(); }

// The key file text as Secret::String renders it, copied out of its byte view.
std::string KeyText(const Secret& s) { return std::string(util::AsChars(s.String().View())); }

// Splits on line feeds only; a last piece with no line feed after it is dropped, so "a\nb" yields
// just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(text.substr(start, lf - start));
  }
  return out;
}

// Puts end after every line, the last included, so Join(Lines(t)) gives back any t that ends in a
// line feed.
std::string Join(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(end);
  return out;
}

TEST(KeyFile, TextHasTheFourLinesAndParsesBack) {
  Secret s = NewKey();
  std::string text = KeyText(s);
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "address: ivan@mail.example.com");
  EXPECT_TRUE(lines[1].starts_with("AGE-SECRET-KEY-PQ-1"));
  // "mldsa65:" is 8 characters, and a 32-byte seed in padded standard base64 is 44 characters.
  ASSERT_EQ(lines[2].size(), 8u + 44u);
  EXPECT_EQ(lines[2].substr(8), util::Base64Encode(s.Mldsa().Seed()));
  ASSERT_EQ(lines[3].size(), 8u + 44u);
  EXPECT_EQ(lines[3].substr(8), util::Base64Encode(s.Ed25519().Seed()));
  // Ed25519().Bytes() holds 64 bytes, of which the half past byte 32 is 32 bytes long.
  EXPECT_EQ(util::ByteView(s.Ed25519().Bytes()).subspan(32).size(), 32u);

  auto back = ParseSecret(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Address(), s.Address());
  EXPECT_EQ(back->Public().String(), s.Public().String());
  // Rendering the parsed key again must give the identical text, so parsing loses nothing.
  EXPECT_EQ(KeyText(*back), text);
}

TEST(KeyFile, ParseChecksInOrder) {
  Secret s = NewKey();
  const auto good = Lines(KeyText(s));
  // Copies the good lines and replaces line i, leaving the other three valid so only that line's
  // check can fail.
  auto with = [&](size_t i, std::string line) {
    auto l = good;
    l[i] = std::move(line);
    return Join(l);
  };
  // Seeds one byte under and one over the 32 the seed lines need.
  std::string seed31 = util::Base64Encode(util::Bytes(31, 7));
  std::string seed33 = util::Base64Encode(util::Bytes(33, 7));
  struct Case {
    // "old" means ErrOldKey must be the error, and a trailing "*" means the message needs only
    // that prefix.
    std::string name, text, error;  // error empty: parses
  } cases[] = {
      {"crlf", Join(good, "\r\n"), ""},
      {"blank lines around", "\n\n  " + Join(good) + "\n\n", ""},
      {"no final line feed", Join(good).substr(0, Join(good).size() - 1), ""},
      {"blank line inside", good[0] + "\n\n" + Join({good[1], good[2], good[3]}),
       "key file: want 4 lines"},
      {"three lines", Join({good[0], good[1], good[2]}), "key file: want 4 lines"},
      {"old key, otherwise garbage", "AGE-SECRET-KEY-1ABC\nwhatever", "old"},
      {"old key first, even when post-quantum", Join({good[1], good[0], good[2], good[3]}), "old"},
      {"two blanks after address:", with(0, "address:  ivan@mail.example.com"),
       "key file: line 1 must be \"address: name@domain\""},
      {"capital in address", with(0, "address: Ivan@mail.example.com"),
       "key file: line 1 must be \"address: name@domain\""},
      {"single-label domain", with(0, "address: ivan@localhost"),
       "key file: line 1 must be \"address: name@domain\""},
      {"no address prefix", with(0, "ivan@mail.example.com"),
       "key file: line 1 must be \"address: name@domain\""},
      {"classic line 2", with(1, "age1pq1abc"), "key file: line 2 is not a post-quantum age key"},
      {"bad age key", with(1, "AGE-SECRET-KEY-PQ-1QQQQ"), "key file: *"},
      {"lower-case age key", with(1, util::ToLowerAscii(good[1])),
       "key file: line 2 is not a post-quantum age key"},
      {"mldsa prefix", with(2, "mldsa:" + good[2].substr(8)), "key file: want \"mldsa65:\" line"},
      {"mldsa 31 bytes", with(2, "mldsa65:" + seed31), "key file: bad \"mldsa65:\" seed"},
      {"mldsa 33 bytes", with(2, "mldsa65:" + seed33), "key file: bad \"mldsa65:\" seed"},
      {"mldsa blank after colon", with(2, "mldsa65: " + good[2].substr(8)),
       "key file: bad \"mldsa65:\" seed"},
      {"mldsa url alphabet", with(2, "mldsa65:" + util::Base64UrlEncode(s.Mldsa().Seed())),
       "key file: bad \"mldsa65:\" seed"},
      {"ed25519 prefix", with(3, "ed25519 " + good[3].substr(8)),
       "key file: want \"ed25519:\" line"},
      {"ed25519 31 bytes", with(3, "ed25519:" + seed31), "key file: bad \"ed25519:\" seed"},
      {"ed25519 33 bytes", with(3, "ed25519:" + seed33), "key file: bad \"ed25519:\" seed"},
  };
  for (const auto& c : cases) {
    auto got = ParseSecret(c.text);
    // Valid variants must parse to the same public key as the original text.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Public().String(), s.Public().String()) << c.name;
    } else if (c.error == "old") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrOldKey)) << c.name << ": " << got.error().Message();
    } else if (c.error.ends_with("*")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << got.error().Message();
      EXPECT_GT(got.error().Message().size(), c.error.size()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// The old-key identity must survive Wrap, which adds a path prefix, without matching ErrKeyExists;
// the message itself must be the exact user-facing text.
TEST(KeyFile, OldKeyKeepsItsIdentityThroughWrapping) {
  auto got = ParseSecret("AGE-SECRET-KEY-1XYZ\n");
  ASSERT_FALSE(got);
  util::Error wrapped = got.error().Wrap("ключ /home/x/.ulvane/key");
  EXPECT_TRUE(Is(wrapped, ErrOldKey));
  EXPECT_FALSE(Is(wrapped, ErrKeyExists));
  EXPECT_EQ(got.error().Message(),
            "Ключ старого формата: создайте новый командой ulvane join <адрес>");
}

TEST(Generate, RefusesAnInvalidAddress) {
  // A capital letter, a single-label domain, no "@" and the empty string are each refused, with a
  // message that quotes the address.
  for (const char* address : {"Ivan@mail.example.com", "ivan@localhost", "ivan", ""}) {
    auto got = Generate(address);
    ASSERT_FALSE(got) << address;
    EXPECT_TRUE(got.error().Message().starts_with("адрес \"" + std::string(address) +
                                                  "\": нужен вид имя@домен, например "))
        << got.error().Message();
  }
  // Every part of a new key is fresh.
  Secret a = NewKey(), b = NewKey();
  // Copies the views into Bytes so the comparisons hold owned values.
  auto bytes = [](util::ByteView v) { return util::Bytes(v.begin(), v.end()); };
  EXPECT_NE(bytes(a.Mldsa().Seed()), bytes(b.Mldsa().Seed()));
  EXPECT_NE(bytes(a.Ed25519().Seed()), bytes(b.Ed25519().Seed()));
  // The two seeds of one key must differ too, not just seeds across keys.
  EXPECT_NE(bytes(a.Mldsa().Seed()), bytes(a.Ed25519().Seed()));
  EXPECT_NE(a.Age().Recipient().String(), b.Age().Recipient().String());
}

TEST(SaveLoad, RoundTripWithOwnerOnlyModes) {
  testing_support::TempDir dir;
  std::string path = dir.Join("new/sub/key");
  Secret s = NewKey();
  // With umask 022 the system would allow 0755 and 0644, so the 0600 and 0700 checked below come
  // from Save itself; the mask is restored at once so later tests keep the old one.
  mode_t old_mask = umask(022);
  auto saved = Save(path, s);
  umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().Message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Save creates the missing parent directories, each with mode 0700.
  ASSERT_EQ(stat(dir.Join("new/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.Join("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((path + ".pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The .pub file holds PublicLine followed by one line feed.
  EXPECT_EQ(util::ReadFile(path + ".pub").value(), s.PublicLine() + "\n");

  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Address(), kAddress);
  EXPECT_EQ(loaded->Public().String(), s.Public().String());
  // PublicLine is the public text, a space, then the address.
  EXPECT_EQ(loaded->PublicLine(), s.Public().String() + " " + kAddress);
}

TEST(SaveLoad, NeverOverwritesAKey) {
  testing_support::TempDir dir;
  std::string path = dir.Join("key");
  Secret first = NewKey();
  ASSERT_TRUE(Save(path, first));
  std::string key_before = util::ReadFile(path).value();
  std::string pub_before = util::ReadFile(path + ".pub").value();
  // A second key, for another address, is saved to the same path.
  auto again = Save(path, NewKey("petr@mail.example.com"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrKeyExists));
  EXPECT_EQ(again.error().Message(), "key already exists");
  // After the refusal both the key file and its .pub must be byte for byte as before.
  EXPECT_EQ(util::ReadFile(path).value(), key_before);
  EXPECT_EQ(util::ReadFile(path + ".pub").value(), pub_before);
}

TEST(SaveLoad, LoadReportsReadErrorsAsTheyAre) {
  testing_support::TempDir dir;
  // A missing file keeps the file layer's ErrNotExist, and an old-format file gives ErrOldKey, not
  // a generic read error.
  auto missing = Load(dir.Join("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), util::ErrNotExist));
  ASSERT_TRUE(util::WriteNewFile(dir.Join("old"), "AGE-SECRET-KEY-1QQQ\n"));
  auto old = Load(dir.Join("old"));
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), ErrOldKey));
}

TEST(DefaultPaths, UnderHome) {
  const char* home = std::getenv("HOME");
  // The test needs HOME set, and the default paths come from it with no further lookup.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(DefaultDir().value(), std::string(home) + "/.ulvane");
  EXPECT_EQ(DefaultKey().value(), std::string(home) + "/.ulvane/key");
}

TEST(PublicText, FormatAndCanonicalParse) {
  Secret s = NewKey();
  std::string text = s.Public().String();
  ASSERT_TRUE(text.starts_with("ulvane-pub-1:age1pq1"));
  // "ulvane-pub-1:" is 13 characters, so the age recipient runs from index 13 to the next colon,
  // followed by the ML-DSA and Ed25519 parts in unpadded base64url.
  auto parts_start = text.find(':', 13);
  std::string age = text.substr(13, parts_start - 13);
  std::string rest = text.substr(parts_start + 1);
  std::string mldsa = rest.substr(0, rest.find(':'));
  std::string ed = rest.substr(rest.find(':') + 1);
  EXPECT_EQ(util::Base64UrlDecode(mldsa).value(), s.Mldsa().PublicKey().Bytes());
  EXPECT_EQ(util::Base64UrlDecode(ed).value(), s.Ed25519().PublicKey().Bytes());

  // The last base64 character of both keys carries two spare bits, which
  // the canonical text leaves zero.
  auto spare = [](std::string part) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A 32-byte Ed25519 key takes 43 characters (258 bits, 2 spare), and the 1952-byte ML-DSA key
    // takes 2603 (15618 bits, 2 spare); OR-ing the last character's alphabet index with 1 sets the
    // lower spare bit.
    part.back() = kAlphabet[kAlphabet.find(part.back()) | 1];
    return part;
  };
  std::string head = "ulvane-pub-1:";
  // The ML-DSA key re-encoded one byte short, 1951 bytes.
  std::string mldsa_short =
      util::Base64UrlEncode(util::ByteView(util::Base64UrlDecode(mldsa).value()).first(1951));
  struct Case {
    std::string name, text, error;  // error ending in "*": a prefix
  } cases[] = {
      {"canonical", text, ""},
      {"trailing blank", text + " ", "public key: bad Ed25519 part"},
      {"trailing line feed", text + "\n", "public key: bad Ed25519 part"},
      {"key.pub line", s.PublicLine(), "public key: bad Ed25519 part"},
      {"too long", text + std::string(8193 - text.size(), 'A'), "public key: too long"},
      {"too long beats every other check", std::string(8193, 'x'), "public key: too long"},
      {"other version", "ulvane-pub-2:" + age + ":" + mldsa + ":" + ed,
       "public key: not ulvane-pub-1"},
      {"two parts", head + age + ":" + mldsa, "public key: not ulvane-pub-1"},
      {"four parts", text + ":x", "public key: not ulvane-pub-1"},
      {"classic recipient", head + "age1qqq:" + mldsa + ":" + ed, "public key: not ulvane-pub-1"},
      {"upper-case recipient", head + util::ToUpperAscii(age) + ":" + mldsa + ":" + ed,
       "public key: not ulvane-pub-1"},
      {"broken recipient", head + "age1pq1qqqq:" + mldsa + ":" + ed, "public key: *"},
      {"standard alphabet", head + age + ":" + mldsa + "=" + ":" + ed,
       "public key: bad ML-DSA part"},
      {"short ML-DSA key", head + age + ":" + mldsa_short + ":" + ed, "public key: *"},
      {"short Ed25519 key", head + age + ":" + mldsa + ":" + ed.substr(0, 42),
       "public key: bad Ed25519 part"},
      {"Ed25519 spare bits", head + age + ":" + mldsa + ":" + spare(ed),
       "public key: not canonical"},
      {"ML-DSA spare bits", head + age + ":" + spare(mldsa) + ":" + ed,
       "public key: not canonical"},
  };
  // Canonical text must re-render identically; "*" cases need the prefix only, and every other
  // case needs its exact message.
  for (const auto& c : cases) {
    auto got = ParsePublic(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->String(), text);
    } else if (c.error.ends_with("*")) {
      ASSERT_FALSE(got) << c.name;
      std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_TRUE(got.error().Message().starts_with(prefix))
          << c.name << ": " << got.error().Message();
      // The error for a "*" case must come from inside a part, not from the canonical-form or
      // version check.
      EXPECT_NE(got.error().Message().substr(prefix.size()), "not canonical") << c.name;
      EXPECT_NE(got.error().Message().substr(prefix.size()), "not ulvane-pub-1") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(Codes, FingerprintAndVerifyCode) {
  // Fixed outputs pin the exact digest and formatting; VerifyCode must give the same code
  // whichever key comes first.
  EXPECT_EQ(Fingerprint("ulvane-pub-1:example"), "2cb4-c161-a0af-3dc4-afd9-0857-99fd-ff00");
  EXPECT_EQ(VerifyCode("ulvane-pub-1:a", "ulvane-pub-1:b"), "0980 8972 8229");
  EXPECT_EQ(VerifyCode("ulvane-pub-1:b", "ulvane-pub-1:a"), "0980 8972 8229");
  // Groups of digits from the given set, separated by sep.
  auto grouped = [](const std::string& s, size_t groups, char sep, std::string_view digits) {
    // Groups of four characters with one separator between them: 8 groups make 39 characters and 3
    // groups make 14.
    if (s.size() != groups * 5 - 1) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      // Every fifth character, at i % 5 == 4, must be the separator; the rest must come from
      // digits.
      bool want_sep = i % 5 == 4;
      if (want_sep ? s[i] != sep : digits.find(s[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 50; ++i) {
    // a and b differ in their first byte, with the middle bytes swapped between them, giving 50
    // distinct pairs for i / 10 from 0 to 4.
    std::string a(3, 'k'), b(3, '\xff');
    a[1] = b[2] = static_cast<char>('0' + i % 10);
    a[2] = b[1] = static_cast<char>('a' + i / 10);
    EXPECT_TRUE(grouped(Fingerprint(a), 8, '-', "0123456789abcdef")) << Fingerprint(a);
    EXPECT_EQ(VerifyCode(a, b), VerifyCode(b, a));
    EXPECT_TRUE(grouped(VerifyCode(a, b), 3, ' ', "0123456789")) << VerifyCode(a, b);
  }
}

TEST(ContainsSecret, FindsKeyMaterialWhateverItsCaseAndSpacing) {
  Secret s = NewKey();
  auto lines = Lines(KeyText(s));
  std::string ed = lines[3].substr(8), mldsa = lines[2].substr(8), age = lines[1];
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"ed25519 seed split over two lines, upper case",
       "seed: " + util::ToUpperAscii(ed.substr(0, 20)) + "\r\n  " +
           util::ToUpperAscii(ed.substr(20)),
       true},
      {"mldsa seed with ideographic spaces",
       mldsa.substr(0, 10) + "\xE3\x80\x80" + mldsa.substr(10) + " trailing", true},
      {"age identity lowered", "my key is " + util::ToLowerAscii(age), true},
      {"whole key file", KeyText(s), true},
      {"public line", s.PublicLine(), false},
      {"part of a seed only", ed.substr(0, 40), false},
      {"another key's seed", Lines(KeyText(NewKey()))[3].substr(8), false},
  };
  // Each case is passed after a harmless text, so the search covers every text in the list, not
  // just the first.
  for (const auto& c : cases) {
    EXPECT_EQ(s.ContainsSecret({"harmless", c.text}), c.want) << c.name;
  }
  // An empty list contains no secret.
  EXPECT_FALSE(s.ContainsSecret({}));
}

TEST(DualSignature, BothHalvesUnderTheContext) {
  Secret s = NewKey();
  keys::Public pub = s.Public();
  util::ByteView msg = util::AsBytes("message");
  auto sig = s.Sign(kLetterContext, msg).value();
  // An ML-DSA-65 signature is 3309 bytes and an Ed25519 signature 64.
  ASSERT_EQ(sig.mldsa.size(), 3309u);
  ASSERT_EQ(sig.ed25519.size(), 64u);
  EXPECT_TRUE(pub.Verify(kLetterContext, msg, sig.mldsa, sig.ed25519));
  // The Ed25519 half is plain Ed25519 over context, a zero byte and the message.
  std::string framed = std::string(kLetterContext) + std::string(1, '\0') + "message";
  EXPECT_TRUE(pub.Ed25519().Verify(util::AsBytes(framed), sig.ed25519));
  // The ML-DSA half takes the context as its own context string, with the message unframed.
  EXPECT_TRUE(pub.Mldsa().Verify(msg, util::AsBytes(kLetterContext), sig.mldsa));

  auto other = s.Sign(kLetterContext, util::AsBytes("other")).value();
  // The Ed25519 half cut to 63 bytes.
  util::Bytes ed63(sig.ed25519.begin(), sig.ed25519.end() - 1);
  struct Case {
    std::string name;
    std::string_view context;
    std::string message;
    util::Bytes mldsa, ed;
  } bad[] = {
      {"other context", kRequestContext, "message", sig.mldsa, sig.ed25519},
      {"notes context", kNotesContext, "message", sig.mldsa, sig.ed25519},
      {"other message", kLetterContext, "messagE", sig.mldsa, sig.ed25519},
      {"63-byte Ed25519 half", kLetterContext, "message", sig.mldsa, ed63},
      {"halves of two pairs", kLetterContext, "message", sig.mldsa, other.ed25519},
      {"halves of two pairs, other way", kLetterContext, "message", other.mldsa, sig.ed25519},
      {"another key", kLetterContext, "message", sig.mldsa, sig.ed25519},
  };
  Secret stranger = NewKey();
  for (const auto& c : bad) {
    // "another key" pairs a genuine signature with a stranger's public key.
    const keys::Public& key = c.name == "another key" ? stranger.Public() : pub;
    auto st = key.Verify(c.context, util::AsBytes(c.message), c.mldsa, c.ed);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrBadSignature)) << c.name;
    // Every failure gives the same message, whatever the cause.
    EXPECT_EQ(st.error().Message(), "bad signature");
  }
}

}  // namespace
}  // namespace keys
