// The server side shared by the two browser pages (the local mail page and
// the server's admin page): the page files carried in the executable, the
// static version that makes browsers fetch new files after an upgrade, the
// security headers, the static file handler, the page language, the text
// tables of both languages and page rendering.
//
// Everything here is computed once at start (Start) and only read afterwards,
// so any number of requests use it at once without locking.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/error.h"
#include "web/files.h"
#include "web/template.h"

namespace web {

// Sets the five security headers, each replacing any earlier value: the
// content policy (no inline script or style, nothing from another origin),
// no referrer, nosniff, noindex and "Cache-Control: no-store".
void Headers(net::Response& w);

// The page language of a request from its Accept-Language header: the first
// item that is "ru" or "ru-…" gives "ru", "en" or "en-…" gives "en" (items
// are trimmed, cut at ";" and lower-cased; weights are ignored); otherwise
// "en".
std::string Lang(const net::Request& r);

// A new map: the English table with the table of `lang` written over it. A
// language without a table gives the English table.
TextMap Texts(std::string_view lang);

// Texts(lang) as the page of template `name` receives it: the admin page and
// the local page each get their own text of the keys they both use
// differently (del_text).
TextMap PageTexts(std::string_view lang, std::string_view name);

// Every key of the text tables (both tables have the same keys).
bool IsTextKey(std::string_view key);

// A page set: a file tree with its static version and its parsed templates
// (every "templates/*.html").
class Pages {
 public:
  // Fails when a template does not parse.
  static util::Result<std::unique_ptr<Pages>> Load(std::span<const File> files);

  // The static version of the tree.
  const std::string& Version() const { return version_; }

  // The handler for "GET /static/": security headers; a year of caching when
  // the query's `v` is the static version, else no-store; the file named by
  // the rest of the path with the content type of its extension, or 404. The
  // handler refers to this object, which must outlive it.
  net::Handler Static() const;
  void ServeStatic(const net::Request& r, net::Response& w) const;

  // Writes the page of template `name` ("ui.html") for request r: the
  // security headers, "text/html; charset=utf-8" and the template executed
  // with the page language, its texts and the static version. A template
  // that is missing or fails gives 500 with the plain text "internal".
  void Render(net::Response& w, const net::Request& r, std::string_view name) const;

 private:
  Pages() = default;

  std::map<std::string, std::string_view, std::less<>> static_files_;  // "common.js" → bytes
  std::map<std::string, Template, std::less<>> templates_;             // "ui.html" → template
  std::string version_;
};

// Loads the page files carried in the executable. Call once at start, before
// serving; an error (a carried template that does not parse) must stop the
// program.
util::Status Start();

// The carried page set (Start must have succeeded; otherwise the program is
// stopped here with the error).
const Pages& Builtin();

// The carried page set's static handler, rendering and static version.
net::Handler Static();
void Render(net::Response& w, const net::Request& r, std::string_view name);
const std::string& Version();

}  // namespace web
