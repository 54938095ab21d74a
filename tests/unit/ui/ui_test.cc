// The page server's sign-in window and the lifecycle of a run, with a clock
// and times the test chooses. The mail client is never reached.
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "keys/keys.h"
#include "net/client.h"
#include "support/must.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Must;
using Time = std::chrono::system_clock::time_point;

class UiTest : public testing::Test {
 protected:
  UiTest() {
    // Overwrites HOME with the test's own directory, so nothing under the real home directory is
    // touched.
    setenv("HOME", dir_.path().c_str(), 1);
    std::string key = dir_.Join("key");
    EXPECT_TRUE(keys::Save(key, Must(keys::Generate("alice@example.org"))));
    // The address points at a port where nothing is served; these tests never let the page reach
    // the mail client.
    client_.emplace(Must(client::Client::New("https://127.0.0.1:9", key, "")));
  }

  static net::Request LoginRequest(const std::string& host, const std::string& token) {
    std::string body = "{\"token\":\"" + token + "\"}";
    // The body callback ignores its size argument and always returns the whole JSON body.
    return net::Request("POST", "/login", {{"Host", host}, {"Content-Type", "application/json"}},
                        [body](size_t) -> util::Result<std::string> { return body; });
  }

  testing_support::TempDir dir_;
  std::optional<client::Client> client_;
};

// The token is good for 120 seconds from the start, once.
TEST_F(UiTest, SignInWindowAndOneUse) {
  struct Case {
    std::chrono::milliseconds after;
    int status;
  } cases[] = {{0ms, 200}, {119999ms, 200}, {120000ms, 401}, {121000ms, 401}};
  for (const Case& c : cases) {
    Time t0 = std::chrono::system_clock::now();
    Time now = t0;
    std::string token = ui::NewToken();
    // The clock lambda reads now by reference, so the page's start is t0, and moving now
    // afterwards moves the page's clock.
    ui::UI page(*client_, "127.0.0.1:5555", token, [&] { return now; });
    now = t0 + c.after;
    net::Request q = LoginRequest("127.0.0.1:5555", token);
    net::Response w;
    page.ServeHTTP(q, w);
    EXPECT_EQ(w.status, c.status) << c.after.count() << " ms: " << w.body;
    // Used becomes true only after a successful sign-in.
    EXPECT_EQ(page.Used(), c.status == 200);
    if (c.status == 200) {
      // The session cookie's name carries the port of the page's host.
      EXPECT_TRUE(w.Header("Set-Cookie").starts_with("sid-5555=")) << w.Header("Set-Cookie");
      net::Request again = LoginRequest("127.0.0.1:5555", token);
      net::Response refused;
      page.ServeHTTP(again, refused);
      // A second use of the same token, even inside the window, is refused.
      EXPECT_EQ(refused.body, "{\"error\":\"bad_token\"}\n");
    }
  }
}

// A request with the wrong Host is refused and is not activity.
TEST_F(UiTest, OnlyTheRightHostCountsAsActivity) {
  Time now = std::chrono::system_clock::now();
  ui::UI page(*client_, "127.0.0.1:5555", ui::NewToken(), [&] { return now; });
  // Ten minutes pass with no request, so the page has been idle that long.
  now += 10min;
  net::Request wrong("GET", "/", {{"Host", "localhost:5555"}}, nullptr);
  net::Response w;
  page.ServeHTTP(wrong, w);
  EXPECT_EQ(w.status, 403);
  // The refused request did not reset the idle time.
  EXPECT_EQ(page.Idle(), 10min);
  net::Request right("GET", "/static/nothing", {{"Host", "127.0.0.1:5555"}}, nullptr);
  page.ServeHTTP(right, w);
  // A right-host request counts as activity even for a static path that does not exist.
  EXPECT_EQ(page.Idle(), 0min);
}

struct Outcome {
  util::Status result;
  std::chrono::steady_clock::duration took;
};

// Serves with short times; sign_in says whether on_link signs in at once,
// and stop_after, if set, stops the run that long after the link.
Outcome ServeFor(client::Client& c, bool sign_in,
                 std::optional<std::chrono::milliseconds> stop_after, const ui::Timing& timing) {
  // Port 0 lets the system pick a free port, which on_link receives inside the link.
  auto listener = Must(ui::Listener::Listen(0));
  std::stop_source stop;
  std::thread stopper;
  auto start = std::chrono::steady_clock::now();
  auto on_link = [&](const std::string& link) {
    if (sign_in) {
      // The token follows '#' in the link, and the part before '#' with "login" appended is the
      // sign-in URL.
      std::string token = link.substr(link.find('#') + 1);
      net::HttpClient http(net::ClientOptions{.timeout = 10s});
      auto res = http.Do({.method = "POST",
                          .url = link.substr(0, link.find('#')) + "login",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = "{\"token\":\"" + token + "\"}"});
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : res.error().Message());
    }
    if (stop_after) {
      // The stopper thread refers to stop, so it is joined before ServeFor returns and stop goes
      // out of scope.
      stopper = std::thread([&stop, d = *stop_after] {
        std::this_thread::sleep_for(d);
        stop.request_stop();
      });
    }
  };
  // Serve blocks until the run ends: by stop, by an unused link expiring, or by idleness.
  util::Status result = ui::Serve(stop.get_token(), c, std::move(listener), on_link, timing);
  auto took = std::chrono::steady_clock::now() - start;
  if (stopper.joinable()) stopper.join();
  return {std::move(result), took};
}

TEST_F(UiTest, UnusedLinkEndsTheRun) {
  // Without sign-in, the run must end with kLinkExpired no sooner than link_life after it started.
  Outcome run = ServeFor(*client_, false, std::nullopt,
                         {.tick = 50ms, .link_life = 300ms, .idle_limit = 10min});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(), ui::kLinkExpired);
  EXPECT_GE(run.took, 300ms);
}

TEST_F(UiTest, SignedInRunOutlivesTheLinkAndEndsWhenIdle) {
  Outcome run = ServeFor(*client_, true, std::nullopt,
                         {.tick = 50ms, .link_life = 200ms, .idle_limit = 700ms});
  EXPECT_TRUE(run.result) << run.result.error().Message();
  EXPECT_GE(run.took, 700ms);
}

TEST_F(UiTest, StopEndsTheRunWithoutError) {
  Outcome run =
      ServeFor(*client_, false, 200ms, {.tick = 10s, .link_life = 10s, .idle_limit = 10min});
  EXPECT_TRUE(run.result) << run.result.error().Message();
  EXPECT_LT(run.took, 10s);
}

}  // namespace
