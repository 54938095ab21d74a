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
// part (1.0, 1e2) counts as an integer and reaches the handler as one.
//
// Tool calls run one at a time, in the order they arrived, on one worker
// thread of the session, while the host still gets answers to ping and
// tools/list. A call the host cancels (notifications/cancelled) before it
// starts never runs; one that has started finishes, and neither gets an
// answer. The calls waiting to run may hold kMaxQueuedBytes of arguments
// between them (one call is always let in); a call past that is answered at
// once with the error kServerBusy.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mcp {

// Newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

// What the arguments of the calls waiting to run may take, about.
inline constexpr size_t kMaxQueuedBytes = size_t{32} << 20;
// The JSON-RPC error code of a call refused because too much is queued.
inline constexpr int kServerBusy = -32000;

// One text content; is_error marks a failed call.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// What a host shows the person and weighs before it lets a call run (the
// tool annotations): a short title, and hints about the call's effects. The
// title, when given, goes out as the tool's "title" and as the annotations'
// one; a hint left unset is not sent, and a host then assumes the worst
// (a call that changes things, destructively, not idempotent, in an open
// world). Without a title or any hint the tool has no annotations.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;    // changes nothing
  std::optional<bool> destructive_hint;  // may remove or overwrite
  std::optional<bool> idempotent_hint;   // a repeated call changes nothing more
  std::optional<bool> open_world_hint;   // reaches beyond the tool's own domain
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;  // a JSON Schema (draft 7 keywords)
  // Receives arguments that passed input_schema. Runs on a session's
  // worker thread, one call at a time per session.
  std::function<ToolResult(const boost::json::object& arguments)> handler;
  ToolAnnotations annotations;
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
  // does not compile or the worker thread cannot be started.
  static util::Result<std::unique_ptr<Session>> New(Server server,
                                                    std::function<void(std::string_view)> write);
  // Runs the calls still queued, then ends the worker.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message line from the host. Blank lines are ignored. Called
  // from one thread at a time.
  void HandleLine(std::string_view line);

  // Answers a line that was too long to be read with a parse error.
  void RefuseLine();

  // Returns once every tool call queued so far has finished and been
  // answered; the variant with a limit tells whether that happened in time.
  void Wait();
  bool Wait(std::chrono::milliseconds limit);

  // Ends the session's work: the queued calls are dropped, abort_call (when
  // given) is called to make the running call return soon, and nothing more
  // is written, not even the running call's answer. Returns once no call
  // runs.
  void Interrupt(const std::function<void()>& abort_call);

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The longest line Serve reads, well above the largest valid call: a
// letter or notes of 2 MiB whose text JSON escapes to six times its size.
inline constexpr size_t kMaxLine = size_t{64} << 20;

// Reads lines from in_fd and hands them to session until the input ends or
// stop_fd becomes readable. Either way session.Interrupt(abort_call) follows:
// the queued calls are dropped and the running one is made to return soon,
// rather than waited for. The end of input is how the host ends the session
// (success); a readable stop_fd gives the error "interrupted". A line longer
// than max_line is answered with a parse error and skipped without being
// kept. A read failure is returned.
util::Status Serve(Session& session, int in_fd, int stop_fd,
                   const std::function<void()>& abort_call = {}, size_t max_line = kMaxLine);

// A write function for Session::New that writes each line and its line feed
// to fd. Write failures are ignored: the host has gone, and the end of its
// input will end the session.
std::function<void(std::string_view)> LineWriter(int fd);

}  // namespace mcp
