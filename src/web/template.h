// Page templates with contextual escaping.
//
// A template is HTML with placeholders in double braces:
//   {{Lang}}     the page language
//   {{V}}        the static version
//   {{T.key}}    one text of the page's table
//   {{T}}        the whole table as one JSON object
// Parsing follows the HTML around each placeholder and allows it only where
// its escaping is sound: Lang, V and T.key in element text and in quoted
// attribute values, where they are HTML-escaped; T only as the whole content
// of a <script type="application/json"> element, where it is written as JSON
// with "<", ">" and "&" as \u003c, \u003e and \u0026, so no text can end the
// element. Anything else is a parse error: a placeholder in a tag outside a
// quoted value, in a comment or inside other script; an unknown text key.
//
// Parsing also holds templates to the pages' content policy and cache rule:
// no inline script (a script element either has a src or is JSON), no style
// element or attribute, no on* handler attribute, and every URL of a static
// file reads "/static/NAME?v={{V}}" (optionally followed by "#fragment") for
// a NAME that is a file of the tree.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace web {

// A text table: text key → text.
using TextMap = std::map<std::string, std::string, std::less<>>;

// What a template may name, checked when it is parsed.
struct TemplateRules {
  std::function<bool(std::string_view key)> text_key;      // a key of the tables
  std::function<bool(std::string_view name)> static_file;  // "common.js" under static/
};

// The values a page is rendered with.
struct PageValues {
  std::string_view lang;
  const TextMap* texts = nullptr;
  std::string_view version;
};

class Template {
 public:
  static util::Result<Template> Parse(std::string_view name, std::string_view text,
                                      const TemplateRules& rules);

  const std::string& Name() const { return name_; }
  util::Result<std::string> Execute(const PageValues& values) const;

 private:
  enum class Kind { kLiteral, kLang, kVersion, kText, kTable };
  struct Piece {
    Kind kind;
    std::string text;  // the literal, or the text key
  };
  friend class TemplateParser;

  std::string name_;
  std::vector<Piece> pieces_;
};

// Text for element content or a quoted attribute value: & < > " ' escaped.
std::string EscapeHtml(std::string_view s);

// The table as one compact JSON object, keys in order, with "<", ">" and "&"
// written as \u003c, \u003e and \u0026.
std::string TableJson(const TextMap& texts);

}  // namespace web
