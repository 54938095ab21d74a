// The page set: static version, static files with their cache rule and
// security headers, text tables, and rendering.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/encoding.h"
#include "web/web.h"

namespace {

using web::File;

// Builds a GET request with the given target and headers; its body reader returns an empty string
// whatever size is asked for.
net::Request Get(std::string target, net::Headers headers = {}) {
  return net::Request("GET", std::move(target), std::move(headers),
                      [](size_t) -> util::Result<std::string> { return std::string(); });
}

// These are the headers web::Headers is expected to set on a response, with their exact values;
// ExpectSecurityHeaders requires each one exactly once.
const std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
     "'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Robots-Tag", "noindex"},
};

// Checks that each security header appears once with its exact value, and that Cache-Control
// appears once and equals cache. A value left over from before would show up as a count of two.
void ExpectSecurityHeaders(const net::Response& w, const std::string& cache) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(w.headers.count(name), 1u) << name;
    EXPECT_EQ(w.Header(name), value) << name;
  }
  EXPECT_EQ(w.headers.count("Cache-Control"), 1u);
  EXPECT_EQ(w.Header("Cache-Control"), cache);
}

// A small tree of its own.
struct Tree {
  // The paths are out of order and include a template, so the tests can see that StaticVersion
  // orders the files by path and leaves out the files outside static/. paths[i] pairs with
  // data[i].
  std::vector<std::string> paths{"static/b/c.css", "templates/t.html", "static/a.js"};
  std::vector<std::string> data{"body{}", "<p>{{T.close}}</p>", "alert(1)\n"};
  std::vector<File> Files() const {
    std::vector<File> files;
    for (size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], data[i]});
    return files;
  }
};

TEST(StaticVersion, IsTheDigestOfPathsAndBytesInPathOrder) {
  Tree tree;
  // sha256("static/a.js" "alert(1)\n" "static/b/c.css" "body{}"), computed elsewhere.
  EXPECT_EQ(web::StaticVersion(tree.Files()), "e3800ecc474a");
  // Reversing the list leaves the digest unchanged, so StaticVersion sorts the files itself and
  // does not depend on the caller's order.
  std::vector<File> reversed = tree.Files();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(web::StaticVersion(reversed), "e3800ecc474a");
  EXPECT_EQ(web::StaticVersion({}), "e3b0c44298fc");  // the digest of nothing
}

TEST(StaticVersion, ChangesWithAnyByteOrNameOfAStaticFile) {
  Tree tree;
  const std::string base = web::StaticVersion(tree.Files());
  for (size_t f : {0, 2}) {  // the two static files
    for (size_t at = 0; at < tree.data[f].size(); ++at) {
      Tree changed = tree;
      // XOR with 1 flips a single bit, the smallest change a byte can take.
      changed.data[f][at] ^= 1;
      EXPECT_NE(web::StaticVersion(changed.Files()), base) << tree.paths[f] << " byte " << at;
    }
  }
  Tree renamed = tree;
  renamed.paths[2] = "static/a2.js";
  EXPECT_NE(web::StaticVersion(renamed.Files()), base);
  // The same bytes moved from the end of one file to the start of the next.
  Tree moved = tree;
  // The path sits between the two files' bytes in the digested text, so moving the newline across
  // it changes that text: "alert(1)" "static/b/c.css" "\nbody{}" differs from the original.
  moved.data[2] = "alert(1)";
  moved.data[0] = "\nbody{}";
  EXPECT_NE(web::StaticVersion(moved.Files()), base);
  // Templates are not part of it.
  Tree template_changed = tree;
  template_changed.data[1] = "<p>other</p>";
  // Only static/ entries are hashed, so editing a template keeps the version and with it the
  // immutable cache URLs of the static files.
  EXPECT_EQ(web::StaticVersion(template_changed.Files()), base);
}

// The carried files are the bytes of src/web, and the carried version is the
// digest of those bytes.
TEST(StaticVersion, BuiltinMatchesTheSourceFiles) {
  namespace fs = std::filesystem;
  // ULVANE_SOURCE_DIR comes from the build. The walk collects every regular file under
  // src/web/static, relative to src/web, so each path starts with "static/" like the BuiltinFiles
  // entries.
  fs::path root = fs::path(ULVANE_SOURCE_DIR) / "src" / "web";
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root / "static")) {
    if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), root).string());
  }
  // Sorting gives the path order StaticVersion hashes in, so the digest computed here is over the
  // same text.
  std::sort(paths.begin(), paths.end());
  // Requiring at least three files keeps an empty or cut-short walk from passing with a trivial
  // digest.
  ASSERT_GE(paths.size(), 3u);
  std::string fed;
  for (const std::string& p : paths) {
    std::ifstream in(root / p, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Each path is followed directly by its bytes, with no separator, as in the sha256 input
    // written out in the first StaticVersion test.
    fed += p + bytes.str();
    auto carried = std::find_if(web::BuiltinFiles().begin(), web::BuiltinFiles().end(),
                                [&](const File& f) { return f.path == p; });
    ASSERT_NE(carried, web::BuiltinFiles().end()) << p;
    EXPECT_TRUE(carried->data == bytes.str()) << p;
  }
  unsigned char digest[32];
  // EVP_Digest returns 1 on success and writes the 32 bytes of the SHA-256.
  ASSERT_EQ(EVP_Digest(fed.data(), fed.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
  ASSERT_TRUE(web::Start());
  // The version is the first 12 lowercase hex characters of that digest, so 6 of its 32 bytes.
  EXPECT_EQ(web::Version(), util::HexEncode(util::ByteView(digest, 32)).substr(0, 12));
  EXPECT_EQ(web::Version().size(), 12u);
}

TEST(Headers, ReplaceEarlierValues) {
  net::Response w;
  w.AddHeader("Cache-Control", "public");
  w.AddHeader("Cache-Control", "max-age=60");
  w.AddHeader("X-Robots-Tag", "all");
  // Headers replaces values rather than adding to them: both earlier Cache-Control values and the
  // custom X-Robots-Tag are overwritten, which leaves one of each, with Cache-Control set to
  // no-store.
  web::Headers(w);
  ExpectSecurityHeaders(w, "no-store");
}

// The immutable year-long cache rule needs a v parameter equal to the current version. A v that is
// one character short, one character long, empty, all zeros or absent gives no-store. Other
// parameters before it are ignored, and a second v after a matching one does not undo it.
TEST(Static, CacheRuleContentTypesAndHeaders) {
  ASSERT_TRUE(web::Start());
  const std::string v = web::Version();
  struct Case {
    std::string target;
    int status;
    std::string cache;
    std::string type;
  } cases[] = {
      {"/static/ulvane.css?v=" + v, 200, "public, max-age=31536000, immutable",
       "text/css; charset=utf-8"},
      {"/static/ulvane.css", 200, "no-store", "text/css; charset=utf-8"},
      {"/static/ulvane.css?v=000000000000", 200, "no-store", "text/css; charset=utf-8"},
      {"/static/ulvane.css?v=" + v.substr(0, 11), 200, "no-store", "text/css; charset=utf-8"},
      {"/static/ulvane.css?v=" + v + "x", 200, "no-store", "text/css; charset=utf-8"},
      {"/static/ulvane.css?v=", 200, "no-store", "text/css; charset=utf-8"},
      {"/static/ulvane.css?x=1&v=" + v, 200, "public, max-age=31536000, immutable",
       "text/css; charset=utf-8"},
      {"/static/ulvane.css?v=" + v + "&v=other", 200, "public, max-age=31536000, immutable",
       "text/css; charset=utf-8"},
      {"/static/common.js?v=" + v, 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/static/icons.svg", 200, "no-store", "image/svg+xml"},
      {"/static/%63ommon.js", 200, "no-store", "text/javascript; charset=utf-8"},
      {"/static/missing.js?v=" + v, 404, "public, max-age=31536000, immutable",
       "text/plain; charset=utf-8"},
      {"/static/", 404, "no-store", "text/plain; charset=utf-8"},
      {"/static/../web.h", 404, "no-store", "text/plain; charset=utf-8"},
      {"/static/static/common.js", 404, "no-store", "text/plain; charset=utf-8"},
      {"/static/%zz", 404, "no-store", "text/plain; charset=utf-8"},
  };
  // The path is percent-decoded before lookup, so %63ommon.js finds common.js. "..", a nested
  // static/, a bare directory or a bad escape give a 404, and a missing file requested with the
  // right v still gets the immutable rule.
  net::Handler handler = web::Static();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    net::Request r = Get(c.target);
    net::Response w;
    handler(r, w);
    EXPECT_EQ(w.status, c.status);
    ExpectSecurityHeaders(w, c.cache);
    EXPECT_EQ(w.Header("Content-Type"), c.type);
    // Every 200 carries a body; 404 bodies are not checked.
    if (c.status == 200) {
      EXPECT_FALSE(w.body.empty());
    }
  }
}

// Each carried static file is served byte for byte at its own path, with no v parameter.
TEST(Static, ServesTheCarriedBytes) {
  ASSERT_TRUE(web::Start());
  for (const File& f : web::BuiltinFiles()) {
    // Only static/ entries are requested here; the carried templates are skipped.
    if (!f.path.starts_with("static/")) continue;
    net::Request r = Get("/" + std::string(f.path));
    net::Response w;
    web::Static()(r, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body == f.data) << f.path;
  }
}

TEST(Texts, BothTablesHaveTheSameKeys) {
  web::TextMap en = web::Texts("en"), ru = web::Texts("ru");
  ASSERT_EQ(en.size(), ru.size());
  // At least 227 keys, so a table that lost entries fails even if both tables lost the same ones.
  EXPECT_GE(en.size(), 227u);
  // The two maps are walked side by side, so each position must hold the same key in both; with
  // equal sizes this makes the key sets equal.
  for (auto a = en.begin(), b = ru.begin(); a != en.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_FALSE(a->second.empty()) << a->first;
    EXPECT_FALSE(b->second.empty()) << b->first;
    // A key must be non-empty and made only of a-z, digits and underscore.
    bool snake = !a->first.empty() && std::all_of(a->first.begin(), a->first.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    EXPECT_TRUE(snake) << a->first;
  }
  // No English text was left standing in the Russian table: only
  // attention_item ("{address} ({pct}%)") reads the same in both.
  size_t same = 0;
  // Each matching pair adds one to same through the conversion of bool to size_t.
  for (const auto& [key, text] : en) same += ru.at(key) == text;
  EXPECT_EQ(same, 1u);
}

TEST(Texts, LanguagesAndFreshCopies) {
  web::TextMap en = web::Texts("en");
  EXPECT_EQ(en.at("close"), "Close");
  EXPECT_EQ(en.at("units"), "B,KB,MB,GB,TB");
  EXPECT_EQ(en.at("sel_count"), "Selected: {n}");
  EXPECT_EQ(en.at("ue_no_session"), "The session has ended. Run `ulvane ui` again.");
  EXPECT_EQ(en.at("err_bad_address"),
            "The address is not valid: latin letters, digits, \".\", \"_\", \"-\" and one \"@\".");
  EXPECT_EQ(en.at("empty_search_q"), "No letters match “{q}”.");
  web::TextMap ru = web::Texts("ru");
  EXPECT_EQ(ru.at("units"), "Б,КБ,МБ,ГБ,ТБ");
  EXPECT_EQ(ru.at("ue_network"),
            "Нет связи с ulvane ui. Запустите `ulvane ui` снова — черновик сохранится, пока "
            "страница открыта.");
  EXPECT_EQ(ru.at("search_in"), "Поиск в «{name}»");
  // An unknown language and an empty one both fall back to the English table.
  EXPECT_EQ(web::Texts("de"), en);
  EXPECT_EQ(web::Texts(""), en);
  // Each call is a fresh map the caller may change.
  en["close"] = "changed";
  EXPECT_EQ(web::Texts("en").at("close"), "Close");
}

// PageTexts picks del_text by page name, so admin.html and ui.html each get their own wording in
// both languages.
TEST(Texts, EachPageHasItsOwnDelText) {
  const char* admin_en = "All its letters and notes will be lost for good:";
  const char* admin_ru = "Все его письма и заметки пропадут насовсем:";
  const char* local_en = "They will be deleted from the server for good.";
  const char* local_ru = "Они будут удалены с сервера насовсем.";
  EXPECT_EQ(web::PageTexts("en", "admin.html").at("del_text"), admin_en);
  EXPECT_EQ(web::PageTexts("ru", "admin.html").at("del_text"), admin_ru);
  EXPECT_EQ(web::PageTexts("en", "ui.html").at("del_text"), local_en);
  EXPECT_EQ(web::PageTexts("ru", "ui.html").at("del_text"), local_ru);
  // Apart from del_text both pages get the same whole table.
  web::TextMap admin = web::PageTexts("en", "admin.html"), local = web::PageTexts("en", "ui.html");
  admin.erase("del_text");
  local.erase("del_text");
  EXPECT_EQ(admin, local);
}

// Two templates named as the real pages, in one page set, rendered in one run.
class Rendered : public testing::Test {
 protected:
  // Builds a page set from the carried static files plus two copies of one test template named
  // like the real pages, so the output depends on this template and not on the real ones.
  void SetUp() override {
    for (const File& f : web::BuiltinFiles()) {
      if (f.path.starts_with("static/")) files_.push_back(f);
    }
    // The template uses {{Lang}}, {{V}}, the single key {{T.app_title}}, the whole table {{T}}
    // inside a JSON script element, and {{T.del_text}}, the text that differs by page.
    const char* page =
        "<!doctype html><html lang=\"{{Lang}}\"><head><title>{{T.app_title}}</title>"
        "<link rel=\"stylesheet\" href=\"/static/ulvane.css?v={{V}}\">"
        "<script type=\"application/json\" id=\"i18n\">{{T}}</script></head>"
        "<body><p id=\"del\">{{T.del_text}}</p></body></html>";
    files_.push_back({"templates/admin.html", page});
    files_.push_back({"templates/ui.html", page});
    // Load checks the templates against the static files, so the stylesheet link has to name a
    // file the set carries.
    auto pages = web::Pages::Load(files_);
    ASSERT_TRUE(pages) << pages.error().Message();
    pages_ = std::move(*pages);
  }

  net::Response Render(std::string_view name, const char* language) {
    net::Headers headers;
    if (language) headers.emplace("Accept-Language", language);
    net::Request r = Get("/", std::move(headers));
    net::Response w;
    // Cache-Control is set to public beforehand, so each test can see Render replace it with
    // no-store.
    w.SetHeader("Cache-Control", "public");
    pages_->Render(w, r, name);
    return w;
  }

  static boost::json::object Table(const std::string& html) {
    // 10 is the length of id="i18n">, so start lands on the first character of the JSON;
    // boost::json::parse throws on text that is not JSON, which fails the test.
    size_t start = html.find("id=\"i18n\">") + 10;
    size_t end = html.find("</script>", start);
    return boost::json::parse(html.substr(start, end - start)).as_object();
  }

  std::vector<File> files_;
  std::unique_ptr<web::Pages> pages_;
};

TEST_F(Rendered, PagesInBothLanguages) {
  // The first known language in the header decides. en-GB gives English despite the ru entry, and
  // no header gives English. de comes first but is unknown, so ru-RU decides despite its low
  // weight.
  net::Response admin_en = Render("admin.html", "en-GB,ru;q=0.9");
  net::Response admin_ru = Render("admin.html", "ru");
  net::Response local_en = Render("ui.html", nullptr);
  net::Response local_ru = Render("ui.html", "de;q=1, ru-RU;q=0.2");
  for (const net::Response* w : {&admin_en, &admin_ru, &local_en, &local_ru}) {
    EXPECT_EQ(w->status, 200);
    ExpectSecurityHeaders(*w, "no-store");
    EXPECT_EQ(w->Header("Content-Type"), "text/html; charset=utf-8");
    // Every page links the stylesheet with this page set's own version.
    EXPECT_NE(w->body.find("href=\"/static/ulvane.css?v=" + pages_->Version() + "\""),
              std::string::npos);
  }
  EXPECT_NE(admin_en.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(admin_ru.body.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(admin_ru.body.find("<title>Админка ulvane</title>"), std::string::npos);
  EXPECT_NE(local_ru.body.find("<html lang=\"ru\">"), std::string::npos);

  // The same keys in every page's i18n element, in both languages.
  auto keys = [](const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  };
  boost::json::object t_admin_en = Table(admin_en.body), t_admin_ru = Table(admin_ru.body);
  boost::json::object t_local_en = Table(local_en.body), t_local_ru = Table(local_ru.body);
  EXPECT_EQ(keys(t_admin_en), keys(t_admin_ru));
  EXPECT_EQ(keys(t_admin_en), keys(t_local_en));
  EXPECT_EQ(keys(t_admin_en), keys(t_local_ru));
  // The whole table is embedded, not just the keys the template names: its size equals that of the
  // English text table.
  EXPECT_EQ(t_admin_en.size(), web::Texts("en").size());

  // Each page its own del_text, in the element and in the table, in one run.
  EXPECT_NE(admin_en.body.find("<p id=\"del\">All its letters and notes will be lost for good:"),
            std::string::npos);
  EXPECT_EQ(t_admin_en.at("del_text").as_string(),
            "All its letters and notes will be lost for good:");
  EXPECT_EQ(t_local_en.at("del_text").as_string(),
            "They will be deleted from the server for good.");
  EXPECT_EQ(t_admin_ru.at("del_text").as_string(), "Все его письма и заметки пропадут насовсем:");
  EXPECT_EQ(t_local_ru.at("del_text").as_string(), "Они будут удалены с сервера насовсем.");
  EXPECT_EQ(t_local_ru.at("close").as_string(), "Закрыть");
}

// A name with no template gives a plain-text 500 with the body "internal", still with the security
// headers and no-store.
TEST_F(Rendered, MissingTemplateIsInternal) {
  net::Response w = Render("nope.html", "en");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(w, "no-store");
}

TEST(Pages, TemplateThatDoesNotParseFailsTheLoad) {
  std::vector<File> files = {
      {"static/a.js", "x"},
      {"templates/good.html", "<p>{{T.close}}</p>"},
      {"templates/bad.html", "<p>\n<script>alert(1)</script>"},
  };
  auto pages = web::Pages::Load(files);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Message(),
            "template bad.html: line 2: inline script (only <script "
            "type=\"application/json\">{{T}}</script>)");
  // With bad.html removed the set loads, so the failure came from that template alone.
  files.pop_back();
  EXPECT_TRUE(web::Pages::Load(files));
}

TEST(Pages, StaticURLsMustNameAFileOfTheTree) {
  std::vector<File> files = {
      {"static/a.js", "x"},
      {"templates/p.html", "<script src=\"/static/b.js?v={{V}}\" defer></script>"},
  };
  auto pages = web::Pages::Load(files);
  ASSERT_FALSE(pages);
  // The template's script src names /static/b.js, but the set holds only a.js, so Load fails; the
  // message quotes the name without the static/ prefix.
  EXPECT_NE(pages.error().Message().find("\"b.js\" is not a static file"), std::string::npos);
}

// Start, run on the carried files, has to succeed.
TEST(Pages, CarriedTemplatesParse) { EXPECT_TRUE(web::Start()); }

}  // namespace
