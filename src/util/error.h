// Errors are values. An Error carries a human-readable message, an optional
// machine code (snake_case, for programs), an optional identity that marks it
// as one of a module's fixed errors, and the data a caller acts on as typed
// fields, so that no caller parses a message. Wrapping prefixes the message and
// keeps everything else, so callers can still ask Is(err, keys::ErrOldKey).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Two clocks read at one moment, in Unix seconds: this computer's and a
// server's.
struct Clocks {
  int64_t here = 0;
  int64_t server = 0;
};

class Error {
 public:
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  // A fixed error with an identity of its own; define it once, as a constant
  // of the module that returns it.
  static Error Sentinel(std::string message);

  const std::string& Message() const { return message_; }
  const std::string& Code() const { return code_; }
  // The mailbox address the error is about (a colleague whose key changed);
  // empty when it names none.
  const std::string& Address() const { return address_; }

  // This error, about the given address.
  Error WithAddress(std::string address) && {
    address_ = std::move(address);
    return std::move(*this);
  }
  // The letter number the error refers to (the number a letter served again
  // was first seen under); 0 when it names none.
  int64_t Letter() const { return letter_; }
  Error WithLetter(int64_t id) && {
    letter_ = id;
    return std::move(*this);
  }

  // When a server refused a request's time: this computer's clock as the
  // answer arrived and the server's by the answer's date; nullopt when the
  // error carries none.
  const std::optional<util::Clocks>& Clocks() const { return clocks_; }
  Error WithClocks(util::Clocks clocks) && {
    clocks_ = clocks;
    return std::move(*this);
  }

  // "prefix: message", keeping code and identity.
  Error Wrap(std::string_view prefix) const;

  friend bool Is(const Error& err, const Error& target) {
    return target.identity_ != 0 && err.identity_ == target.identity_;
  }

 private:
  std::string message_;
  std::string code_;
  std::string address_;
  int64_t letter_ = 0;
  std::optional<util::Clocks> clocks_;
  unsigned identity_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// Returns an empty success Status.
inline Status Ok() { return {}; }

}  // namespace util
