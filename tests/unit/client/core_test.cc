// The client's core: building it, URL checks, discovery answers, signed
// calls, answer limits, the error table and the admin link.
#include <gtest/gtest.h>

#include "client/clock.h"
#include "client/senders.h"
#include "unit/client/fake_server.h"

namespace client_test {
namespace {

// Client::New wants an https URL with a host. A path prefix, even with trailing slashes, is
// allowed. New makes no connection, so the last case succeeds although nothing answers on port 1.
TEST_F(ClientTest, NewRefusesBadServerURLs) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:1", false},
           {"https://", false},
           {"https:///path", false},
           {"mail.example.org", false},
           {"https://127.0.0.1:1/prefix///", true},
       }) {
    auto made = client::Client::New(c.url, "", "");
    EXPECT_EQ(made.has_value(), c.ok) << c.url;
    // The refusal message quotes the URL as it was given.
    if (!c.ok && !made) {
      EXPECT_EQ(made.error().Message(),
                "неверный --server \"" + c.url + "\": нужен адрес вида https://mail.example.org");
    }
  }
}

// A missing key file is reported by its path, with the join command as the remedy.
TEST_F(ClientTest, NewWithoutKeyOrWithSingleLabelDomain) {
  auto missing = client::Client::New(server_.Url(), home_.Join("nokey"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "нет ключа " + home_.Join("nokey") + ": создайте его командой ulvane join имя@домен");

  // A one-label server name cannot be discovered; nothing is asked.
  auto direct = client::Discover("a@localhost", "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(),
            "Укажите --server: имя сервера localhost не является доменом");
}

// A CA file that has text but no certificate makes construction fail, and the message names the
// file.
TEST_F(ClientTest, CertificateFileWithoutCertificates) {
  std::string empty = home_.Join("empty.pem");
  ASSERT_TRUE(util::WriteNewFile(empty, "not a certificate\n"));
  auto made = client::Client::New(server_.Url(), "", empty);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "в файле " + empty + " нет сертификатов");
}

TEST(WellKnown, Answers) {
  const std::string name = "example.org";
  const std::string prefix = "Не удалось найти сервер по имени example.org: ";
  const std::string suffix = ". Укажите --server";
  const std::string bad_url = "в ответе неверный адрес сервера (нужен https://хост без пути)";
  struct Case {
    int status;
    std::string body;
    std::string want;  // the server URL, or the reason
    bool ok;
  };
  // The valid answer is padded with spaces to 4097 bytes. It is refused as unreadable although its
  // JSON is sound, so the refusal comes from its size alone.
  std::string big = R"({"name":"example.org","server":"https://mail.example.org"})";
  big += std::string(4097 - big.size(), ' ');
  for (const Case& c : std::vector<Case>{
           {200, R"({"name":"example.org","server":"https://mail.example.org"})",
            "https://mail.example.org", true},
           {200, R"({"name":"EXAMPLE.org","server":"https://mail.example.org:8443/"})",
            "https://mail.example.org:8443", true},
           {200, R"({"name":"other.org","server":"https://mail.example.org"})",
            "в ответе другое имя сервера", false},
           {200, R"({"name":"example.org","server":"https://mail.example.org/mail"})", bad_url,
            false},
           {200, R"({"name":"example.org","server":"https://mail.example.org/?"})", bad_url, false},
           {200, R"({"name":"example.org","server":"https://u@mail.example.org"})", bad_url, false},
           {200, R"({"name":"example.org","server":"https://mail.example.org#x"})", bad_url, false},
           {200, R"({"name":"example.org","server":"http://mail.example.org"})", bad_url, false},
           {200, R"({"name":"example.org","server":"https:mail.example.org"})", bad_url, false},
           {200, "not json", "непонятный ответ", false},
           {200, big, "непонятный ответ", false},
           {302, "", "ответ 302", false},
           {404, "", "ответ 404", false},
       }) {
    auto got = client::WellKnownServer(name, c.status, c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), prefix + c.want + suffix) << c.body;
    }
  }
}

// DoRequest turns an error answer into its code and a Russian message. too_large reads differently
// for PUT /api/notes and POST /api/letters, so the message depends on the request as well as the
// code. "exists" keeps its code but gets the general message. An unknown code, a body that is not
// JSON and a redirect all become "internal" with the general message.
TEST_F(ClientTest, ErrorAnswersBecomeCodesAndRussianMessages) {
  struct Case {
    int status;
    std::string body;
    std::string method, path;
    std::string code, message;
  };
  const std::string other = "Ошибка на сервере почты";
  for (const Case& c : std::vector<Case>{
           {404, R"({"error":"not_found"})", "GET", "/api/letters/5", "not_found",
            "Письма с таким номером нет"},
           {401, R"({"error":"restarted"})", "GET", "/api/notes", "restarted",
            "Сервер почты только что перезапустился, повторите запрос через минуту"},
           {413, R"({"error":"too_large"})", "PUT", "/api/notes", "too_large",
            "Заметки слишком большие, сократите их"},
           {413, R"({"error":"too_large"})", "POST", "/api/letters", "too_large",
            "Письмо слишком большое, сократите текст"},
           {400, R"({"error":"bad_request"})", "GET", "/api/notes", "bad_request",
            "Сервер почты отклонил запрос как неверный"},
           {404, R"({"error":"no_recipient"})", "GET", "/api/key/x@example.org", "no_recipient",
            "Такого получателя нет"},
           {401, R"({"error":"unauthorized"})", "GET", "/api/notes", "unauthorized",
            "Ваш ключ не зарегистрирован на этом сервере"},
           {409, R"({"error":"notes_conflict"})", "PUT", "/api/notes", "notes_conflict",
            "Заметки изменились, перечитайте и повторите"},
           {409, R"({"error":"exists"})", "GET", "/api/notes", "exists", other},
           {400, R"({"error":"no_such_code"})", "GET", "/api/notes", "internal", other},
           {500, "not json", "GET", "/api/notes", "internal", other},
           {302, "", "GET", "/api/notes", "internal", other},
       }) {
    // The hook answers every request, so the signature check and the routes never run.
    server_.hook = [&](net::Request&, net::Response& r) {
      Answer(r, c.status, c.body);
      return true;
    };
    auto got = client_->DoRequest(c.method, c.path, std::nullopt);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Code(), c.code) << c.body;
    EXPECT_EQ(got.error().Message(), c.message) << c.body;
  }
}

// A refused request time carries both clocks and shows them when the answer
// is dated; without a date in HTTP's fixed form, the plain message.
TEST_F(ClientTest, RefusedTimeShowsBothClocksWhenTheAnswerIsDated) {
  // Only HTTP's fixed date form is read. The year-2100 case shows that times past 2^31 seconds are
  // kept in int64.
  struct Case {
    std::string date;
    std::optional<int64_t> server;
  };
  for (const Case& c : std::vector<Case>{
           {"Sun, 01 Mar 2026 13:55:58 GMT", 1772373358},
           {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},
           {"", std::nullopt},
           {"yesterday", std::nullopt},
           {"Sunday, 01-Mar-26 13:55:58 GMT", std::nullopt},
       }) {
    server_.hook = [&](net::Request&, net::Response& r) {
      Fail(r, "clock");
      r.SetHeader("Date", c.date);
      return true;
    };
    // The client reads its own clock during the call, so here can only be checked to lie between
    // these two readings.
    int64_t before = client::UnixNow();
    auto got = client_->DoRequest("GET", "/api/notes", std::nullopt);
    int64_t after = client::UnixNow();
    ASSERT_FALSE(got) << c.date;
    EXPECT_EQ(got.error().Code(), "clock") << c.date;
    if (!c.server) {
      EXPECT_FALSE(got.error().Clocks()) << c.date;
      EXPECT_EQ(got.error().Message(), "Часы на вашем компьютере отстают или спешат") << c.date;
      continue;
    }
    ASSERT_TRUE(got.error().Clocks()) << c.date;
    const util::Clocks& clocks = *got.error().Clocks();
    EXPECT_EQ(clocks.server, *c.server);
    EXPECT_GE(clocks.here, before);
    EXPECT_LE(clocks.here, after);
    // The text is the one ClockGapMessage builds from the carried clocks, so its layout is tested
    // only in the clock tests.
    EXPECT_EQ(got.error().Message(), client::ClockGapMessage(clocks));
  }
}

// Nothing listens on loopback port 1. The connection fails, and that maps to "unavailable".
TEST_F(ClientTest, TransportFailureIsUnavailable) {
  auto c = client::Client::New("https://127.0.0.1:1", "", pki_.CaFile());
  ASSERT_TRUE(c);
  auto got = c->DoRequest("GET", "/api/notes", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "unavailable");
  EXPECT_EQ(got.error().Message(), "Сервер почты недоступен");
}

// The key answer may be up to 65536 bytes, and at 65537 it becomes bad_response. A listing page
// with over 1 MiB of padding is still read, so the cap depends on the call.
TEST_F(ClientTest, AnswerLimits) {
  // A key answer padded to exactly n bytes.
  auto padded = [](size_t n) {
    std::string json = api::ToJSON(api::KeyResponse{kMe, KeyOf(kMe).Public().String()});
    // The padding then counts toward exactly n bytes, and JSON allows whitespace after the value.
    json.pop_back();  // the line feed
    return json + std::string(n - json.size(), ' ');
  };
  // The hook captures size by reference, so each new value set below takes effect for the next
  // request.
  size_t size = 0;
  server_.hook = [&](net::Request& q, net::Response& r) {
    // Returning false sends other requests on to the fake server's routes.
    if (!q.Target().starts_with("/api/key/")) return false;
    Answer(r, 200, padded(size));
    return true;
  };
  size = 65536;
  EXPECT_TRUE(client_->ServerKey(kMe));
  size = 65537;
  auto over = client_->ServerKey(kMe);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "bad_response");
  EXPECT_EQ(over.error().Message(), "Сервер почты прислал непонятный ответ");

  // A listing page may be far larger.
  server_.hook = [&](net::Request& q, net::Response& r) {
    if (!q.Target().starts_with("/api/letters?")) return false;
    std::string json = R"({"letters":[],"ttl":60})";
    Answer(r, 200, json + std::string(1 << 20, ' '));
    return true;
  };
  EXPECT_TRUE(client_->Inbox("new"));
}

// The answer for a key must name the address that was asked for and hold a key that parses.
// Another address, a broken key text and an empty body all fail as bad_response.
TEST_F(ClientTest, ServerKeyMustParseAndNameTheAskedAddress) {
  for (const std::string& json :
       {api::ToJSON(api::KeyResponse{"other@example.org", KeyOf(kMe).Public().String()}),
        api::ToJSON(api::KeyResponse{kMe, "ulvane-pub-1:broken"}), std::string("")}) {
    server_.hook = [&](net::Request&, net::Response& r) {
      Answer(r, 200, json);
      return true;
    };
    auto got = client_->ServerKey(kMe);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Code(), "bad_response");
  }
}

// The prefix "/mail//" loses its trailing slashes and goes before each API path. The hook matches
// only "/mail/api/notes" and verifies the signature over the full target. A 401 would result if
// the prefix had not been signed, so success proves both the path and the signature.
TEST_F(ClientTest, PathPrefixPrecedesEveryCall) {
  auto c = client::Client::New(server_.Url() + "/mail//", "", pki_.CaFile());
  ASSERT_TRUE(c);
  server_.hook = [&](net::Request& q, net::Response& r) {
    if (q.Path() != "/mail/api/notes") return false;
    // The signature covers the target with its prefix.
    keys::Request view{q.Method(), q.Target(), {}};
    for (const auto& [n, v] : q.AllHeaders()) view.headers.emplace_back(n, v);
    bool ok = keys::VerifyRequest(KeyOf(kMe).Public(), view, "127.0.0.1", {}).has_value();
    Answer(r, ok ? 200 : 401, ok ? R"({"version":0})" : R"({"error":"unauthorized"})");
    return true;
  };
  auto notes = c->ReadNotes();
  ASSERT_TRUE(notes) << notes.error().Message();
  // first is the notes version, 0 for a box with no notes.
  EXPECT_EQ(notes->first, 0);
}

// AdminURL is built locally, and the request count stays at 0. After "/admin#" come five fields
// split by "~": the address, the time, the nonce and two signatures. Together they verify as a
// POST /admin/login with the hash of an empty body.
TEST_F(ClientTest, AdminLinkCarriesFiveSignedFields) {
  auto link = client_->AdminURL();
  ASSERT_TRUE(link);
  std::string prefix = server_.Url() + "/admin#";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  std::vector<std::string> fields;
  std::string rest = link->substr(prefix.size());
  // Each pass keeps the text before the next "~" and then drops it along with the separator. The
  // part after the last "~" is pushed after the loop.
  for (size_t at; (at = rest.find('~')) != std::string::npos; rest = rest.substr(at + 1))
    fields.push_back(rest.substr(0, at));
  fields.push_back(rest);
  ASSERT_EQ(fields.size(), 5u);
  keys::Request view{"POST", "/admin/login", {}};
  view.SetHeader("Ulvane-Address", fields[0]);
  view.SetHeader("Ulvane-Time", fields[1]);
  view.SetHeader("Ulvane-Nonce", fields[2]);
  view.SetHeader("Ulvane-Sig-Mldsa", fields[3]);
  view.SetHeader("Ulvane-Sig-Ed25519", fields[4]);
  // The link has no body hash field, so the hash of an empty body is added for the check.
  view.SetHeader("Ulvane-Body-Sha256", keys::BodySHA256({}));
  EXPECT_EQ(fields[0], kMe);
  EXPECT_TRUE(keys::VerifyRequest(KeyOf(kMe).Public(), view, "127.0.0.1", {}));
  EXPECT_EQ(server_.Requests(), 0u);
}

// The server reported is the domain of the address, "example.org", not the host of the test
// server. The join line is the key, a space, then the address.
TEST_F(ClientTest, InfoDescribesTheOwnBox) {
  client::Info info = client_->Info();
  EXPECT_EQ(info.address, kMe);
  EXPECT_EQ(info.server, "example.org");
  EXPECT_EQ(info.key, KeyOf(kMe).Public().String());
  EXPECT_EQ(info.fingerprint, keys::Fingerprint(info.key));
  EXPECT_EQ(info.join, info.key + " " + kMe);
}

}  // namespace
}  // namespace client_test
