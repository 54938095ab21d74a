// Writes the seeds that only a key can make: requests the fixture key signed,
// letters and notes it sealed, and its key texts. Run by hand after the
// fixture key or a format changes:
//   fuzz_seeds tests/fuzz/corpus
// `fuzz_seeds --new-key` prints a fresh key file for fixture.cc.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "crypto/age.h"
#include "fixture.h"
#include "keys/request.h"
#include "seal/seal.h"
#include "util/json_lenient.h"

namespace {

using fuzz::Check;

// Parent folders are made first, and an existing seed of the same name is truncated, so a rerun
// replaces the corpus file instead of appending to it; a stream that went bad while writing stops
// the tool.
void Write(const std::string& dir, const std::string& name, std::string_view data) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out << data;
  Check(out.good(), "cannot write a seed");
}

// Opens an age blob with the fixture identity, giving back the JSON envelope that sealing put
// inside, so the envelope and its record can be written as seeds of their own.
std::string Decrypted(const util::Bytes& sealed) {
  auto plain = crypto::age::Decrypt(sealed, fuzz::Secret().Age());
  Check(plain.has_value(), "a sealed seed does not decrypt");
  return std::string(util::AsChars(*plain));
}

// The request text request_fuzz.cc reads.
std::string RequestSeed(std::string_view url, std::string_view method, std::string_view target,
                        std::string_view body) {
  // The request starts with two headers of its own; SignRequest adds to request.headers, and the
  // loop below writes every header it ends with.
  keys::Request request{std::string(method), std::string(target), {}};
  request.headers.emplace_back("Host", "mail.example.org");
  request.headers.emplace_back("Content-Type", "application/json");
  // The domain signed for comes from the URL through ServerDomain, which is how request_fuzz.cc
  // derives it from its first line; a URL it rejects stops the tool.
  auto domain = keys::ServerDomain(url);
  Check(domain.has_value(), "a bad seed URL");
  Check(keys::SignRequest(fuzz::Secret(), request, fuzz::kAddress, *domain, util::AsBytes(body))
            .has_value(),
        "signing fails");
  // The layout request_fuzz.cc parses: URL line, "METHOD SP target", "Name: value" lines, an empty
  // line, the body. The fuzzer drops one space after the colon, so ": " gives back the signed
  // value.
  std::string out = std::string(url) + "\n" + request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\n";
  return out + "\n" + std::string(body);
}

}  // namespace

int main(int argc, char** argv) {
  // With --new-key, nothing is written to a corpus; a fresh secret for the fixture address is
  // printed to standard output as key text.
  if (argc == 2 && std::string_view(argv[1]) == "--new-key") {
    auto secret = keys::Generate(fuzz::kAddress);
    Check(secret.has_value(), "no key");
    util::SecretBytes text = secret->String();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  // Otherwise there must be exactly one argument, the corpus folder.
  Check(argc == 2, "usage: fuzz_seeds CORPUS_DIR | --new-key");
  const std::string corpus = argv[1];
  const keys::Secret& secret = fuzz::Secret();

  std::string keys_dir = corpus + "/keys";
  util::SecretBytes key_file = secret.String();
  Write(keys_dir, "key_file", util::AsChars(key_file.View()));
  Write(keys_dir, "public", secret.Public().String());
  Write(keys_dir, "age_recipient", secret.Public().Age().String());
  // The identity text is held in a plain std::string and is wiped at the end, after its last use.
  std::string identity = secret.Age().String();
  Write(keys_dir, "age_identity", identity);

  std::string request_dir = corpus + "/request";
  // The three seeds vary what ServerDomain parses: a plain host, a mixed-case host with a port and
  // a trailing slash, and an IPv6 literal with user info and a path.
  Write(request_dir, "post_letter",
        RequestSeed("https://mail.example.org", "POST", "/api/letters",
                    R"({"to":"fuzz@example.org","passport":"cGFzcw==","body":"Ym9keQ=="})"));
  Write(request_dir, "get_with_query",
        RequestSeed("https://Mail.Example.org:8443/", "GET", "/api/letters?after=3&state=new", ""));
  Write(request_dir, "ipv6_host",
        RequestSeed("http://user@[::1]:8080/base", "DELETE", "/api/letters/12", ""));

  std::string seal_dir = corpus + "/seal";
  // From and to are both the fixture address, which seal_fuzz's OpenPassport demands of to, and
  // the date is an hour before fuzz::kNow, so it is not in the future.
  seal::Passport passport{.from = std::string(fuzz::kAddress),
                          .to = std::string(fuzz::kAddress),
                          .date = fuzz::kNow - std::chrono::hours(1),
                          .project = "Проект",
                          .subject = "Quarterly numbers",
                          .action = std::string(seal::kActions[1]),
                          .body_sha256 = ""};
  std::string body = "# Hello\n\nThe numbers are attached.\n";
  auto letter = seal::SealLetter(secret, secret.Public(), body, passport);
  Check(letter.has_value(), "sealing fails");
  // Version 1, the kNotesVersion that seal_fuzz.cc opens notes with.
  auto notes = seal::SealNotes(secret, fuzz::kAddress, 1, "anna@example.org — billing\n");
  Check(notes.has_value(), "sealing notes fails");
  // The sealed outputs are decrypted and parsed so that the bare records can be taken out; the 'p'
  // and 'n' modes of seal_fuzz.cc sign and wrap a record themselves.
  std::string envelope = Decrypted(letter->passport);
  std::string notes_envelope = Decrypted(*notes);
  auto envelope_json = util::json::ParseObject(envelope);
  auto notes_json = util::json::ParseObject(notes_envelope);
  Check(envelope_json && notes_json, "an envelope is not JSON");
  std::string passport_record, notes_record;
  Check(util::json::ReadString(*envelope_json, "passport", passport_record).has_value() &&
            util::json::ReadString(*notes_json, "notes", notes_record).has_value(),
        "an envelope without its record");
  // The sealed blobs are written as they are, for the harness branch that opens the whole input.
  Write(seal_dir, "sealed_passport", util::AsChars(letter->passport));
  Write(seal_dir, "sealed_body", util::AsChars(letter->body));
  Write(seal_dir, "sealed_notes", util::AsChars(*notes));
  // Each seed of a harness mode starts with that mode's byte: 'e' for an envelope that is only
  // encrypted.
  Write(seal_dir, "envelope", "e" + envelope);
  Write(seal_dir, "notes_envelope", "e" + notes_envelope);
  Write(seal_dir, "passport", "p" + passport_record);
  // A hand-made record whose date has a UTC offset and nanoseconds and whose body_sha256 is 64
  // zeros; the 'p' mode signs it, so date parsing is reached past the signature check.
  Write(seal_dir, "passport_offset_date",
        "p" + std::string(R"({"from":"fuzz@example.org","to":"fuzz@example.org",)") +
            R"("date":"2025-12-31T23:30:00.123456789+01:00","project":"","subject":"s",)" +
            R"("action":"просто для сведения","body_sha256":")" + std::string(64, '0') + "\"}");
  Write(seal_dir, "notes", "n" + notes_record);
  // The 'b' mode encrypts this body and requires it to open against its own hash.
  Write(seal_dir, "body", "b" + body);
  util::Wipe(identity.data(), identity.size());
  return 0;
}
