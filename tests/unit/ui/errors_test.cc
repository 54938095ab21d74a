// The page server's answers to failed mail operations, through a real client
// against the client tests' fake mail server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/senders.h"
#include "ui/ui.h"
#include "unit/client/fake_server.h"
#include "util/json_lenient.h"

namespace {

namespace json = boost::json;

class UiErrorsTest : public client_test::ClientTest {
 protected:
  static constexpr const char* kHost = "127.0.0.1:5555";

  // Signs the page in; the headers every later call sends.
  std::vector<std::pair<std::string, std::string>> SignIn(ui::UI& page, const std::string& token) {
    std::string body = "{\"token\":\"" + token + "\"}";
    net::Request q("POST", "/login", {{"Host", kHost}, {"Content-Type", "application/json"}},
                   [body](size_t) -> util::Result<std::string> { return body; });
    net::Response w;
    page.ServeHTTP(q, w);
    EXPECT_EQ(w.status, 200) << w.body;
    std::string cookie = w.Header("Set-Cookie");
    return {{"Host", kHost},
            {"Cookie", cookie.substr(0, cookie.find(';'))},
            {std::string(ui::kPageKeyHeader), w.Header(ui::kPageKeyHeader)}};
  }
};

// A refused request time reaches the page with both clocks (Unix seconds)
// when the mail server's answer was dated, else with its code alone.
TEST_F(UiErrorsTest, RefusedTimeCarriesBothClocksToThePage) {
  std::string token = ui::NewToken();
  ui::UI page(*client_, kHost, token);
  auto headers = SignIn(page, token);
  struct Case {
    std::string date;
    std::optional<int64_t> server;
  };
  for (const Case& c : std::vector<Case>{
           {"Sun, 01 Mar 2026 13:55:58 GMT", 1772373358},
           {"", std::nullopt},
       }) {
    server_.hook = [&](net::Request&, net::Response& r) {
      client_test::Fail(r, "clock");
      r.SetHeader("Date", c.date);
      return true;
    };
    net::Headers sent;
    for (const auto& [name, value] : headers) sent.emplace(name, value);
    net::Request q("GET", "/api/mail?state=new", sent, nullptr);
    net::Response w;
    int64_t before = client::UnixNow();
    page.ServeHTTP(q, w);
    int64_t after = client::UnixNow();
    EXPECT_EQ(w.status, 401) << c.date;
    if (!c.server) {
      EXPECT_EQ(w.body, "{\"error\":\"clock\"}\n");
      continue;
    }
    auto answer = util::json::ParseObject(w.body);
    ASSERT_TRUE(answer) << w.body;
    EXPECT_EQ(answer->size(), 3u) << w.body;
    const json::value* code = answer->if_contains("error");
    ASSERT_TRUE(code && code->is_string()) << w.body;
    EXPECT_EQ(code->get_string(), "clock");
    int64_t here = 0, server = 0;
    ASSERT_TRUE(util::json::ReadInt(*answer, "here", here)) << w.body;
    ASSERT_TRUE(util::json::ReadInt(*answer, "server", server)) << w.body;
    EXPECT_EQ(server, *c.server);
    EXPECT_GE(here, before);
    EXPECT_LE(here, after);
  }
}

}  // namespace
