// Command-line flags in the style of Go's flag package, which the users of
// this program know: one or two leading minus signs, "-f value" or
// "-f=value", booleans alone or with "=true"/"=false", parsing stops at the
// first argument that is not a flag or right after "--". Failures come back
// as errors; the flag set also prints them, with its listing, on its output.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cmd {

// Returned after -h or -help (when no flag of that name exists) has printed
// the listing; the program then ends with success and prints nothing more.
extern const util::Error ErrHelp;

// A flag's value: Set parses a text into it, String gives its text form.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual util::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

class FlagSet {
 public:
  // name is the command's; the listing begins "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each definition binds the flag to *target and stores the default there.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                std::string usage);
  // A flag of the caller's own value type; the value's current text is the
  // default, and V{} is its zero value (a zero default is not listed).
  template <std::derived_from<FlagValue> V>
  void Var(V* value, std::string name, std::string usage) {
    Define(std::move(name), std::move(usage), value, {"value", V{}.String()});
  }

  // Parses flags from the front of args and returns how many arguments it
  // used (flags, their values and a closing "--"); args after that are left.
  // On failure prints the message and the listing, and returns the message.
  util::Result<size_t> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and each flag in lexical order with its help text and
  // its default when that is not the zero value.
  void PrintUsage() const;

  // The flag names in lexical order, and the value of one of them.
  std::vector<std::string> Names() const;
  FlagValue* Lookup(std::string_view name) const;

  // Where messages and the listing go; standard error by default.
  void SetOutput(std::ostream& out) { out_ = &out; }

 private:
  struct Kind {
    std::string type;      // the word after the flag in the listing, e.g. "string"
    std::string zero;      // the text of the type's zero value
    bool quote = false;    // the listing shows the default quoted
    bool is_bool = false;  // needs no argument
  };
  struct Flag {
    std::string usage;
    FlagValue* value;
    Kind kind;
    std::string def;
  };

  void Define(std::string name, std::string usage, FlagValue* value, Kind kind);
  // Prints the message and the listing; returns the message as an error.
  util::Error ParseError(std::string message) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::ostream* out_;
};

// Parses the flags of a server-side command: first each flag from its
// environment variable ULVANE_<NAME> ("-" becomes "_"; set but empty counts),
// in lexical order, failing at the first rejected value with
// "<variable>: <error>"; then the arguments, where flags may stand before,
// between and after positional arguments and "--" makes the next argument
// positional. Returns the positional arguments.
util::Result<std::vector<std::string>> ParseFlags(FlagSet& flags,
                                                  const std::vector<std::string>& args);

}  // namespace cmd
