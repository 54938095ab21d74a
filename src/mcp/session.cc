#include "mcp/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "util/json_lenient.h"

namespace mcp {
namespace {

namespace json = boost::json;

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The revision that still allowed JSON-RPC batches.
constexpr std::string_view kBatchVersion = "2025-03-26";

json::object ErrorAnswer(const json::value& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json::object ResultAnswer(const json::value& id, json::value result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::object ToolAnswer(const ToolResult& result) {
  json::object out{{"content", json::array{json::object{{"type", "text"}, {"text", result.text}}}}};
  if (result.is_error) out["isError"] = true;
  return out;
}

// MCP request ids are strings or integers.
bool ValidID(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// JSON Schema counts a number without a fractional part as an integer
// however it is written (1.0, 1e2); such numbers within the 64-bit range
// become integers before the schema check, so handlers see one form.
void IntegralToInt(json::value& v) {
  if (double* d = v.if_double()) {
    if (std::trunc(*d) == *d && *d >= -0x1p63 && *d < 0x1p63) v = static_cast<int64_t>(*d);
  } else if (json::object* o = v.if_object()) {
    for (auto& member : *o) IntegralToInt(member.value());
  } else if (json::array* a = v.if_array()) {
    for (json::value& item : *a) IntegralToInt(item);
  }
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Session::State {
  Server server;
  std::vector<std::unique_ptr<valijson::Schema>> schemas;  // one per tool
  std::function<void(std::string_view)> write;

  std::mutex write_mu;  // keeps lines whole

  std::mutex mu;  // guards the members below
  std::condition_variable idle;
  std::string version;  // negotiated revision; empty before initialize
  int running = 0;      // tool calls on their own threads
  // The threads of tool calls; a thread that is done puts its id in
  // finished, and it is joined at the next call or at Wait, so that no
  // thread outlives the session and finished ones do not pile up.
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;
  // Requests of running calls by their id's JSON text, and whether the host
  // cancelled them.
  std::map<std::string, bool> calls;

  void Send(const json::object& message) {
    std::string line = util::json::Marshal(message);
    std::lock_guard lock(write_mu);
    write(line);
  }

  // Sends an answer, or adds it to a batch's answers.
  void Answer(json::object message, json::array* batch) {
    if (batch != nullptr) {
      batch->push_back(std::move(message));
    } else {
      Send(message);
    }
  }

  void HandleMessage(const json::value& message, json::array* batch);
  void HandleNotification(std::string_view method, const json::object* params);
  void HandleRequest(const json::value& id, std::string_view method, const json::value* params,
                     json::array* batch);
  json::object Initialize(const json::value& id, const json::value* params, json::array* batch);
  void CallTool(const json::value& id, const json::value* params, json::array* batch);
  ToolResult Run(size_t tool, const json::object& arguments);
  // Joins the threads of calls that are done.
  void JoinFinished();
};

util::Result<std::unique_ptr<Session>> Session::New(Server server,
                                                    std::function<void(std::string_view)> write) {
  auto state = std::make_unique<State>();
  for (const Tool& tool : server.tools) {
    auto schema = std::make_unique<valijson::Schema>();
    json::value doc = tool.input_schema;
    try {
      valijson::SchemaParser parser;
      valijson::adapters::BoostJsonAdapter adapter(doc);
      parser.populateSchema(adapter, *schema);
    } catch (const std::exception& e) {
      return util::Fail("input schema of " + tool.name + ": " + e.what());
    }
    state->schemas.push_back(std::move(schema));
  }
  state->server = std::move(server);
  state->write = std::move(write);
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() { Wait(); }

void Session::Wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
  lock.unlock();
  state_->JoinFinished();
}

void Session::HandleLine(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return;
  boost::system::error_code ec;
  json::value message = json::parse(line, ec);
  if (ec) {
    state_->Send(ErrorAnswer(nullptr, kParseError, "Parse error"));
    return;
  }
  if (!message.is_array()) {
    state_->HandleMessage(message, nullptr);
    return;
  }
  bool batches;
  {
    std::lock_guard lock(state_->mu);
    batches = state_->version == kBatchVersion;
  }
  const json::array& items = message.get_array();
  if (!batches || items.empty()) {
    state_->Send(ErrorAnswer(nullptr, kInvalidRequest, "Invalid Request"));
    return;
  }
  json::array answers;
  for (const json::value& item : items) state_->HandleMessage(item, &answers);
  if (answers.empty()) return;
  std::string text = util::json::Marshal(answers);
  std::lock_guard lock(state_->write_mu);
  state_->write(text);
}

void Session::State::HandleMessage(const json::value& message, json::array* batch) {
  const json::object* obj = message.if_object();
  if (obj == nullptr) {
    Answer(ErrorAnswer(nullptr, kInvalidRequest, "Invalid Request"), batch);
    return;
  }
  const json::value* id = obj->if_contains("id");
  const json::value* method = obj->if_contains("method");
  // The host's answers to requests of ours: this server sends none.
  if (method == nullptr && id != nullptr && (obj->contains("result") || obj->contains("error"))) {
    return;
  }
  const json::value* jsonrpc = obj->if_contains("jsonrpc");
  bool well_formed = jsonrpc != nullptr && jsonrpc->is_string() && jsonrpc->get_string() == "2.0" &&
                     method != nullptr && method->is_string() && (id == nullptr || ValidID(*id));
  if (!well_formed) {
    json::value answer_id = id != nullptr && ValidID(*id) ? *id : nullptr;
    Answer(ErrorAnswer(answer_id, kInvalidRequest, "Invalid Request"), batch);
    return;
  }
  const json::value* params = obj->if_contains("params");
  if (params != nullptr && params->is_null()) params = nullptr;
  std::string_view name = method->get_string();
  if (id == nullptr) {
    HandleNotification(name, params != nullptr ? params->if_object() : nullptr);
  } else {
    HandleRequest(*id, name, params, batch);
  }
}

void Session::State::HandleNotification(std::string_view method, const json::object* params) {
  if (method != "notifications/cancelled" || params == nullptr) return;
  const json::value* request = params->if_contains("requestId");
  if (request == nullptr) return;
  std::string key = util::json::Marshal(*request);
  std::lock_guard lock(mu);
  if (auto it = calls.find(key); it != calls.end()) it->second = true;
}

void Session::State::HandleRequest(const json::value& id, std::string_view method,
                                   const json::value* params, json::array* batch) {
  if (params != nullptr && !params->is_object()) {
    Answer(ErrorAnswer(id, kInvalidParams, "params must be an object"), batch);
    return;
  }
  if (method == "initialize") {
    Answer(Initialize(id, params, batch), batch);
    return;
  }
  if (method == "ping") {
    Answer(ResultAnswer(id, json::object{}), batch);
    return;
  }
  bool started;
  {
    std::lock_guard lock(mu);
    started = !version.empty();
  }
  if (!started) {
    Answer(ErrorAnswer(id, kInvalidRequest, "Server not initialized"), batch);
    return;
  }
  if (method == "tools/list") {
    json::array tools;
    for (const Tool& tool : server.tools) {
      tools.push_back(json::object{{"name", tool.name},
                                   {"description", tool.description},
                                   {"inputSchema", tool.input_schema}});
    }
    Answer(ResultAnswer(id, json::object{{"tools", std::move(tools)}}), batch);
    return;
  }
  if (method == "tools/call") {
    CallTool(id, params, batch);
    return;
  }
  Answer(ErrorAnswer(id, kMethodNotFound, "Method not found: " + std::string(method)), batch);
}

json::object Session::State::Initialize(const json::value& id, const json::value* params,
                                        json::array* batch) {
  if (batch != nullptr) {
    return ErrorAnswer(id, kInvalidRequest, "initialize must not be part of a batch");
  }
  const json::value* asked =
      params != nullptr ? params->get_object().if_contains("protocolVersion") : nullptr;
  if (asked == nullptr || !asked->is_string()) {
    return ErrorAnswer(id, kInvalidParams, "protocolVersion must be a string");
  }
  std::string chosen(kProtocolVersions.front());
  if (std::ranges::find(kProtocolVersions, std::string_view(asked->get_string())) !=
      kProtocolVersions.end()) {
    chosen = asked->get_string();
  }
  {
    std::lock_guard lock(mu);
    if (!version.empty()) return ErrorAnswer(id, kInvalidRequest, "Already initialized");
    version = chosen;
  }
  return ResultAnswer(
      id, json::object{{"protocolVersion", chosen},
                       {"capabilities", {{"tools", json::object{}}}},
                       {"serverInfo", {{"name", server.name}, {"version", server.version}}}});
}

void Session::State::CallTool(const json::value& id, const json::value* params,
                              json::array* batch) {
  const json::value* name = params != nullptr ? params->get_object().if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    Answer(ErrorAnswer(id, kInvalidParams, "name must be a string"), batch);
    return;
  }
  auto tool = std::ranges::find(server.tools, std::string_view(name->get_string()), &Tool::name);
  if (tool == server.tools.end()) {
    Answer(ErrorAnswer(id, kInvalidParams, "Unknown tool: " + std::string(name->get_string())),
           batch);
    return;
  }
  json::object arguments;
  if (const json::value* given = params->get_object().if_contains("arguments");
      given != nullptr && !given->is_null()) {
    if (!given->is_object()) {
      Answer(ErrorAnswer(id, kInvalidParams, "arguments must be an object"), batch);
      return;
    }
    arguments = given->get_object();
  }
  size_t index = tool - server.tools.begin();
  if (batch != nullptr) {
    Answer(ResultAnswer(id, ToolAnswer(Run(index, arguments))), batch);
    return;
  }
  std::string key = util::json::Marshal(id);
  {
    std::lock_guard lock(mu);
    if (!calls.emplace(key, false).second) {
      Answer(ErrorAnswer(id, kInvalidRequest, "Request id already in use"), nullptr);
      return;
    }
    ++running;
  }
  JoinFinished();
  // The new thread records itself as finished under the lock, which is held
  // until it is in threads.
  std::lock_guard lock(mu);
  std::thread call([this, id, key, index, arguments = std::move(arguments)] {
    ToolResult result = Run(index, arguments);
    bool cancelled;
    {
      std::lock_guard lock(mu);
      cancelled = calls[key];
      calls.erase(key);
    }
    if (!cancelled) Send(ResultAnswer(id, ToolAnswer(result)));
    std::lock_guard lock(mu);
    finished.push_back(std::this_thread::get_id());
    --running;
    idle.notify_all();
  });
  threads.emplace(call.get_id(), std::move(call));
}

void Session::State::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    for (std::thread::id id : finished) {
      auto it = threads.find(id);
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
  }
  for (std::thread& t : done) t.join();
}

ToolResult Session::State::Run(size_t tool, const json::object& arguments) {
  json::value target = arguments;
  IntegralToInt(target);
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::BoostJsonAdapter adapter(target);
  if (!validator.validate(*schemas[tool], adapter, &results)) {
    std::string text = "Аргументы не подходят к схеме инструмента " + server.tools[tool].name + ":";
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      text += "\n";
      for (const std::string& part : error.context) text += part;
      text += ": " + error.description;
    }
    return {text, true};
  }
  return server.tools[tool].handler(target.get_object());
}

util::Status Serve(Session& session, int in_fd, int stop_fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      session.Wait();
      return util::Fail("interrupted");
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      session.HandleLine(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  session.HandleLine(pending);
  session.Wait();
  return util::Ok();
}

std::function<void(std::string_view)> LineWriter(int fd) {
  return [fd](std::string_view line) {
    std::string out(line);
    out += '\n';
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
}

}  // namespace mcp
