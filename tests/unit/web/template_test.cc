// Page templates: placeholders are allowed only where their escaping is
// sound, and no text, however hostile, can end the JSON element or leave an
// attribute.
#include "web/template.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

namespace {

// The rules the parser checks placeholder names against: text_key accepts only the three keys
// listed, compared exactly, so "Title" is refused, and static_file accepts only three file names
// for /static/ URLs.
const web::TemplateRules kRules{
    .text_key =
        [](std::string_view key) {
          // The transparent std::less<> lets contains() take the string_view directly, without
          // building a std::string for each lookup.
          static const std::set<std::string, std::less<>> keys = {"title", "evil", "label"};
          return keys.contains(key);
        },
    .static_file =
        [](std::string_view name) {
          return name == "ulvane.css" || name == "common.js" || name == "icons.svg";
        },
};

// Every template is named "t.html", so each error message below starts with "template t.html: ".
util::Result<web::Template> Parse(std::string_view text) {
  return web::Template::Parse("t.html", text, kRules);
}

// The good cases show that blanks inside the braces are allowed and that attribute values may use
// either quote. {{T}} is accepted as the whole body of a JSON script, even with whitespace around
// it, and {{V}} only after "?v=" in a known static URL. A bare "}}" or "<" in plain text is not
// taken for a placeholder.
TEST(Template, AcceptsThePlacesItEscapes) {
  const char* good[] = {
      "<p>{{T.title}}</p>",
      "<p>{{ T.title }}</p>",
      "<html lang=\"{{Lang}}\"><title>{{T.title}} · x</title></html>",
      "<input placeholder='{{T.label}}' aria-label=\"a {{T.label}} b\">",
      "<script type=\"application/json\" id=\"i18n\">{{T}}</script>",
      "<script type=\"application/json\" id=\"i18n\">\n  {{T}}\n</script>",
      "<script src=\"/static/common.js?v={{V}}\" defer></script>",
      "<link rel=\"stylesheet\" href=\"/static/ulvane.css?v={{V}}\">",
      "<svg><use href=\"/static/icons.svg?v={{V}}#i-inbox\"/></svg>",
      "<textarea aria-label=\"{{T.label}}\">{{T.title}}</textarea>",
      "<!doctype html><!-- a comment --><p>1 < 2 }} {</p>",
      "<button data-close type=button>{{T.label}}</button>",
  };
  for (const char* text : good) {
    auto t = Parse(text);
    // The parser's message is printed only when a case fails, so a regression names its own
    // reason.
    EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().Message());
  }
}

TEST(Template, RefusesUnsafePlacesAndMistakes) {
  struct Case {
    const char* text;
    // why only has to appear somewhere in the message, so the cases stay short and the wording
    // around them may change.
    const char* why;  // part of the error
  } cases[] = {
      {"<p>{{T.nope}}</p>", "unknown text key"},
      {"<p>{{T.Title}}</p>", "unknown text key"},
      {"<p>{{X}}</p>", "unknown placeholder"},
      {"<p>{{T.title</p>", "unterminated"},
      {"<p>{{T}}</p>", "{{T}} belongs inside"},
      {"<p title=\"{{T}}\">", "{{T}} in an attribute"},
      {"<p title={{T.title}}>", "unquoted"},
      {"<p title=a{{T.title}}>", "unquoted"},
      {"<p {{T.title}}>", "placeholder inside a tag"},
      {"<p>x</p><!-- {{T.title}} -->", "comment"},
      {"<script>var a = 1;</script>", "inline script"},
      {"<script type=\"application/json\">{\"a\": \"{{T.title}}\"}</script>", "inline script"},
      {"<script type=\"text/plain\">{{T}}</script>", "inline script"},
      {"<script src=\"/static/common.js?v={{V}}\">alert(1)</script>", "src and content"},
      {"<script type=\"application/json\">{{T}}", "unterminated script"},
      {"<style>p{}</style>", "style element"},
      {"<p style=\"color:red\">", "style attribute"},
      {"<button onclick=\"go()\">", "handler attribute"},
      {"<link rel=stylesheet href=\"/static/ulvane.css\">", "?v={{V}}"},
      {"<link rel=stylesheet href=\"/static/ulvane.css?v=1\">", "?v={{V}}"},
      {"<link rel=stylesheet href=\"/static/other.css?v={{V}}\">", "not a static file"},
      {"<img src=\"/static/?v={{V}}\">", "not a static file"},
      {"<p title=\"x", "unterminated"},
      {"<p", "unterminated tag"},
      {"<title>{{T.title}}", "unterminated title"},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().Message().find(c.why), std::string::npos)
        << c.text << " gave: " << t.error().Message();
    EXPECT_EQ(t.error().Message().rfind("template t.html: line 1: ", 0), 0u) << t.error().Message();
  }
}

TEST(Template, ErrorNamesTheLine) {
  auto t = Parse("<p>\n\n{{T.nope}}</p>");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "template t.html: line 3: unknown text key \"nope\"");
}

TEST(Template, HostileTextStaysText) {
  // The text tries every way out: closing a script and opening another, quotes that would end
  // either kind of attribute, an event attribute, a raw ampersand and a tag.
  const std::string evil = "</script><script>alert(\"x\")</script>' onmouseover='a' & <b>";
  web::TextMap texts = {{"title", "Tom & Jerry"}, {"evil", evil}, {"label", "ok"}};
  auto t = Parse(
      "<html lang=\"{{Lang}}\"><p title=\"{{T.evil}}\" data-x='{{T.evil}}'>{{T.evil}}</p>"
      "<script type=\"application/json\" id=\"i18n\">{{T}}</script>"
      "<link rel=\"stylesheet\" href=\"/static/ulvane.css?v={{V}}\"></html>");
  ASSERT_TRUE(t) << t.error().Message();
  auto out = t->Execute({.lang = "en", .texts = &texts, .version = "0123456789ab"});
  ASSERT_TRUE(out) << out.error().Message();
  const std::string& html = *out;

  // The same escaping must hold in a double-quoted attribute, a single-quoted one and element
  // text: " becomes &#34; and ' becomes &#39;.
  const std::string escaped =
      "&lt;/script&gt;&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&#39; onmouseover=&#39;a&#39; "
      "&amp; &lt;b&gt;";
  EXPECT_NE(html.find("<p title=\"" + escaped + "\" data-x='" + escaped + "'>" + escaped + "</p>"),
            std::string::npos)
      << html;
  // The only "</script" is the element's own end; no raw "<" inside it.
  size_t open = html.find("id=\"i18n\">");
  ASSERT_NE(open, std::string::npos);
  // 10 is the length of id="i18n">, so body is the first byte of the JSON.
  size_t body = open + 10;
  // The evil text is escaped everywhere, so the first "</script" must be the element's own end,
  // and the next line checks that none follows it.
  size_t end = html.find("</script");
  EXPECT_EQ(html.find("</script", end + 1), std::string::npos);
  std::string json = html.substr(body, end - body);
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
  EXPECT_NE(json.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(json.find("Tom \\u0026 Jerry"), std::string::npos);
  // And it is still the same table.
  boost::json::value parsed = boost::json::parse(json);
  ASSERT_TRUE(parsed.is_object());
  // Parsing the JSON back must give the same number of keys, each with its original text, so
  // escaping changes the bytes but not the values.
  EXPECT_EQ(parsed.as_object().size(), texts.size());
  for (const auto& [key, text] : texts) {
    EXPECT_EQ(parsed.as_object().at(key).as_string(), text) << key;
  }
  EXPECT_NE(html.find("href=\"/static/ulvane.css?v=0123456789ab\""), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
}

TEST(Template, JsonEscapesControlCharactersAndKeepsUnicode) {
  // The value mixes a newline, quotes, a backslash, the control byte 0x01, Cyrillic, a symbol and
  // one more raw UTF-8 sequence.
  web::TextMap texts = {{"a", "line\nbreak \"q\" \\ \x01 Сеанс ⌘ \xe2\x80\xa8"}};
  std::string json = web::TableJson(texts);
  // A raw newline must not reach the output; it has to be escaped.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  boost::json::value parsed = boost::json::parse(json);
  EXPECT_EQ(parsed.as_object().at("a").as_string(), texts["a"]);
  EXPECT_NE(json.find("Сеанс ⌘"), std::string::npos);
}

TEST(Template, MissingTextFailsExecution) {
  auto t = Parse("<p>{{T.title}}</p>");
  ASSERT_TRUE(t);
  // Parse accepts "title" because kRules knows the key, but this map lacks it, so the failure only
  // shows at Execute, and its message has no line number.
  web::TextMap texts = {{"label", "x"}};
  auto out = t->Execute({.lang = "en", .texts = &texts, .version = "v"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template t.html: no text title");
}

TEST(Template, EscapeHtml) {
  EXPECT_EQ(web::EscapeHtml("a<b>&\"c'"), "a&lt;b&gt;&amp;&#34;c&#39;");
  // EscapeHtml changes only the five special characters; other UTF-8 passes through unchanged.
  EXPECT_EQ(web::EscapeHtml("Привет ✓"), "Привет ✓");
}

}  // namespace
