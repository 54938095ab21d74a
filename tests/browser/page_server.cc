// The test pages of the browser tests, served by our HTTP toolkit on
// 127.0.0.1: the carried static files with two test templates, rendered by
// the page set, and a few API answers for the page helpers' failure cases.
// Prints "port N" once listening; ends when standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"
#include "web/web.h"

namespace web {
// Supplies the test templates that main adds to the carried static files.
std::span<const File> TestPageFiles();
}

namespace {

// Answers with the given status and a JSON body followed by a newline.
void Json(net::Response& w, int status, std::string body) {
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(body) + "\n";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  // Only the carried "static/" files are kept, so the carried templates are left out and the test
  // templates are the only ones the page set parses.
  std::vector<web::File> files;
  for (const web::File& f : web::BuiltinFiles()) {
    if (f.path.starts_with("static/")) files.push_back(f);
  }
  for (const web::File& f : web::TestPageFiles()) files.push_back(f);
  auto pages = web::Pages::Load(files);
  if (!pages) {
    std::fprintf(stderr, "page_server: %s\n", pages.error().Message().c_str());
    return 1;
  }

  net::Router router;
  router.Handle("GET /static/", (*pages)->Static());
  router.Handle("GET /", [&](net::Request& r, net::Response& w) {
    // Only the root path renders the mail page; any other path reaching this handler gets 404.
    if (r.Path() != "/") return w.Error(404, "404 page not found");
    (*pages)->Render(w, r, "mail.html");
  });
  router.Handle("GET /admin",
                [&](net::Request& r, net::Response& w) { (*pages)->Render(w, r, "admin.html"); });
  // A template missing from the page set gives Render's 500 with the plain text "internal".
  router.Handle("GET /missing",
                [&](net::Request& r, net::Response& w) { (*pages)->Render(w, r, "missing.html"); });
  // What the page sent.
  router.Handle("/api/echo", [](net::Request& r, net::Response& w) {
    // Reads at most 1 MiB of body; if the read fails, "body" is reported empty and "has_body"
    // false.
    auto body = r.ReadBody(1 << 20);
    Json(w, 200,
         "{\"method\":" + Quote(r.Method()) +
             ",\"content_type\":" + Quote(r.Header("Content-Type")) +
             ",\"body\":" + Quote(body ? *body : "") + ",\"x_test\":" + Quote(r.Header("X-Test")) +
             ",\"cookie\":" + Quote(r.Header("Cookie")) +
             ",\"cache_control\":" + Quote(r.Header("Cache-Control")) +
             ",\"has_body\":" + (body && !body->empty() ? "true" : "false") + "}");
  });
  router.Handle("GET /api/conflict", [](net::Request&, net::Response& w) {
    Json(w, 409, "{\"error\":\"key_changed\",\"address\":\"bob@example.org\"}");
  });
  // An error answer that is HTML, not JSON.
  router.Handle("GET /api/gateway", [](net::Request&, net::Response& w) {
    w.status = 502;
    w.SetHeader("Content-Type", "text/html");
    w.body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
  });
  // An error answer with no body at all.
  router.Handle("GET /api/empty", [](net::Request&, net::Response& w) { w.status = 500; });
  router.Handle("GET /api/no-code", [](net::Request&, net::Response& w) {
    Json(w, 403, "{\"message\":\"no error member\"}");
  });
  // A JSON body that is an array, not an object with an error code.
  router.Handle("GET /api/list", [](net::Request&, net::Response& w) { Json(w, 400, "[1,2]"); });
  // A refused request time, dated by a clock far from the real one, or undated.
  router.Handle("GET /api/dated", [](net::Request&, net::Response& w) {
    // The fixed Date is set after Json, so this answer's Date is far from this machine's clock.
    Json(w, 401, "{\"error\":\"clock\"}");
    w.SetHeader("Date", "Sun, 01 Mar 2026 13:55:58 GMT");
  });
  router.Handle("GET /api/undated", [](net::Request&, net::Response& w) {
    Json(w, 401, "{\"error\":\"clock\"}");
    w.SetHeader("Date", "");
  });
  router.Handle("GET /api/created",
                [](net::Request&, net::Response& w) { Json(w, 201, "{\"id\":7}"); });

  net::ServerOptions options;
  options.handler = router.AsHandler();
  // The security headers go on every answer, including the API answers and 404s.
  options.response_headers = [](const net::Request&, net::Response& w) { web::Headers(w); };
  auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
  if (!server) {
    std::fprintf(stderr, "page_server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  // Input lines are ignored; only the end of standard input matters, which shuts the server down
  // with a two-second limit so that Serve returns.
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (void)(*server)->Shutdown(std::chrono::seconds(2));
  });
  // Detached because Serve blocks the main thread until the shutdown.
  stdin_watch.detach();
  auto served = (*server)->Serve();
  if (!served) {
    std::fprintf(stderr, "page_server: %s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}
