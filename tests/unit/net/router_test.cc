/*
 * Tests net::Router's matching of "METHOD /path" patterns, including {name} wildcards,
 * trailing-slash subtrees and {$} exact ends. It also covers the 404 and 405 replies, the
 * NeverBlocks check, cookie reading, Set-Cookie formatting and the cross-origin check from
 * net/http. Requests are built without a body. Each route from MakeRouter writes its own pattern
 * and captured path values into the body, so the body shows which route won.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

namespace {

using net::Request;
using net::Response;

// Builds a request with no body, passing nullptr as the last argument.
Request MakeRequest(std::string method, std::string target, net::Headers headers = {}) {
  return Request(std::move(method), std::move(target), std::move(headers), nullptr);
}

// Each route answers with its own pattern and its path values.
net::Router MakeRouter() {
  net::Router router;
  for (const char* pattern :
       {"GET /api/letters", "POST /api/letters", "GET /api/letters/{id}",
        "DELETE /api/letters/{id}", "GET /api/letters/new", "GET /api/key/{address}",
        "GET /static/", "/admin/", "GET /", "PATCH /admin/api/boxes/{addr}", "GET /a/{x}/c"}) {
    // The pattern is copied into the handler because the loop's char pointer changes. The handler
    // appends " name=value" for each non-empty path value, in the fixed order id, address, addr,
    // x. Example: GET /api/letters/17 gives "GET /api/letters/{id} id=17".
    router.Handle(pattern, [p = std::string(pattern)](Request& q, Response& r) {
      r.body = p;
      for (const char* name : {"id", "address", "addr", "x"})
        if (!q.PathValue(name).empty()) r.body += std::string(" ") + name + "=" + q.PathValue(name);
    });
  }
  return router;
}

// Shown by the cases: the literal "new" beats {id}, and the query string is ignored for matching.
// Percent escapes are decoded in values (%40 to @, %2F to / without splitting the segment). HEAD
// is served by the GET route, and a pattern without a method takes PUT. "/static" without a
// trailing slash falls to "GET /", not the /static/ subtree.
TEST(RouterTest, PicksTheMostSpecificRoute) {
  net::Router router = MakeRouter();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/letters", 200, "GET /api/letters"},
      {"GET", "/api/letters?after=3&limit=5", 200, "GET /api/letters"},
      {"POST", "/api/letters", 200, "POST /api/letters"},
      {"GET", "/api/letters/17", 200, "GET /api/letters/{id} id=17"},
      {"DELETE", "/api/letters/17", 200, "DELETE /api/letters/{id} id=17"},
      {"GET", "/api/letters/new", 200, "GET /api/letters/new"},
      {"GET", "/api/key/bob%40example.org", 200, "GET /api/key/{address} address=bob@example.org"},
      {"HEAD", "/api/letters/5", 200, "GET /api/letters/{id} id=5"},
      {"GET", "/static/ulvane.css", 200, "GET /static/"},
      {"GET", "/static/", 200, "GET /static/"},
      {"GET", "/static", 200, "GET /"},  // the root subtree takes it
      {"PUT", "/admin/anything", 200, "/admin/"},
      {"PATCH", "/admin/api/boxes/a%2Fb", 200, "PATCH /admin/api/boxes/{addr} addr=a/b"},
      {"GET", "/a/b/c", 200, "GET /a/{x}/c x=b"},
      {"GET", "/nothing/here", 200, "GET /"},
  };
  for (const Case& c : cases) {
    Request q = MakeRequest(c.method, c.target);
    Response r;
    router.Serve(q, r);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// A path that no route matches gets 404. A path matched only under other methods gets 405, with
// Allow listing those methods sorted and HEAD added next to GET. Both replies are plain text with
// nosniff.
TEST(RouterTest, AnswersNotFoundAndMethodNotAllowed) {
  net::Router router;
  router.Handle("GET /api/letters/{id}", [](Request&, Response&) {});
  router.Handle("DELETE /api/letters/{id}", [](Request&, Response&) {});
  router.Handle("POST /login", [](Request&, Response&) {});
  router.Handle("GET /{$}", [](Request&, Response&) {});
  router.Handle("GET /docs/{$}", [](Request&, Response&) {});

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/missing", 404, "404 page not found\n", ""},
      {"GET", "/api/letters/", 404, "404 page not found\n", ""},  // {id} needs a segment
      {"GET", "/api/letters/1/2", 404, "404 page not found\n", ""},
      {"GET", "/bad%zzescape", 404, "404 page not found\n", ""},
      {"POST", "/api/letters/1", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET", "/login", 405, "Method Not Allowed\n", "POST"},
      // "/{$}" is the root alone, "/docs/{$}" that path alone.
      {"GET", "/other", 404, "404 page not found\n", ""},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/docs", 404, "404 page not found\n", ""},
      {"GET", "/docs/a", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Request q = MakeRequest(c.method, c.target);
    Response r;
    router.Serve(q, r);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// The route that would serve the request decides; 404 and 405 never block.
TEST(RouterTest, NeverBlocksFollowsTheBestRoute) {
  // Only the route that would serve the request decides. The literal /.well-known/ulvane beats
  // {name}, and GET /static/upload goes to the non-blocking subtree while POST goes to the
  // blocking route. Requests with no route or a wrong method report true.
  net::Router router;
  router.HandleNonBlocking("GET /.well-known/ulvane", [](Request&, Response&) {});
  router.Handle("GET /.well-known/{name}", [](Request&, Response&) {});
  router.HandleNonBlocking("GET /static/", [](Request&, Response&) {});
  router.Handle("POST /static/upload", [](Request&, Response&) {});
  struct Case {
    const char* method;
    const char* target;
    bool never_blocks;
  } cases[] = {
      {"GET", "/.well-known/ulvane", true},
      {"HEAD", "/.well-known/ulvane", true},
      {"GET", "/.well-known/other", false},
      {"GET", "/static/a.css", true},
      {"POST", "/static/upload", false},
      {"GET", "/static/upload", true},
      {"GET", "/missing", true},
      {"DELETE", "/.well-known/ulvane", true},
      {"POST", "/.well-known/other", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(router.NeverBlocks(MakeRequest(c.method, c.target)), c.never_blocks)
        << c.method << " " << c.target;
}

// A pattern that differs only in the wildcard's name counts as a repeat, and the process dies with
// a message containing "registered twice".
TEST(RouterDeathTest, RepeatedPatternAborts) {
  net::Router router;
  router.Handle("GET /a/{x}", [](Request&, Response&) {});
  EXPECT_DEATH(router.Handle("GET /a/{y}", [](Request&, Response&) {}), "registered twice");
}

// The first of two duplicate cookies wins. Cookies from several headers, in any letter case, are
// all searched, and quotes around a value are stripped. Names must match whole, so "sid-20" is not
// found, and a request with no Cookie header gives nullopt.
TEST(HttpTest, CookiesAreReadByName) {
  Request q = MakeRequest(
      "GET", "/", {{"Cookie", "a=1; sid-2000=abc; sid-2000=second"}, {"cookie", "quoted=\"x y\""}});
  EXPECT_EQ(q.Cookie("sid-2000"), "abc");
  EXPECT_EQ(q.Cookie("a"), "1");
  EXPECT_EQ(q.Cookie("quoted"), "x y");
  EXPECT_EQ(q.Cookie("sid-20"), std::nullopt);
  EXPECT_EQ(MakeRequest("GET", "/").Cookie("a"), std::nullopt);
}

// Attributes come in the order Path, Max-Age, HttpOnly, Secure, SameSite. An explicit max_age of 0
// is still written as Max-Age=0, while the second cookie leaves max_age unset and gets no Max-Age.
// Secure appears only when set.
TEST(HttpTest, SetCookieCarriesItsAttributes) {
  net::Cookie session{.name = "__Host-sid",
                      .value = "abc",
                      .path = "/",
                      .max_age = 3600,
                      .secure = true,
                      .http_only = true,
                      .same_site = net::SameSite::kStrict};
  EXPECT_EQ(net::FormatSetCookie(session),
            "__Host-sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
  session.value = "";
  session.max_age = 0;
  EXPECT_EQ(net::FormatSetCookie(session),
            "__Host-sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  net::Cookie local{.name = "sid-2000",
                    .value = "v",
                    .path = "/",
                    .http_only = true,
                    .same_site = net::SameSite::kStrict};
  EXPECT_EQ(net::FormatSetCookie(local), "sid-2000=v; Path=/; HttpOnly; SameSite=Strict");
}

// GET, HEAD and OPTIONS pass whatever the headers. For other methods, Sec-Fetch-Site "same-origin"
// or "none" passes, and "same-site" or "cross-site" refuses even when Origin matches Host. Without
// Sec-Fetch-Site, a request with no Origin passes. An Origin matching the Host's name and port
// passes; another port, another name for the same address, or "null" refuses.
TEST(HttpTest, CrossOriginCheck) {
  struct Case {
    const char* method;
    net::Headers headers;
    bool allowed;
  } cases[] = {
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"HEAD", {{"Origin", "https://evil.example"}}, true},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"POST",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Origin", "http://127.0.0.1:2000"},
        {"Host", "127.0.0.1:2000"}},
       false},
      {"POST", {{"Host", "127.0.0.1:2000"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:2000"}, {"Host", "127.0.0.1:2000"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:2001"}, {"Host", "127.0.0.1:2000"}}, false},
      {"POST", {{"Origin", "http://localhost:2000"}, {"Host", "127.0.0.1:2000"}}, false},
      {"DELETE", {{"Origin", "null"}, {"Host", "127.0.0.1:2000"}}, false},
      {"PATCH", {{"Origin", "https://mail.example.org"}, {"Host", "mail.example.org"}}, true},
  };
  for (const Case& c : cases) {
    Request q = MakeRequest(c.method, "/", c.headers);
    // The failure message shows only the first header's value, or nothing when there are no
    // headers.
    EXPECT_EQ(net::CrossOriginAllowed(q), c.allowed)
        << c.method << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

}  // namespace
