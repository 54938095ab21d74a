#include "mcp/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "util/json_lenient.h"
#include "util/mutex.h"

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

// A tool as tools/list gives it: name, title, description, input schema and
// annotations, the parts that are empty left out.
json::object ListedTool(const Tool& tool) {
  const ToolAnnotations& a = tool.annotations;
  json::object listed{{"name", tool.name}};
  if (!a.title.empty()) listed["title"] = a.title;
  listed["description"] = tool.description;
  listed["inputSchema"] = tool.input_schema;
  json::object annotations;
  if (!a.title.empty()) annotations["title"] = a.title;
  for (const auto& [key, hint] : {std::pair{"readOnlyHint", a.read_only_hint},
                                  std::pair{"destructiveHint", a.destructive_hint},
                                  std::pair{"idempotentHint", a.idempotent_hint},
                                  std::pair{"openWorldHint", a.open_world_hint}}) {
    if (hint) annotations[key] = *hint;
  }
  if (!annotations.empty()) listed["annotations"] = std::move(annotations);
  return listed;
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

// About the memory a JSON value holds: its strings and a few words a value.
size_t ApproximateBytes(const json::value& v) {
  constexpr size_t kPerValue = 32;
  if (const json::string* s = v.if_string()) return kPerValue + s->size();
  size_t total = kPerValue;
  if (const json::object* o = v.if_object()) {
    for (const auto& member : *o) total += member.key().size() + ApproximateBytes(member.value());
  } else if (const json::array* a = v.if_array()) {
    for (const json::value& item : *a) total += ApproximateBytes(item);
  }
  return total;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The answers of one batch (2025-03-26): the reader fills in the answers it
// gives at once and leaves a null slot for each queued call; the array goes
// out when the last of them is done.
struct Batch : std::enable_shared_from_this<Batch> {
  json::array answers;
  // Queued calls not yet done, plus one while the reader still works
  // through the batch.
  size_t left = 1;
};

// A tool call waiting for the worker.
struct Call {
  json::value id;
  std::string key;  // id as JSON text
  size_t tool = 0;
  json::object arguments;
  std::shared_ptr<Batch> batch;  // null for a call of its own
  size_t slot = 0;               // its place in batch->answers
  size_t bytes = 0;              // about what its arguments hold
};

struct Session::State {
  Server server;
  std::vector<std::unique_ptr<valijson::Schema>> schemas;  // one per tool
  std::function<void(std::string_view)> write;

  util::Mutex write_mu;  // keeps lines whole
  // Set by Interrupt: nothing more is written.
  std::atomic<bool> silent = false;

  util::Mutex mu;                         // guards the members below and every Batch
  std::condition_variable work;           // a call was queued, or stopping was set
  std::condition_variable idle;           // the worker has nothing left to do
  std::string version GUARDED_BY(mu);     // negotiated revision; empty before initialize
  std::deque<Call> queue GUARDED_BY(mu);  // calls in arrival order
  size_t queued_bytes GUARDED_BY(mu) = 0;  // of the calls in queue
  bool busy GUARDED_BY(mu) = false;       // the worker runs a call or writes its answer
  bool stopping GUARDED_BY(mu) = false;   // the worker ends once the queue is empty
  // Ids (as JSON text) of the queued calls and the running one, and whether
  // the host cancelled the running one.
  std::map<std::string, bool> calls GUARDED_BY(mu);

  std::thread worker;

  void Write(std::string_view line) EXCLUDES(write_mu) {
    util::MutexLock lock(write_mu);
    if (!silent) write(line);
  }

  void Send(const json::object& message) { Write(util::json::Marshal(message)); }

  // Sends an answer, or adds it to a batch's answers.
  void Answer(json::object message, Batch* batch) EXCLUDES(mu) {
    if (batch == nullptr) {
      Send(message);
      return;
    }
    util::MutexLock lock(mu);
    batch->answers.push_back(std::move(message));
  }

  // One call of a batch less to wait for. Returns the batch's text when it
  // is complete and has answers, else nothing.
  std::optional<std::string> Settle(Batch& batch) REQUIRES(mu) {
    if (--batch.left > 0) return std::nullopt;
    json::array out;
    for (json::value& answer : batch.answers) {
      if (!answer.is_null()) out.push_back(std::move(answer));
    }
    if (out.empty()) return std::nullopt;
    return util::json::Marshal(out);
  }

  void HandleMessage(const json::value& message, Batch* batch);
  void HandleNotification(std::string_view method, const json::object* params);
  void HandleRequest(const json::value& id, std::string_view method, const json::value* params,
                     Batch* batch);
  json::object Initialize(const json::value& id, const json::value* params, Batch* batch);
  void CallTool(const json::value& id, const json::value* params, Batch* batch);
  void Cancel(const std::string& key) EXCLUDES(mu);
  ToolResult Run(size_t tool, json::object arguments);
  void Work() EXCLUDES(mu);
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
  try {
    state->worker = std::thread([s = state.get()] { s->Work(); });
  } catch (const std::system_error& e) {
    return util::Fail(std::string("tool call thread: ") + e.what());
  }
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() {
  {
    util::MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_all();
  state_->worker.join();
}

void Session::Wait() {
  util::MutexLock lock(state_->mu);
  while (!state_->queue.empty() || state_->busy) lock.Wait(state_->idle);
}

bool Session::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  util::MutexLock lock(state_->mu);
  while (!state_->queue.empty() || state_->busy)
    if (!lock.WaitUntil(state_->idle, deadline)) return state_->queue.empty() && !state_->busy;
  return true;
}

void Session::Interrupt(const std::function<void()>& abort_call) {
  state_->silent = true;
  {
    util::MutexLock lock(state_->mu);
    for (const Call& call : state_->queue) state_->calls.erase(call.key);
    state_->queue.clear();
    state_->queued_bytes = 0;
  }
  if (abort_call) abort_call();
  Wait();
}

void Session::RefuseLine() {
  state_->Send(ErrorAnswer(nullptr, kParseError, "Parse error: line too long"));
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
    util::MutexLock lock(state_->mu);
    batches = state_->version == kBatchVersion;
  }
  const json::array& items = message.get_array();
  if (!batches || items.empty()) {
    state_->Send(ErrorAnswer(nullptr, kInvalidRequest, "Invalid Request"));
    return;
  }
  auto batch = std::make_shared<Batch>();
  for (const json::value& item : items) state_->HandleMessage(item, batch.get());
  std::optional<std::string> text;
  {
    util::MutexLock lock(state_->mu);
    text = state_->Settle(*batch);
  }
  if (text) state_->Write(*text);
}

void Session::State::HandleMessage(const json::value& message, Batch* batch) {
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
  Cancel(util::json::Marshal(*request));
}

void Session::State::Cancel(const std::string& key) {
  std::optional<std::string> batch_text;
  {
    util::MutexLock lock(mu);
    auto it = calls.find(key);
    if (it == calls.end()) return;
    auto queued = std::ranges::find(queue, key, &Call::key);
    if (queued == queue.end()) {
      it->second = true;  // running: its answer is dropped
      return;
    }
    calls.erase(it);
    if (queued->batch) batch_text = Settle(*queued->batch);
    queued_bytes -= queued->bytes;
    queue.erase(queued);
  }
  if (batch_text) Write(*batch_text);
}

void Session::State::HandleRequest(const json::value& id, std::string_view method,
                                   const json::value* params, Batch* batch) {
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
    util::MutexLock lock(mu);
    started = !version.empty();
  }
  if (!started) {
    Answer(ErrorAnswer(id, kInvalidRequest, "Server not initialized"), batch);
    return;
  }
  if (method == "tools/list") {
    json::array tools;
    for (const Tool& tool : server.tools) tools.push_back(ListedTool(tool));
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
                                        Batch* batch) {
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
    util::MutexLock lock(mu);
    if (!version.empty()) return ErrorAnswer(id, kInvalidRequest, "Already initialized");
    version = chosen;
  }
  return ResultAnswer(
      id, json::object{{"protocolVersion", chosen},
                       {"capabilities", {{"tools", json::object{}}}},
                       {"serverInfo", {{"name", server.name}, {"version", server.version}}}});
}

void Session::State::CallTool(const json::value& id, const json::value* params, Batch* batch) {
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
  std::string key = util::json::Marshal(id);
  size_t bytes = ApproximateBytes(arguments);
  bool full;
  {
    util::MutexLock lock(mu);
    full = !queue.empty() && queued_bytes + bytes > kMaxQueuedBytes;
    if (!full && !calls.contains(key)) {
      Call call{id, key, index, std::move(arguments), nullptr, 0, bytes};
      queued_bytes += bytes;
      if (batch != nullptr) {
        call.batch = batch->shared_from_this();
        call.slot = batch->answers.size();
        batch->answers.push_back(nullptr);
        ++batch->left;
      }
      calls.emplace(std::move(key), false);
      queue.push_back(std::move(call));
      work.notify_one();
      return;
    }
  }
  if (full) {
    Answer(ErrorAnswer(id, kServerBusy,
                       "Server busy: too many tool calls are waiting; send this one again once "
                       "earlier calls are answered"),
           batch);
    return;
  }
  Answer(ErrorAnswer(id, kInvalidRequest, "Request id already in use"), batch);
}

void Session::State::Work() {
  util::MutexLock lock(mu);
  for (;;) {
    while (!stopping && queue.empty()) lock.Wait(work);
    if (queue.empty()) return;
    Call call = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= call.bytes;
    busy = true;
    lock.Unlock();
    ToolResult result = Run(call.tool, std::move(call.arguments));
    json::object answer = ResultAnswer(call.id, ToolAnswer(result));
    std::optional<std::string> text;
    lock.Lock();
    auto entry = calls.find(call.key);
    bool cancelled = entry->second;
    calls.erase(entry);
    if (call.batch) {
      if (!cancelled) call.batch->answers[call.slot] = std::move(answer);
      text = Settle(*call.batch);
    } else if (!cancelled) {
      text = util::json::Marshal(answer);
    }
    if (text) {
      lock.Unlock();
      Write(*text);
      lock.Lock();
    }
    busy = false;
    if (queue.empty()) idle.notify_all();
  }
}

ToolResult Session::State::Run(size_t tool, json::object arguments) {
  json::value target(std::move(arguments));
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

util::Status Serve(Session& session, int in_fd, int stop_fd,
                   const std::function<void()>& abort_call, size_t max_line) {
  auto interrupted = [&] {
    session.Interrupt(abort_call);
    return util::Fail("interrupted");
  };
  // The part of the current line read so far. Each byte read is looked at
  // once: complete lines in a read are handed on where they lie, and only
  // the start of a line that goes on in the next read is kept.
  std::string line;
  bool skipping = false;  // the current line is too long and is dropped
  std::vector<char> buf(65536);
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) return interrupted();
    if (fds[0].revents == 0) continue;
    ssize_t n = read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t end = data.find('\n');
      bool whole = end != std::string_view::npos;
      std::string_view part = data.substr(0, end);
      if (!skipping && line.size() + part.size() > max_line) {
        skipping = true;
        std::string().swap(line);
        session.RefuseLine();
      }
      if (!skipping) {
        if (whole && line.empty()) {
          session.HandleLine(part);
        } else {
          line.append(part);
          if (whole) {
            session.HandleLine(line);
            if (line.capacity() > buf.size()) {
              std::string().swap(line);
            } else {
              line.clear();
            }
          }
        }
      }
      if (!whole) break;
      skipping = false;
      data.remove_prefix(end + 1);
    }
  }
  if (!skipping) session.HandleLine(line);
  // The host has ended the session: a call still waiting, or running on a
  // server that does not answer, is not waited for.
  session.Interrupt(abort_call);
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
