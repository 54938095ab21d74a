/*
 * Serves the built-in page files. Pages::Load turns a file list into a map of static files by
 * name, records the static version, and parses each top-level template under templates/ against
 * the known text keys and static names. ServeStatic answers /static/ requests and marks a response
 * immutable when the request's v parameter equals that version. Render fills a named template with
 * the texts for the request's language. The free functions share one Pages, built lazily by
 * LoadBuiltin and kept for the life of the process; Start builds it early so a load failure comes
 * back as a Status rather than through Builtin's exit.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/log.h"
#include "util/openssl.h"
#include "util/text.h"
#include "web/web.h"

namespace web {
namespace {

// Prefix of static files in the tree; it is stripped from paths to form the names served under
// /static/ and checked by templates.
constexpr std::string_view kStaticDir = "static/";
// Prefix of template files; only names directly beneath it that end in .html are parsed.
constexpr std::string_view kTemplateDir = "templates/";
// 31536000 seconds is 365 days. This policy is used only when the request's v names the current
// version, so the URL changes whenever that version does.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The first value of query parameter `name`, decoded ("+" is a space);
// nullopt when absent or malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // Walks the pairs split on '&'. For "a=1&v=ab+c" and name "v", the first pair decodes to key "a"
  // and is skipped, and the second yields "ab c".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair has no '&' after it, so the rest becomes empty and the loop ends after that
    // pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    // A pair without '=', such as "v", gives an empty value rather than being skipped.
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to a literal
    // plus.
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto k = net::PercentDecode(key);
    // A key that fails to decode is passed over, and the search continues with the next pair.
    if (!k || *k != name) continue;
    // Only the first matching key counts: if its value fails to decode, the result is nullopt even
    // when a later pair has a good value.
    return net::PercentDecode(value);
  }
  // Reached when no pair matched, including when the query is empty.
  return std::nullopt;
}

// The type is chosen by suffix, case-sensitively: "app.JS", or a file with no known suffix, is
// sent as application/octet-stream, and the nosniff header keeps browsers from reinterpreting it.
std::string_view ContentType(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::string StaticVersion(std::span<const File> files) {
  // Pointers rather than copies, so sorting moves no file data.
  std::vector<const File*> sorted;
  for (const File& f : files) {
    // Templates and any file outside static/ are left out, so editing a template does not change
    // the version.
    if (f.path.starts_with(kStaticDir)) sorted.push_back(&f);
  }
  // Paths compare bytewise as string_views, which gives the lexical order the hash depends on; any
  // order of `files` ends in the same sequence.
  std::sort(sorted.begin(), sorted.end(),
            [](const File* a, const File* b) { return a->path < b->path; });
  // SHA-256 of the default provider does not fail short of memory running out.
  auto fail = [] {
    std::fputs("ulvane: static version: SHA-256 failed\n", stderr);
    std::abort();
  };
  // The context is freed by UniquePtr when the function returns.
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  // EVP_DigestFinal_ex stores the digest length here, which is 32 for SHA-256.
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail();
  for (const File* f : sorted) {
    // Path and bytes are fed with no separator, either between them or between files.
    if (EVP_DigestUpdate(ctx.get(), f->path.data(), f->path.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), f->data.data(), f->data.size()) != 1)
      fail();
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) fail();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, so the loop stops after six bytes, at 12 digits. A first byte 0xa7
  // becomes "a7", high nibble first.
  for (unsigned int i = 0; i < size && out.size() < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Headers shared by every page and static response: content only from the site's own origin, no
// referrer, no sniffing, no indexing, and no caching unless a caller overrides Cache-Control
// afterwards.
void Headers(net::Response& w) {
  w.SetHeader("Content-Security-Policy",
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  w.SetHeader("Referrer-Policy", "no-referrer");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("X-Robots-Tag", "noindex");
  w.SetHeader("Cache-Control", "no-store");
}

// Picks the first "ru" or "en" tag in list order and ignores q weights. For "de, ru-RU;q=0.8,
// en;q=0.9" the tags read are "de" and then "ru-ru", so "ru" wins. An absent or empty header, or
// one naming neither language, gives "en".
std::string Lang(const net::Request& r) {
  std::string header = r.Header("Accept-Language");
  std::string_view rest = header;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Drops parameters such as ";q=0.8" before the tag is trimmed and lower-cased.
    item = item.substr(0, item.find(';'));
    std::string tag = util::ToLowerAscii(util::TrimSpace(item));
    if (tag == "ru" || tag.starts_with("ru-")) return "ru";
    if (tag == "en" || tag.starts_with("en-")) return "en";
    // This is the last item. Without the break, substr(npos + 1) would leave rest unchanged and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return "en";
}

util::Result<std::unique_ptr<Pages>> Pages::Load(std::span<const File> files) {
  std::unique_ptr<Pages> pages(new Pages());
  pages->version_ = StaticVersion(files);
  for (const File& f : files) {
    if (f.path.starts_with(kStaticDir)) {
      // The "static/" prefix is stripped, so "static/common.js" is stored as "common.js", the form
      // used by both ServeStatic lookups and the templates' static_file rule. The value is a view
      // of the file's bytes, which must outlive this Pages.
      pages->static_files_.emplace(std::string(f.path.substr(kStaticDir.size())), f.data);
    }
  }
  // The rules close over this Pages, so static_files_ must be complete before the template loop
  // below runs. Text keys are checked against the merged text tables.
  TemplateRules rules{
      .text_key = [](std::string_view key) { return IsTextKey(key); },
      .static_file =
          [p = pages.get()](std::string_view name) { return p->static_files_.contains(name); },
  };
  for (const File& f : files) {
    if (!f.path.starts_with(kTemplateDir) || !f.path.ends_with(".html")) continue;
    std::string_view name = f.path.substr(kTemplateDir.size());
    // Skips nested paths such as "templates/parts/x.html".
    if (name.find('/') != std::string_view::npos) continue;  // only templates/*.html
    auto t = Template::Parse(name, f.data, rules);
    // One bad template fails the whole load, so no Pages is ever returned with some of its
    // templates missing.
    if (!t) return util::Fail(t.error());
    // Templates are keyed by file name without the directory, e.g. "ui.html", which is the name
    // Render and PageTexts receive.
    pages->templates_.emplace(std::string(name), std::move(*t));
  }
  return pages;
}

net::Handler Pages::Static() const {
  // The handler captures this, so the Pages must outlive every request the handler serves; the
  // Pages behind Builtin is never destroyed.
  return [this](net::Request& r, net::Response& w) { ServeStatic(r, w); };
}

void Pages::ServeStatic(const net::Request& r, net::Response& w) const {
  Headers(w);
  // The common headers are set first. A request carrying the current version then gets the
  // immutable policy, while an old or missing v keeps no-store.
  if (QueryValue(r.RawQuery(), "v") == version_) w.SetHeader("Cache-Control", kImmutable);
  std::string_view path = r.Path();
  constexpr std::string_view kPrefix = "/static/";
  std::optional<std::string> name;
  // A path outside /static/, or a name that fails to decode, leaves name empty and ends in 404.
  // "/static/common.js" looks up "common.js".
  if (path.starts_with(kPrefix)) name = net::PercentDecode(path.substr(kPrefix.size()));
  auto it = name ? static_files_.find(*name) : static_files_.end();
  if (it == static_files_.end()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.status = 200;
  // The type is taken from the decoded name that matched.
  w.SetHeader("Content-Type", ContentType(it->first));
  w.body = std::string(it->second);
}

void Pages::Render(net::Response& w, const net::Request& r, std::string_view name) const {
  std::string lang = Lang(r);
  Headers(w);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Starts as a failure so that an unknown template name and a failed Execute take the same
  // logging and 500 path below.
  util::Result<std::string> page =
      util::Fail("template " + std::string(name) + ": no such template");
  if (auto it = templates_.find(name); it != templates_.end()) {
    // The texts are built for each request in the request's language, with the page's own group on
    // top.
    TextMap texts = PageTexts(lang, name);
    page = it->second.Execute({.lang = lang, .texts = &texts, .version = version_});
  }
  if (!page) {
    // The error detail goes only to the log; the client sees a generic 500.
    util::LogLine("render: " + page.error().Message());
    w.Error(500, "internal");
    return;
  }
  w.status = 200;
  w.body = std::move(*page);
}

namespace {

util::Result<const Pages*> LoadBuiltin() {
  // Built once and never destroyed: request threads may use it until the
  // process ends.
  static const util::Result<const Pages*> kPages = []() -> util::Result<const Pages*> {
    auto p = Pages::Load(BuiltinFiles());
    if (!p) return util::Fail(p.error().Wrap("page files"));
    return p->release();
  }();
  // Static initialization runs the lambda once, even with concurrent callers. A failed load is
  // kept as well, so every later call returns the same error without retrying.
  return kPages;
}

}  // namespace

// Builds the texts and pages up front, so a broken template is reported as a Status at startup
// instead of through Builtin's exit on the first request.
util::Status Start() {
  // Texts builds the merged tables on first use; calling it here does that work at startup.
  Texts("en");
  auto pages = LoadBuiltin();
  if (!pages) return util::Fail(pages.error());
  return util::Ok();
}

// Exits the process with the load error if the pages could not be built. Otherwise the returned
// reference stays valid until the process ends.
const Pages& Builtin() {
  auto pages = LoadBuiltin();
  if (!pages) {
    std::fprintf(stderr, "ulvane: %s\n", pages.error().Message().c_str());
    std::exit(1);
  }
  return **pages;
}

// Each call returns a new handler bound to the same process-wide Pages.
net::Handler Static() { return Builtin().Static(); }

void Render(net::Response& w, const net::Request& r, std::string_view name) {
  Builtin().Render(w, r, name);
}

const std::string& Version() { return Builtin().Version(); }

}  // namespace web
