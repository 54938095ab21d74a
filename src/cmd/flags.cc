/*
 * Parses command-line flags the way Go's flag package does. A FlagSet owns typed FlagValue
 * adapters that write through pointers into the caller's variables. Defining a flag stores its
 * default in the variable at once and keeps its text form for the usage listing. Parse consumes
 * leading flags and reports how many arguments it used, stopping at the first non-flag or just
 * after "--". ParseFlags first applies ULVANE_ environment variables, then alternates Parse with
 * collecting positional arguments, so flags and positionals may be mixed. Every parse failure
 * prints the message and the usage to out_ before returning.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "cmd/duration.h"
#include "util/text.h"

namespace cmd {

// Callers recognise this sentinel with Is; the dispatcher turns it into exit status 0.
const util::Error ErrHelp = util::Error::Sentinel("flag: help requested");

namespace {

// This message follows "invalid value ... for flag -x: " when a bool or int text cannot be read at
// all.
const util::Error kParseError("parse error");

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    *target_ = text;
    return util::Ok();
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    // Only these spellings are accepted; "yes" or "on" fail with kParseError.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
      *target_ = true;
    } else if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
      *target_ = false;
    } else {
      return util::Fail(kParseError);
    }
    return util::Ok();
  }
  std::string String() const override { return *target_ ? "true" : "false"; }

 private:
  bool* target_;
};

// Integers as Go reads them with base prefixes: 0x1f, 0o17, 017, 0b101.
class IntValue final : public FlagValue {
 public:
  explicit IntValue(int64_t* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // OR-ing with 0x20 lower-cases an ASCII letter, so 0X1F and 0x1f both read as hex. With a size
    // of 3 or more, a digit must follow the prefix: "0x" alone falls to the octal branch and then
    // fails to parse. Example: "-0x1f" gives base 16, "1f", 31, and finally -31. "017" is octal
    // 15, and a lone "0" stays decimal.
    if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
      base = 8, s.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // An empty s covers "" and a bare sign. The end check rejects trailing text such as "12abc".
    // An out-of-range code is left for the range check below.
    if (s.empty() || end != s.data() + s.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return util::Fail(kParseError);
    }
    const uint64_t limit = uint64_t{1} << 63;
    // A magnitude up to 2^63 is allowed only when negative. "-9223372036854775808" is accepted;
    // "9223372036854775808" is out of range.
    if (ec == std::errc::result_out_of_range || magnitude > limit - (negative ? 0 : 1)) {
      return util::Fail("value out of range");
    }
    *target_ = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return util::Ok();
  }
  std::string String() const override { return std::to_string(*target_); }

 private:
  int64_t* target_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return util::Fail(d.error());
    *target_ = *d;
    return util::Ok();
  }
  std::string String() const override { return FormatDuration(*target_); }

 private:
  std::chrono::nanoseconds* target_;
};

// Example: ("a-b", "-", "_") gives "a_b"; text after the last match is appended unchanged.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos; (pos = s.find(from)) != std::string_view::npos;
       s.remove_prefix(pos + from.size())) {
    out.append(s.substr(0, pos)).append(to);
  }
  return out.append(s);
}

}  // namespace

// Usage and parse errors go to std::cerr.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::Define(std::string name, std::string usage, FlagValue* value, Kind kind) {
  // The default text is read back through the value after the target is set, so it is the
  // formatted form: a 720h duration shows as "720h0m0s".
  std::string def = value->String();
  // Defining a name again replaces its entry; the earlier value object stays in owned_.
  flags_.insert_or_assign(std::move(name), Flag{std::move(usage), value, std::move(kind), def});
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  owned_.push_back(std::make_unique<StringValue>(target));
  // Kind here is type name "string", zero text "", quoted default, not a bool. Usage shows
  // "(default …)" only when the default differs from that zero text.
  Define(std::move(name), std::move(usage), owned_.back().get(), {"string", "", true, false});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<BoolValue>(target));
  // A bool has no type name in the usage and, as is_bool, never takes the next argument as its
  // value.
  Define(std::move(name), std::move(usage), owned_.back().get(), {"", "false", false, true});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<IntValue>(target));
  Define(std::move(name), std::move(usage), owned_.back().get(), {"int", "0", false, false});
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<DurationValue>(target));
  Define(std::move(name), std::move(usage), owned_.back().get(), {"duration", "0s", false, false});
}

// A copy of the names, so ParseFlags can look up and set flags while going through them.
std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, flag] : flags_) names.push_back(name);
  return names;
}

// Returns nullptr for a name that was never defined.
FlagValue* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.value;
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.kind.type.empty()) line += " " + flag.kind.type;
    // A one-letter boolean keeps its help on the same line; the rest start a
    // new line whose tab aligns for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(flag.usage, "\n", "\n    \t");
    // Example: an Int flag with default 0 shows no default, while a string flag with default
    // "ulvane.db" shows (default "ulvane.db").
    if (flag.def != flag.kind.zero) {
      line += " (default " + (flag.kind.quote ? util::Quote(flag.def) : flag.def) + ")";
    }
    text += line + "\n";
  }
  *out_ << text << std::flush;
}

// The same message is also returned, so the dispatcher prints it once more after "ulvane:".
util::Error FlagSet::ParseError(std::string message) const {
  *out_ << message << "\n";
  PrintUsage();
  return util::Error(std::move(message));
}

util::Result<size_t> FlagSet::Parse(std::span<const std::string> args) {
  size_t used = 0;
  while (used < args.size()) {
    std::string_view arg = args[used];
    // A lone "-" or any word that does not start with "-" ends the flags and is left unconsumed
    // for the caller.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") return used + 1;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Rejects "---x", "-=x" and "--=x", where no usable name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return util::Fail(ParseError("bad flag syntax: " + std::string(arg)));
    }
    ++used;
    std::optional<std::string_view> value;
    // Searching from index 1 keeps at least one character in the name. "-key=a=b" sets key to
    // "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help act as help only when the command has not defined them itself.
      if (name == "help" || name == "h") {
        PrintUsage();
        return util::Fail(ErrHelp);
      }
      return util::Fail(ParseError("flag provided but not defined: -" + std::string(name)));
    }
    const Flag& flag = it->second;
    if (flag.kind.is_bool) {
      // When no value was given, "true" is used and always succeeds, so value is set whenever this
      // error path is taken. "-print false" leaves "false" as an argument; only "-print=false"
      // clears the flag.
      if (auto set = flag.value->Set(value.value_or("true")); !set) {
        return util::Fail(ParseError("invalid boolean value " + util::Quote(*value) + " for -" +
                                     std::string(name) + ": " + set.error().Message()));
      }
      continue;
    }
    // The next argument is taken even when it begins with "-", so "--key -x" sets key to "-x".
    if (!value && used < args.size()) value = args[used++];
    if (!value) return util::Fail(ParseError("flag needs an argument: -" + std::string(name)));
    if (auto set = flag.value->Set(*value); !set) {
      return util::Fail(ParseError("invalid value " + util::Quote(*value) + " for flag -" +
                                   std::string(name) + ": " + set.error().Message()));
    }
  }
  return used;
}

util::Result<std::vector<std::string>> ParseFlags(FlagSet& flags,
                                                  const std::vector<std::string>& args) {
  for (const std::string& name : flags.Names()) {
    // Example: "box-limit" is read from ULVANE_BOX_LIMIT. The variables are applied before the
    // arguments, so a flag on the command line overrides its variable.
    std::string variable = "ULVANE_" + ReplaceAll(util::ToUpperAscii(name), "-", "_");
    const char* env = std::getenv(variable.c_str());
    if (env == nullptr) continue;
    // Lookup cannot return nullptr here, because the name came from Names(). The error is wrapped
    // with the variable's name so the source of the bad value is clear.
    if (auto set = flags.Lookup(name)->Set(env); !set) {
      return util::Fail(set.error().Wrap(variable));
    }
  }
  std::vector<std::string> positional;
  std::span<const std::string> rest = args;
  while (!rest.empty()) {
    auto used = flags.Parse(rest);
    if (!used) return util::Fail(used.error());
    rest = rest.subspan(*used);
    if (rest.empty()) break;
    // The first argument Parse did not consume becomes positional, and parsing resumes after it.
    positional.push_back(rest.front());
    rest = rest.subspan(1);
  }
  return positional;
}

}  // namespace cmd
