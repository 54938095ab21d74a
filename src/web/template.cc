/*
 * Compiles an HTML template into a sequence of literal and placeholder pieces, and renders it by
 * joining them with escaping that depends on each piece's kind. TemplateParser walks the text once
 * with the cursor i_. It copies raw text into literal_ and flushes it into a piece whenever a
 * placeholder is emitted, so pieces keep source order. Comments, declarations, tags, attributes,
 * and script or title/textarea content each have their own reader, which decides whether a
 * placeholder may appear there and applies the content and static-URL rules. Execute then needs
 * only the page values: Lang and V are HTML-escaped, T.key is looked up and escaped, and T becomes
 * escaped JSON.
 */
#include "web/template.h"

#include <boost/json.hpp>
#include <cctype>
#include <optional>

#include "util/json_lenient.h"
#include "util/text.h"

namespace web {
namespace {

// HTML whitespace: space, tab, LF, CR and form feed; vertical tab is not included.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// ASCII letters only, so a tag name must start with one; "<3" or "< b" stays literal text.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast to unsigned char keeps bytes above 127 out of the negative range that tolower does not
// accept.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Keys are lower-case ASCII letters, digits and underscores, at least one character long:
// "err_bad_key" passes, while "Close" and "a-b" fail.
bool IsTextKeyForm(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Reads a template once, front to back, following the HTML state around
// every placeholder.
class TemplateParser {
 public:
  TemplateParser(std::string_view name, std::string_view text, const TemplateRules& rules)
      : text_(text), rules_(rules) {
    tmpl_.name_ = std::string(name);
  }

  util::Result<Template> Run() {
    while (i_ < text_.size()) {
      util::Status step;
      // "<!--" is tested before "<!" so that a comment is not read as a declaration. "{{" is
      // tested before tags so that a placeholder in text is caught wherever it starts.
      if (At("<!--")) {
        step = Comment();
      } else if (At("{{")) {
        step = TextPlaceholder();
      } else if (At("<!") || At("<?")) {
        step = Declaration();
      } else if (At("</") && i_ + 2 < text_.size() && IsAlpha(text_[i_ + 2])) {
        step = Tag(true);
      } else if (At("<") && i_ + 1 < text_.size() && IsAlpha(text_[i_ + 1])) {
        step = Tag(false);
      } else {
        // Plain text accumulates in literal_ until a placeholder forces a flush.
        literal_ += text_[i_++];
      }
      if (!step) return util::Fail(step.error());
    }
    // Stores the text that follows the last placeholder.
    Flush();
    return std::move(tmpl_);
  }

 private:
  using Kind = Template::Kind;
  // One parsed placeholder; key is empty for Lang, V and T.
  struct Placeholder {
    Kind kind;
    std::string key;
    // Inner spaces are trimmed, so "{{ V }}" also gets the canonical form "{{V}}", and the static
    // URL check sees only one spelling.
    std::string canonical;  // "{{T.key}}", as in the rules' static URL form
  };
  struct Attribute {
    std::string name;   // lower case
    std::string value;  // with placeholders in their canonical form
    bool has_placeholder = false;
    bool quoted = false;
  };

  // Compares case-sensitively from the cursor, and is false near the end when fewer characters
  // remain.
  bool At(std::string_view s) const { return text_.substr(i_).starts_with(s); }
  // Only the text side is lowered, so s must already be lower case, as FindEndTag's patterns are.
  bool AtNoCase(std::string_view s) const {
    if (text_.size() - i_ < s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k) {
      if (Lower(text_[i_ + k]) != s[k]) return false;
    }
    return true;
  }

  std::unexpected<util::Error> Fail(size_t at, std::string_view what) const {
    size_t line = 1;
    for (size_t k = 0; k < at && k < text_.size(); ++k) line += text_[k] == '\n';
    return util::Fail("template " + tmpl_.name_ + ": line " + std::to_string(line) + ": " +
                      std::string(what));
  }

  void Flush() {
    if (literal_.empty()) return;
    tmpl_.pieces_.push_back({Kind::kLiteral, std::move(literal_)});
    // A moved-from string has unspecified contents, so it is cleared explicitly before more text
    // is appended.
    literal_.clear();
  }
  void Emit(const Placeholder& p) {
    // Flushing first keeps the literal text before the placeholder ahead of it in pieces_.
    Flush();
    tmpl_.pieces_.push_back({p.kind, p.key});
  }

  // At "{{": reads the placeholder up to "}}".
  util::Result<Placeholder> ReadPlaceholder() {
    size_t start = i_;
    // The first "}}" after the opening braces ends the placeholder. The text between is trimmed,
    // so "{{ T.close }}" reads as T.close.
    size_t end = text_.find("}}", i_ + 2);
    if (end == std::string_view::npos) return Fail(start, "unterminated {{");
    std::string_view inner = Trim(text_.substr(i_ + 2, end - i_ - 2));
    // The cursor moves past the braces even when the content is rejected; the error stops parsing
    // anyway.
    i_ = end + 2;
    if (inner == "Lang") return Placeholder{Kind::kLang, "", "{{Lang}}"};
    if (inner == "V") return Placeholder{Kind::kVersion, "", "{{V}}"};
    if (inner == "T") return Placeholder{Kind::kTable, "", "{{T}}"};
    if (inner.starts_with("T.")) {
      std::string_view key = inner.substr(2);
      // A key must have the right form and be accepted by the rules. With no text_key function
      // set, every T.key is unknown.
      if (!IsTextKeyForm(key) || !rules_.text_key || !rules_.text_key(key)) {
        return Fail(start, "unknown text key " + util::Quote(key));
      }
      return Placeholder{Kind::kText, std::string(key), "{{T." + std::string(key) + "}}"};
    }
    return Fail(start, "unknown placeholder " + util::Quote(inner));
  }

  util::Status TextPlaceholder() {
    size_t start = i_;
    auto p = ReadPlaceholder();
    if (!p) return util::Fail(p.error());
    // The whole table may appear only through ScriptContent, which reads its placeholder itself.
    if (p->kind == Kind::kTable) {
      return Fail(start, "{{T}} belongs inside <script type=\"application/json\">");
    }
    Emit(*p);
    return util::Ok();
  }

  // Copies text_[i_, end) as it is, refusing placeholders in it.
  util::Status CopyPlain(size_t end, std::string_view where) {
    // The search covers only [i_, end), and the error points at the placeholder's own position in
    // the template.
    size_t ph = text_.substr(i_, end - i_).find("{{");
    if (ph != std::string_view::npos) return Fail(i_ + ph, "placeholder in " + std::string(where));
    literal_.append(text_.substr(i_, end - i_));
    i_ = end;
    return util::Ok();
  }

  util::Status Comment() {
    // Searching from after "<!--" keeps "<!-->" from closing on its own dashes. The copied text
    // includes "-->".
    size_t end = text_.find("-->", i_ + 4);
    if (end == std::string_view::npos) return Fail(i_, "unterminated comment");
    return CopyPlain(end + 3, "a comment");
  }

  util::Status Declaration() {
    // Ends at the first '>', which covers "<!DOCTYPE html>" and "<?xml ...?>".
    size_t end = text_.find('>', i_);
    if (end == std::string_view::npos) return Fail(i_, "unterminated declaration");
    return CopyPlain(end + 1, "a declaration");
  }

  void SkipSpace() {
    while (i_ < text_.size() && IsSpace(text_[i_])) literal_ += text_[i_++];
  }

  util::Status Tag(bool end_tag) {
    size_t start = i_;
    // Skips "</" or "<". The markup is copied unchanged, and the name is collected lower-cased for
    // the checks below.
    size_t skip = end_tag ? 2 : 1;
    literal_.append(text_.substr(i_, skip));
    i_ += skip;
    std::string name;
    while (i_ < text_.size() &&
           (IsAlpha(text_[i_]) || std::isdigit(static_cast<unsigned char>(text_[i_])) ||
            text_[i_] == '-' || text_[i_] == ':')) {
      name += Lower(text_[i_]);
      literal_ += text_[i_++];
    }
    std::vector<Attribute> attributes;
    // Reads attributes until '>' or "/>". An end tag's attributes are read and checked too, then
    // dropped.
    for (;;) {
      SkipSpace();
      if (i_ >= text_.size()) return Fail(start, "unterminated tag");
      // Only quoted values may hold a placeholder, and ReadAttribute handles those.
      if (At("{{")) return Fail(i_, "placeholder inside a tag, outside a quoted value");
      if (text_[i_] == '>') {
        literal_ += text_[i_++];
        break;
      }
      if (At("/>")) {
        literal_.append("/>");
        i_ += 2;
        break;
      }
      auto attr = ReadAttribute();
      if (!attr) return util::Fail(attr.error());
      attributes.push_back(std::move(*attr));
    }
    // Content after an end tag, or after an ordinary start tag, is left to the main loop.
    if (end_tag) return util::Ok();
    if (name == "style") return Fail(start, "style element (the content policy forbids it)");
    if (name == "script") return ScriptContent(start, attributes);
    // Title and textarea content is not markup, so tags inside are copied as text while
    // placeholders are still escaped.
    if (name == "title" || name == "textarea") return EscapedContent(name);
    return util::Ok();
  }

  util::Result<Attribute> ReadAttribute() {
    size_t start = i_;
    Attribute attr;
    // The name ends at a space, '=', '>', "/>" or a placeholder. A quote or '<' inside it is an
    // error.
    while (i_ < text_.size() && !IsSpace(text_[i_]) && text_[i_] != '=' && text_[i_] != '>' &&
           !At("/>") && !At("{{")) {
      char c = text_[i_];
      if (c == '"' || c == '\'' || c == '<') return Fail(i_, "malformed attribute name");
      attr.name += Lower(c);
      literal_ += text_[i_++];
    }
    // Happens when the cursor is at '=' with no name before it, as in "<a =x>".
    if (attr.name.empty()) return Fail(start, "malformed attribute");
    SkipSpace();
    if (i_ < text_.size() && text_[i_] == '=') {
      literal_ += text_[i_++];
      SkipSpace();
      if (i_ >= text_.size()) return Fail(start, "unterminated attribute");
      char quote = text_[i_];
      // In a quoted value each placeholder is emitted in place and splits literal_ around it, so
      // the rendered value stays inside the quotes.
      if (quote == '"' || quote == '\'') {
        attr.quoted = true;
        literal_ += text_[i_++];
        for (;;) {
          if (i_ >= text_.size()) return Fail(start, "unterminated attribute value");
          if (text_[i_] == quote) {
            literal_ += text_[i_++];
            break;
          }
          if (At("{{")) {
            size_t at = i_;
            auto p = ReadPlaceholder();
            if (!p) return util::Fail(p.error());
            if (p->kind == Kind::kTable) return Fail(at, "{{T}} in an attribute");
            Emit(*p);
            // The value keeps the canonical form, so CheckAttribute can match "?v={{V}}".
            attr.value += p->canonical;
            attr.has_placeholder = true;
            continue;
          }
          attr.value += text_[i_];
          literal_ += text_[i_++];
        }
      } else {
        // An unquoted value ends at whitespace or '>'.
        while (i_ < text_.size() && !IsSpace(text_[i_]) && text_[i_] != '>') {
          if (At("{{")) return Fail(i_, "placeholder in an unquoted attribute value");
          attr.value += text_[i_];
          literal_ += text_[i_++];
        }
      }
    }
    // Checked after the whole value is read; errors are reported at the attribute's name.
    if (auto ok = CheckAttribute(attr, start); !ok) return util::Fail(ok.error());
    return attr;
  }

  util::Status CheckAttribute(const Attribute& attr, size_t at) const {
    // Any name beginning with "on" is refused, onclick for example.
    if (attr.name.starts_with("on")) {
      return Fail(at, "handler attribute " + attr.name + " (the content policy forbids it)");
    }
    if (attr.name == "style") return Fail(at, "style attribute (the content policy forbids it)");
    std::string_view value = attr.value;
    // Applies to any attribute whose value starts with "/static/", whether href, src or another.
    // "/static/common.js?v={{V}}" gives file "common.js" and query "?v={{V}}", which is accepted.
    // "/static/common.js" alone has an empty query and fails, while "?v={{V}}#top" is accepted.
    if (value.starts_with("/static/")) {
      // 8 is the length of "/static/".
      std::string_view rest = value.substr(8);
      size_t q = rest.find('?');
      std::string_view file = rest.substr(0, q);
      if (file.empty() || !rules_.static_file || !rules_.static_file(file)) {
        return Fail(at, util::Quote(file) + " is not a static file");
      }
      std::string_view query = q == std::string_view::npos ? "" : rest.substr(q);
      if (!(query == "?v={{V}}" || query.starts_with("?v={{V}}#"))) {
        return Fail(at, "static URL " + util::Quote(value) + " must end in ?v={{V}}");
      }
    }
    return util::Ok();
  }

  // After <script ...>: either an external script with no content, or a JSON
  // element holding exactly {{T}}.
  util::Status ScriptContent(size_t start, const std::vector<Attribute>& attributes) {
    // The end tag is located first, so an unterminated script fails before the content checks.
    auto end = FindEndTag("script");
    if (!end) return Fail(start, "unterminated script element");
    bool has_src = false;
    std::string type;
    for (const Attribute& a : attributes) {
      // The presence of src is enough, whatever its value. With repeated type attributes, the last
      // one counts.
      if (a.name == "src") has_src = true;
      if (a.name == "type") type = LowerAscii(Trim(a.value));
    }
    std::string_view content = text_.substr(i_, *end - i_);
    if (has_src) {
      // An external script must have blank content. That content is copied as plain text, so no
      // placeholder may appear there.
      if (!Trim(content).empty()) return Fail(start, "script with src and content");
      return CopyPlain(*end, "a script element");
    }
    // The trimmed content must be exactly "{{T}}", so "{{ T }}" is refused here even though
    // ReadPlaceholder would trim it.
    if (type != "application/json" || Trim(content) != "{{T}}") {
      return Fail(start, "inline script (only <script type=\"application/json\">{{T}}</script>)");
    }
    // Whitespace around the placeholder is copied. The main loop then reads "</script>" as an end
    // tag.
    SkipSpace();
    auto p = ReadPlaceholder();
    if (!p) return util::Fail(p.error());
    Emit(*p);
    SkipSpace();
    return util::Ok();
  }

  // The content of title and textarea: text up to the end tag, where
  // placeholders are escaped as in element text.
  util::Status EscapedContent(const std::string& name) {
    size_t start = i_;
    auto end = FindEndTag(name);
    if (!end) return Fail(start, "unterminated " + name + " element");
    // Scans only up to the end tag found beforehand. Placeholders go through TextPlaceholder, so
    // {{T}} is refused here too.
    while (i_ < *end) {
      if (At("{{")) {
        if (auto ok = TextPlaceholder(); !ok) return ok;
        // Catches a placeholder whose "}}" lies beyond the end tag, as in "<title>{{</title>}}",
        // which would otherwise swallow the end tag.
        if (i_ > *end) return Fail(start, "placeholder across </" + name + ">");
        continue;
      }
      literal_ += text_[i_++];
    }
    return util::Ok();
  }

  // The position of the next "</name" followed by space, "/" or ">".
  std::optional<size_t> FindEndTag(std::string_view name) {
    // AtNoCase reads at i_, so the cursor is moved for each try and then restored, leaving the
    // caller's position unchanged.
    size_t saved = i_;
    std::string pattern = "</" + std::string(name);
    for (size_t k = i_; k < text_.size(); ++k) {
      i_ = k;
      if (AtNoCase(pattern)) {
        size_t after = k + pattern.size();
        // A character must follow the name: "</scripts>" does not match "script", and neither does
        // "</script" at the very end of the text.
        if (after < text_.size() &&
            (IsSpace(text_[after]) || text_[after] == '/' || text_[after] == '>')) {
          i_ = saved;
          return k;
        }
      }
    }
    i_ = saved;
    return std::nullopt;
  }

  // The template text. It must outlive the parser, and literal_ copies from it.
  std::string_view text_;
  // Held by reference, so the rules must live until Parse returns.
  const TemplateRules& rules_;
  // Cursor into text_; every reader advances it past what it consumed.
  size_t i_ = 0;
  // Text not yet stored as a piece.
  std::string literal_;
  Template tmpl_;
};

util::Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                       const TemplateRules& rules) {
  // A fresh parser for each call; Run is used once.
  return TemplateParser(name, text, rules).Run();
}

// Walks the pieces in order. A missing text or table fails the whole render, and no partial output
// is returned.
util::Result<std::string> Template::Execute(const PageValues& values) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case Kind::kLiteral:
        out += piece.text;
        break;
      case Kind::kLang:
        out += EscapeHtml(values.lang);
        break;
      case Kind::kVersion:
        out += EscapeHtml(values.version);
        break;
      case Kind::kText: {
        // The default iterator is never read, because texts being null is checked before it is
        // used.
        auto it = values.texts ? values.texts->find(piece.text) : TextMap::const_iterator();
        if (!values.texts || it == values.texts->end()) {
          // A key accepted at parse time can still be absent from the map given here.
          return util::Fail("template " + name_ + ": no text " + piece.text);
        }
        out += EscapeHtml(it->second);
        break;
      }
      case Kind::kTable:
        if (!values.texts) return util::Fail("template " + name_ + ": no texts");
        // Written without HTML escaping; TableJson's escapes already keep the JSON from ending its
        // script element.
        out += TableJson(*values.texts);
        break;
    }
  }
  return out;
}

// "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;". Quotes are escaped as well, which lets the same
// function serve quoted attribute values.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  // Reserves the input length; escaped characters only make the output longer.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string TableJson(const TextMap& texts) {
  boost::json::object obj;
  // Keys arrive in TextMap's sorted order.
  for (const auto& [key, text] : texts) obj[key] = text;
  // "<", ">" and "&" occur in JSON text only inside strings, where the \u
  // escapes mean the same characters.
  std::string json = util::json::Marshal(obj);
  std::string out;
  out.reserve(json.size() + 64);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace web
