// Mailbox addresses and server names. An address is "name@domain" in lower
// case; the server name is its part after "@". Every place that accepts an
// address from a person lowers it first, so upper case never matches here.
#pragma once

#include <string>
#include <string_view>

namespace api {

// The address pattern as a regular expression; MatchesAddressPattern is its
// matcher.
inline constexpr std::string_view kAddressPattern = "^[a-z0-9._-]+@[a-z0-9._-]+$";

// True when the whole text is one or more of a-z 0-9 . _ -, exactly one "@",
// and again one or more of the same.
bool MatchesAddressPattern(std::string_view address);

// Everything after the first "@"; empty when there is none.
std::string ServerName(std::string_view address);

// True for a name of at most 253 bytes with at least two labels split at
// ".", each 1 to 63 bytes of a-z 0-9 "-" that neither begins nor ends with
// "-", and whose last label does not begin with a digit. It does not lower
// the case: an upper-case letter makes it false.
bool IsDomain(std::string_view name);

// The full test used where a mailbox key is made or read: the pattern, and a
// server name that is a domain.
bool ValidAddress(std::string_view address);

}  // namespace api
