// The age header: its grammar (version line, recipient stanzas with base64
// bodies in lines of 64 columns, the MAC line), reading and writing it, and
// its MAC.
#include <algorithm>
#include <optional>

#include "crypto/age.h"
#include "crypto/age_internal.h"
#include "crypto/age_primitives.h"
#include "util/encoding.h"

namespace crypto::age {

const util::Error ErrHeader = util::Error::Sentinel("invalid age header");
const util::Error ErrHeaderMac = util::Error::Sentinel("age header MAC mismatch");

namespace internal {
namespace {

// substr clamps to the length of s, so a shorter s compares unequal rather than throwing.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Always ends the body with a line shorter than kColumns, empty if need be, since the parser stops
// at the first short line: a 48-byte body encodes to 64 characters, so one full line and then an
// empty one.
void AppendStanza(std::string& out, const Stanza& stanza) {
  out += "-> ";
  out += stanza.type;
  for (const std::string& arg : stanza.args) {
    out += ' ';
    out += arg;
  }
  out += '\n';
  std::string body = EncodeBase64(stanza.body);
  for (size_t i = 0;; i += kColumns) {
    std::string_view line = std::string_view(body).substr(std::min(i, body.size()), kColumns);
    out += line;
    out += '\n';
    if (line.size() < kColumns) break;
  }
}

// The MAC key is HKDF-SHA256 of the file key with the empty (all-zero) salt and info "header", 32
// bytes; WriteHeader and HeaderMacMatches must derive it the same way.
util::SecretBytes HeaderKey(util::ByteView file_key) {
  return primitives::Hkdf(file_key, {}, util::AsBytes("header"), 32);
}

}  // namespace

// Refuses any '=' and any length of 1 mod 4, which encodes nothing, then pads back to a multiple
// of 4 for the strict decoder: 22 characters get two '='.
std::optional<util::Bytes> DecodeBase64(std::string_view s) {
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  padded.append((4 - s.size() % 4) % 4, '=');
  return util::Base64Decode(padded, /*strict=*/true);
}

std::string EncodeBase64(util::ByteView b) {
  std::string s = util::Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::unexpected<util::Error> HeaderError(std::string_view detail) {
  return util::Fail(ErrHeader.Wrap(detail));
}

// next_line yields nothing once no newline is left, so a header must end in a newline; each turn
// of the loop reads either the MAC line, which ends the header, or the first line of a stanza.
util::Result<ParsedHeader> ParseHeaderText(util::ByteView file) {
  std::string_view text = util::AsChars(file);
  size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };

  if (!StartsWith(text, kVersionLine)) return HeaderError("not an age-encryption.org/v1 file");
  pos = kVersionLine.size();
  ParsedHeader out;
  while (true) {
    size_t line_start = pos;
    auto line = next_line();
    if (!line) return HeaderError("header ends early");
    if (StartsWith(*line, kMacMark)) {
      if (out.header.stanzas.empty()) return HeaderError("no recipient stanzas");
      std::string_view rest = line->substr(kMacMark.size());
      if (!StartsWith(rest, " ")) return HeaderError("malformed MAC line");
      auto mac = DecodeBase64(rest.substr(1));
      if (!mac || mac->size() != kMacSize) return HeaderError("malformed MAC");
      // The MAC covers the file up to and including "---" but not the space or the MAC text, the
      // same bytes WriteHeader hashes before appending them.
      out.mac_input_size = line_start + kMacMark.size();
      out.mac = std::move(*mac);
      out.size = pos;
      return out;
    }
    if (!StartsWith(*line, "-> ")) return HeaderError("malformed stanza line");
    std::vector<std::string> args;
    std::string_view rest = line->substr(3);
    // Splitting on single spaces means a double or trailing space, or a bare "-> ", yields an
    // empty argument and fails; args always gets at least one entry, the type taken below.
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return HeaderError("empty stanza argument");
      for (char c : arg) {
        if (c < 33 || c > 126) return HeaderError("invalid character in stanza argument");
      }
      args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    Stanza stanza;
    stanza.type = std::move(args.front());
    stanza.args.assign(std::make_move_iterator(args.begin() + 1),
                       std::make_move_iterator(args.end()));
    // Lines of exactly kColumns go on; the first shorter line, even an empty one, ends the body,
    // and a longer one is malformed.
    while (true) {
      auto body_line = next_line();
      if (!body_line) return HeaderError("stanza body ends early");
      if (body_line->size() > kColumns) return HeaderError("stanza body line too long");
      auto decoded = DecodeBase64(*body_line);
      if (!decoded) return HeaderError("malformed stanza body");
      stanza.body.insert(stanza.body.end(), decoded->begin(), decoded->end());
      if (body_line->size() < kColumns) break;
    }
    out.header.stanzas.push_back(std::move(stanza));
  }
}

std::string WriteHeader(std::span<const Stanza> stanzas, util::ByteView file_key) {
  std::string header(kVersionLine);
  for (const Stanza& stanza : stanzas) AppendStanza(header, stanza);
  header += kMacMark;
  auto mac = primitives::HmacSha256(HeaderKey(file_key).View(), util::AsBytes(header));
  header += ' ';
  header += EncodeBase64(mac);
  header += '\n';
  return header;
}

// Recomputes the MAC over the file's own bytes rather than re-serialized stanzas, and compares in
// constant time.
bool HeaderMacMatches(util::ByteView file, const ParsedHeader& parsed, util::ByteView file_key) {
  auto mac = primitives::HmacSha256(HeaderKey(file_key).View(), file.first(parsed.mac_input_size));
  return util::ConstantTimeEqual(mac, parsed.mac);
}

}  // namespace internal

util::Result<Header> ParseHeader(util::ByteView file) {
  auto parsed = internal::ParseHeaderText(file);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->header);
}

}  // namespace crypto::age
