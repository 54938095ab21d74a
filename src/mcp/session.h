// The server side of the Model Context Protocol for tools: JSON-RPC 2.0
// messages, one per line, from the host to the server and back. A Session
// takes the host's lines one at a time and writes every answer as one line;
// Serve runs a session over file descriptors until the input ends.
//
// The session speaks the revisions in kProtocolVersions and answers
// initialize with the host's revision when it is one of them, else with the
// newest. Requests other than initialize and ping are refused until
// initialize has been answered. Tool arguments are checked against the
// tool's input schema before its handler runs; a refusal is a tool result
// marked as an error, not a protocol error. A number without a fractional
// part (1.0, 1e2) counts as an integer and reaches the handler as one. Each tool call runs on a
// thread of its own, so a host may have several calls running and still get answers to ping and
// tools/list meanwhile; a call whose request the host cancelled gets no answer.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mcp {

// Newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

// One text content; is_error marks a failed call.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;  // a JSON Schema (draft 7 keywords)
  // Receives arguments that passed input_schema. May run on several threads
  // at once.
  std::function<ToolResult(const boost::json::object& arguments)> handler;
};

// What initialize announces, and the tools in the order tools/list gives them.
struct Server {
  std::string name;
  std::string version;
  std::vector<Tool> tools;
};

class Session {
 public:
  // write receives each outgoing message as one line of compact JSON without
  // its line feed; calls to it never overlap. Fails when an input schema
  // does not compile.
  static util::Result<std::unique_ptr<Session>> New(Server server,
                                                    std::function<void(std::string_view)> write);
  // Waits for the tool calls still running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message line from the host. Blank lines are ignored.
  void HandleLine(std::string_view line);

  // Returns once every tool call started so far has finished.
  void Wait();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads lines from in_fd and hands them to session until the input ends
// (success) or stop_fd becomes readable (the error "interrupted"); waits for
// running tool calls before it returns. A read failure is returned.
util::Status Serve(Session& session, int in_fd, int stop_fd);

// A write function for Session::New that writes each line and its line feed
// to fd. Write failures are ignored: the host has gone, and the end of its
// input will end the session.
std::function<void(std::string_view)> LineWriter(int fd);

}  // namespace mcp
