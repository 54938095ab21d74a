// Requests whose Transfer-Encoding does not frame their body as exactly
// "chunked", for every listener of the project: each carries a second
// request where its body would be, which a lenient server would answer as
// the next request on the connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct FramingCase {
  std::string name;
  std::string request;
  int status;  // 400, or 501 for a coding the server does not decode
};

// The cases as POSTs to `target` with the given Host, each hiding
// "GET <hidden_target>" in its body.
inline std::vector<FramingCase> TransferEncodingCases(const std::string& host,
                                                      const std::string& target,
                                                      const std::string& hidden_target) {
  const std::string hidden = "GET " + hidden_target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", hidden.size());
  const std::string chunked_hidden = std::string(size) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  auto post = [&](const std::string& fields, const std::string& version = "HTTP/1.1") {
    return "POST " + target + " " + version + "\r\nHost: " + host + "\r\n" + fields + "\r\n";
  };
  return {
      {"gzip", post("Transfer-Encoding: gzip\r\n") + hidden, 400},
      {"identity", post("Transfer-Encoding: identity\r\n") + hidden, 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n") + hidden, 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n" + hidden,
       400},
      {"gzip, chunked, really chunked",
       post("Transfer-Encoding: gzip, chunked\r\n") + chunked_hidden, 501},
      {"fields x and chunked",
       post("Transfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n") + chunked_hidden, 501},
      {"fields chunked and x",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n") + chunked_hidden, 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunked_hidden, 400},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n") + chunked_hidden,
       400},
      {"empty list", post("Transfer-Encoding: ,\r\n") + hidden, 400},
      {"gzip and a length",
       post("Transfer-Encoding: gzip\r\nContent-Length: 4\r\n") + "abcd" + hidden, 400},
      {"chunked and a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 40\r\n") + chunked_hidden, 400},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "HTTP/1.0") + chunked_hidden,
       400},
  };
}

// How many answers a connection's stream holds (status lines).
inline int AnswersIn(std::string_view stream) {
  int n = 0;
  for (size_t at = stream.find("HTTP/1."); at != std::string_view::npos;
       at = stream.find("HTTP/1.", at + 1))
    ++n;
  return n;
}

}  // namespace testing_support
