// pqtool keys: mailbox keys and sealed letters for interop scripts.
//   generate <address> <path>   make a key, Save it to path (and path.pub);
//                               print the public key line
//   public <path>               print the public key text of the key at path
//   seal <path> <public text> <to> <dir>
//                               seal the letter body read from standard input
//                               from the key at path to the given recipient;
//                               write dir/passport.age and dir/body.age
//   open <path> <sender public text> <passport file> <body file>
//                               open a letter with the key at path, the
//                               sender's key found for any address; print the
//                               passport and the body as one JSON object
//   post <server url> <ca file> <poster key> <signer key> <to> <subject> [copies]
//                               seal a letter signed by the signer key (from
//                               its address) to the recipient's key on the
//                               server, and send it as the poster's box
//                               would, copies times (1..100, default 1) the
//                               same sealed bytes; print each number. For
//                               letters a client must refuse: a box posting
//                               another's, one letter stored again.
// Failures print "error: <message>" on standard error and exit with 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "api/messages.h"
#include "client/client.h"
#include "keys/keys.h"
#include "pqtool.h"
#include "seal/seal.h"
#include "util/files.h"
#include "util/json_lenient.h"

namespace pqtool {
namespace {

int Failed(const util::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

int Generate(const std::string& address, const std::string& path) {
  auto secret = keys::Generate(address);
  if (!secret) return Failed(secret.error());
  if (auto st = keys::Save(path, *secret); !st) return Failed(st.error());
  std::printf("%s\n", secret->PublicLine().c_str());
  return 0;
}

int Public(const std::string& path) {
  auto secret = keys::Load(path);
  if (!secret) return Failed(secret.error());
  std::printf("%s\n", secret->Public().String().c_str());
  return 0;
}

int Seal(const std::string& path, const std::string& public_text, const std::string& to,
         const std::string& dir) {
  auto secret = keys::Load(path);
  if (!secret) return Failed(secret.error());
  auto recipient = keys::ParsePublic(public_text);
  if (!recipient) return Failed(recipient.error());
  std::string body(std::istreambuf_iterator<char>(std::cin), {});
  seal::Passport passport{secret->Address(),
                          to,
                          std::chrono::system_clock::now(),
                          "Общее",
                          "interop <&> check",
                          std::string(seal::kActions[0]),
                          ""};
  auto sealed = seal::SealLetter(*secret, *recipient, body, std::move(passport));
  if (!sealed) return Failed(sealed.error());
  for (auto [name, data] :
       {std::pair{"/passport.age", &sealed->passport}, {"/body.age", &sealed->body}}) {
    if (auto st = util::ReplaceFile(dir + name, util::AsChars(*data), 0644); !st) {
      return Failed(st.error());
    }
  }
  return 0;
}

int Open(const std::string& path, const std::string& sender_text, const std::string& passport_file,
         const std::string& body_file) {
  auto secret = keys::Load(path);
  if (!secret) return Failed(secret.error());
  auto passport_blob = util::ReadFile(passport_file);
  if (!passport_blob) return Failed(passport_blob.error());
  auto body_blob = util::ReadFile(body_file);
  if (!body_blob) return Failed(body_blob.error());
  auto lookup = [&](std::string_view) { return keys::ParsePublic(sender_text); };
  auto passport =
      seal::OpenPassport(*secret, util::AsBytes(*passport_blob), secret->Address(),
                         std::chrono::hours(24), lookup, std::chrono::system_clock::now());
  if (!passport) return Failed(passport.error());
  auto body = seal::OpenBody(*secret, util::AsBytes(*body_blob), *passport);
  if (!body) return Failed(body.error());
  boost::json::object out;
  out["from"] = passport->from;
  out["to"] = passport->to;
  out["project"] = passport->project;
  out["subject"] = passport->subject;
  out["action"] = passport->action;
  out["body_sha256"] = passport->body_sha256;
  out["body"] = *body;
  std::printf("%s\n", util::json::Marshal(out).c_str());
  return 0;
}

// Posts one letter signed by signer_key through the box of poster_key; with
// copies above one, the same sealed letter again and again, as a server
// replaying it would store it.
int Post(const std::string& url, const std::string& ca, const std::string& poster_key,
         const std::string& signer_key, const std::string& to, const std::string& subject,
         int copies) {
  auto poster = client::Client::New(url, poster_key, ca);
  if (!poster) return Failed(poster.error());
  auto signer = keys::Load(signer_key);
  if (!signer) return Failed(signer.error());
  auto recipient = poster->ServerKey(to);
  if (!recipient) return Failed(recipient.error());
  seal::Passport passport{signer->Address(), to, std::chrono::system_clock::now(), "Docs",
                          subject, std::string(seal::kActions[0]), ""};
  auto sealed = seal::SealLetter(*signer, recipient->second, "posted by another box",
                                 std::move(passport));
  if (!sealed) return Failed(sealed.error());
  std::string request =
      api::ToJSON(api::SendRequest{to, std::move(sealed->passport), std::move(sealed->body)});
  for (int i = 0; i < copies; ++i) {
    auto answer = poster->DoRequest("POST", "/api/letters", request);
    if (!answer) return Failed(answer.error());
    std::printf("%s\n", answer->c_str());
  }
  return 0;
}

}  // namespace

int RunKeys(const std::vector<std::string>& args) {
  const std::string op = args.empty() ? "" : args[0];
  if (op == "generate" && args.size() == 3) return Generate(args[1], args[2]);
  if (op == "public" && args.size() == 2) return Public(args[1]);
  if (op == "seal" && args.size() == 5) return Seal(args[1], args[2], args[3], args[4]);
  if (op == "open" && args.size() == 5) return Open(args[1], args[2], args[3], args[4]);
  if (op == "post" && (args.size() == 7 || args.size() == 8)) {
    int copies = args.size() == 8 ? std::atoi(args[7].c_str()) : 1;
    if (copies < 1 || copies > 100) {
      std::fputs("pqtool keys post: copies must be 1..100\n", stderr);
      return 2;
    }
    return Post(args[1], args[2], args[3], args[4], args[5], args[6], copies);
  }
  std::fputs("usage: pqtool keys generate|public|seal|open|post ...\n", stderr);
  return 2;
}

}  // namespace pqtool
