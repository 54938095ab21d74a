/*
 * Tests a JSON-RPC session that answers lines sent by a host. Session::New takes a server with its
 * tools and a callback that receives each answer line, HandleLine takes one input line, and Wait
 * blocks until queued tool calls finish. The fixture collects answers under a mutex and offers an
 * echoing tool plus a tool that blocks on a condition variable until released. That lets tests
 * keep one call running while they queue, cancel or overflow others. Serve drives a session from a
 * descriptor until end of input or a readable stop descriptor, and ServeTest runs it on a thread
 * over pipes.
 */
#include "mcp/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/json_lenient.h"

namespace mcp {
namespace {

namespace json = boost::json;

// A session whose answers are collected, with one tool "echo" that answers
// its argument "say" (and notes what it said and on which thread) and one
// tool "hold" that waits until released.
class SessionTest : public ::testing::Test {
 protected:
  // The negotiation test calls this again to get a fresh, uninitialized session. The old session
  // is destroyed when session_ is reassigned.
  void SetUp() override {
    Server server{"ulvane-test", "1.2.3", {}};
    // An additionalProperties schema of {"not":{}} matches nothing, so any property besides say is
    // refused.
    json::object echo_schema = json::parse(R"({"type":"object",
        "properties":{"say":{"type":"string"}},"required":["say"],
        "additionalProperties":{"not":{}}})")
                                   .as_object();
    server.tools.push_back({"echo", "Echoes.", echo_schema, [this](const json::object& args) {
                              // The counter is atomic, so it is bumped outside the lock. said_ and
                              // threads_ record call order and the running thread under said_mu_.
                              ++echo_runs_;
                              std::lock_guard lock(said_mu_);
                              said_.emplace_back(args.at("say").as_string());
                              threads_.insert(std::this_thread::get_id());
                              return ToolResult{std::string(args.at("say").as_string()), false};
                            }});
    server.tools.push_back(
        {"hold",
         "Waits.",
         json::object{{"type", "object"}},
         [this](const json::object&) {
           // Bumps holding_ and notifies so WaitHolding sees the call has started. It then blocks
           // until Release sets released_, with hold_mu_ unlocked during the wait.
           std::unique_lock lock(hold_mu_);
           ++holding_;
           hold_cv_.notify_all();
           hold_cv_.wait(lock, [&] { return released_; });
           return ToolResult{"released", false};
         },
         {.title = "Подождать", .read_only_hint = true, .open_world_hint = false}});
    // Answers can be written from a thread other than the test's, hence out_mu_.
    auto session = Session::New(std::move(server), [this](std::string_view line) {
      std::lock_guard lock(out_mu_);
      out_.push_back(std::string(line));
    });
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    session_ = std::move(*session);
  }

  // Releasing first lets a held call return before the session is destroyed.
  void TearDown() override {
    Release();
    session_.reset();
  }

  // Hands one line to the session, waits for its tool calls and returns
  // the answers it wrote, parsed.
  std::vector<json::value> Send(std::string_view line) {
    session_->HandleLine(line);
    // Wait covers tool calls this line queued. Answers written directly are already in out_.
    session_->Wait();
    return Take();
  }

  std::vector<json::value> Take() {
    std::lock_guard lock(out_mu_);
    std::vector<json::value> parsed;
    for (const std::string& l : out_) {
      // Every answer must be exactly one line with no line feed inside. Malformed output makes the
      // parse throw.
      EXPECT_EQ(l.find('\n'), std::string::npos);
      parsed.push_back(json::parse(l));
    }
    out_.clear();
    return parsed;
  }

  json::value One(std::string_view line) {
    auto answers = Send(line);
    EXPECT_EQ(answers.size(), 1u) << line;
    // Returns null when nothing came, after the count check has already flagged it.
    return answers.empty() ? json::value() : answers[0];
  }

  // The initialize request gets exactly one answer, and the initialized notification that follows
  // gets none.
  void Initialize(std::string_view version = "2025-06-18") {
    One(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
        std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_TRUE(Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").empty());
  }

  // holding_ never resets, so n counts every start of the hold tool in the test so far.
  void WaitHolding(int n) {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait(lock, [&] { return holding_ >= n; });
  }

  // Arguments are pasted in as raw JSON text, so callers can send malformed or non-object
  // arguments.
  static std::string Call(int id, std::string_view tool, std::string_view arguments = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(arguments) + "}}";
  }

  static std::string Echo(int id, std::string_view say) {
    // say is pasted unescaped, so it must not contain quotes or backslashes.
    return Call(id, "echo", R"({"say":")" + std::string(say) + R"("})");
  }

  // A notification carries no id of its own, so it never gets an answer.
  static std::string Cancel(int id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(id) + R"(,"reason":"r"}})";
  }

  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Waits until n answers have been written (and not yet taken).
  void WaitAnswers(size_t n) {
    // Polls every 5 ms, because the writer callback signals nothing.
    for (;;) {
      {
        std::lock_guard lock(out_mu_);
        if (out_.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<Session> session_;
  std::mutex out_mu_;
  std::vector<std::string> out_;
  std::atomic<int> echo_runs_ = 0;
  std::mutex said_mu_;
  std::vector<std::string> said_;
  std::set<std::thread::id> threads_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  // Guarded by hold_mu_ together with released_.
  int holding_ = 0;
  // Tests that hold more than once set this back to false under hold_mu_.
  bool released_ = false;
};

// A known revision is echoed back. An unknown one, older or newer, gets the newest the session
// supports. SetUp runs per case because a second initialize on the same session is refused.
TEST_F(SessionTest, NegotiatesTheHostsRevisionOrTheNewest) {
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
               {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
               {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"}};
  for (const Case& c : cases) {
    SetUp();
    json::value answer = One(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)"
                             R"("protocolVersion":")" +
                             c.asked + R"(","capabilities":{}}})");
    EXPECT_EQ(util::json::Marshal(answer),
              R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + c.answered +
                  R"(","capabilities":{"tools":{}},)"
                  R"("serverInfo":{"name":"ulvane-test","version":"1.2.3"}}})")
        << c.asked;
  }
}

// Codes follow JSON-RPC: -32700 parse error, -32600 invalid request, -32601 unknown method, -32602
// invalid params. Before initialize, tools/list and tools/call are invalid requests. A line that
// cannot be parsed, or whose id is an object or null, answers with a null id. Text after the JSON
// value makes the line a parse error.
TEST_F(SessionTest, MalformedMessagesGetJsonRpcErrors) {
  struct Case {
    std::string line;
    int code;
    std::string id;  // the answer's id as JSON text
  } before[] = {
      {"{not json", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", -32700, "null"},
      {"[]", -32600, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "null"},
      {"42", -32600, "null"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, "1"},
      {R"({"id":"x","method":"ping"})", -32600, R"("x")"},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", -32600, "2"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":3})", -32600, "3"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", -32600, "4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})", -32600, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})", -32602, "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":[1]})", -32602, "7"},
  };
  for (const Case& c : before) {
    json::value answer = One(c.line);
    EXPECT_EQ(answer.at("error").at("code").as_int64(), c.code) << c.line;
    EXPECT_EQ(util::json::Marshal(answer.at("id")), c.id) << c.line;
    // An error answer never also carries a result.
    EXPECT_FALSE(answer.as_object().contains("result")) << c.line;
  }
  // A second initialize is an invalid request. A batch is still refused under the revision
  // Initialize negotiates by default. An array for arguments is invalid params here, while a null
  // is a tool error in the next test.
  Initialize();
  Case after[] = {
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})", -32601, "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})", -32602, "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", -32602, "10"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       -32602, "11"},
      {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       -32600, "12"},
      {R"([{"jsonrpc":"2.0","id":13,"method":"ping"}])", -32600, "null"},
  };
  for (const Case& c : after) {
    json::value answer = One(c.line);
    EXPECT_EQ(answer.at("error").at("code").as_int64(), c.code) << c.line;
    EXPECT_EQ(util::json::Marshal(answer.at("id")), c.id) << c.line;
  }
}

// Blank lines, notifications (including a cancel for an id never seen) and answers sent by the
// host all produce nothing, even before initialize.
TEST_F(SessionTest, NotificationsAndHostAnswersGetNoAnswer) {
  for (std::string_view line : {
           "",
           "   \r",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1}})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
           R"({"jsonrpc":"2.0","id":1,"result":{}})",
           R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})",
       }) {
    EXPECT_TRUE(Send(line).empty()) << line;
  }
}

TEST_F(SessionTest, PingAnswersBeforeAndAfterInitialize) {
  // Ping works before the handshake, and its params are optional.
  EXPECT_EQ(util::json::Marshal(One(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Initialize();
  EXPECT_EQ(util::json::Marshal(One(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{}})")),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
}

TEST_F(SessionTest, ListsToolsInOrder) {
  Initialize();
  json::value answer = One(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  const json::array& tools = answer.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  // Tools are listed in the order they were added, each with its schema unchanged.
  EXPECT_EQ(util::json::Marshal(tools[0]),
            R"({"name":"echo","description":"Echoes.","inputSchema":{"type":"object",)"
            R"("properties":{"say":{"type":"string"}},"required":["say"],)"
            R"("additionalProperties":{"not":{}}}})");
  // A title goes out twice; a hint left unset is not sent; a tool without
  // either has no annotations.
  EXPECT_EQ(util::json::Marshal(tools[1]),
            R"({"name":"hold","title":"Подождать","description":"Waits.",)"
            R"("inputSchema":{"type":"object"},)"
            R"("annotations":{"title":"Подождать","readOnlyHint":true,"openWorldHint":false}})");
}

// Arguments are checked against the tool's schema before the handler runs. A refusal is a tool
// result with isError and text naming the tool, not a JSON-RPC error, so echo_runs_ stays at one
// across the five refusals.
TEST_F(SessionTest, ChecksArgumentsBeforeTheHandler) {
  Initialize();
  json::value ok = One(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"say":"привет"}}})");
  EXPECT_EQ(util::json::Marshal(ok),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"привет"}]}})");
  EXPECT_EQ(echo_runs_, 1);
  for (std::string_view arguments :
       {R"({})", R"({"say":1})", R"({"say":"a","loud":true})", R"({"say":null})", "null"}) {
    json::value refused = One(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)" +
        std::string(arguments) + "}}");
    const json::object& result = refused.at("result").as_object();
    EXPECT_EQ(result.at("isError"), true) << arguments;
    EXPECT_NE(result.at("content").at(0).at("text").as_string().find("echo"), std::string::npos);
  }
  EXPECT_EQ(echo_runs_, 1);
}

// Numbers equal to an integer reach the handler as integers, including negative zero and the
// lowest signed 64-bit value. Fractions, values above the signed 64-bit range and exponents that
// overflow are refused.
TEST(SessionNumbersTest, IntegralNumbersAreIntegersHoweverWritten) {
  Server server{"ulvane-test", "1", {}};
  server.tools.push_back({"count", "Counts.",
                          json::parse(R"({"type":"object",
      "properties":{"n":{"type":"integer"},"more":{"type":"array","items":{"type":"integer"}}},
      "additionalProperties":{"not":{}}})")
                              .as_object(),
                          [](const json::object& args) {
                            return ToolResult{util::json::Marshal(args), false};
                          }});
  std::vector<std::string> out;
  auto session = Session::New(std::move(server), [&](std::string_view l) { out.emplace_back(l); });
  ASSERT_TRUE(session.has_value());
  (*session)->HandleLine(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  struct {
    std::string arguments, handler_saw;  // empty: refused
  } cases[] = {
      {R"({"n":7})", R"({"n":7})"},
      {R"({"n":1.0})", R"({"n":1})"},
      {R"({"n":1e2})", R"({"n":100})"},
      {R"({"n":-0.0})", R"({"n":0})"},
      {R"({"n":-9223372036854775808.0})", R"({"n":-9223372036854775808})"},
      {R"({"more":[2.0,3]})", R"({"more":[2,3]})"},
      {R"({"n":1.5})", ""},
      {R"({"n":9223372036854775808.0})", ""},
      {R"({"n":18446744073709551615})", ""},
      {R"({"n":1e400})", ""},
      {R"({"more":[2.5]})", ""},
  };
  // out is cleared per case so that exactly one answer is expected. Wait lets the call finish on
  // the session's worker first.
  for (const auto& c : cases) {
    out.clear();
    (*session)->HandleLine(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":)" +
        c.arguments + "}}");
    (*session)->Wait();
    ASSERT_EQ(out.size(), 1u) << c.arguments;
    json::value answer = json::parse(out[0]);
    const json::object& result = answer.at("result").as_object();
    if (c.handler_saw.empty()) {
      EXPECT_EQ(result.at("isError"), true) << c.arguments;
    } else {
      // A successful call has no isError field. The handler marshals the arguments it saw, which
      // shows how the numbers were normalised.
      EXPECT_FALSE(result.contains("isError")) << c.arguments << ": " << out[0];
      EXPECT_EQ(result.at("content").at(0).at("text").as_string(), c.handler_saw) << c.arguments;
    }
  }
}

TEST_F(SessionTest, CallsRunOneAtATimeInArrivalOrderOnOneThread) {
  Initialize();
  int in[2], stop[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(stop), 0);
  // The host sends every call at once, then closes its end once answered.
  constexpr int kCalls = 300;
  // The host closes its end only after all answers arrive, since end of input aborts a running
  // call, as the ServeTest case shows.
  std::thread host([&] {
    std::string input;
    for (int i = 1; i <= kCalls; ++i) input += Echo(i, std::to_string(i)) + "\n";
    for (size_t done = 0; done < input.size();) {
      ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    WaitAnswers(kCalls);
    close(in[1]);
  });
  // Serve runs on the test thread and returns once the host closes in[1]. The stop pipe is never
  // written.
  EXPECT_TRUE(Serve(*session_, in[0], stop[0]).has_value());
  host.join();
  auto answers = Take();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (int i = 1; i <= kCalls; ++i) {
    EXPECT_EQ(answers[i - 1].at("id"), i);
    EXPECT_EQ(said_[i - 1], std::to_string(i));
  }
  // Every echo ran on the same single thread, and never on the thread that fed the lines.
  ASSERT_EQ(threads_.size(), 1u);
  EXPECT_NE(*threads_.begin(), std::this_thread::get_id());
  for (int fd : {in[0], stop[0], stop[1]}) close(fd);
}

TEST_F(SessionTest, CancelledCallsGetNoAnswerAndQueuedOnesNeverRun) {
  Initialize();
  // The hold call occupies the worker. Each later line is either queued behind it or answered at
  // once.
  session_->HandleLine(Call(1, "hold"));
  WaitHolding(1);
  for (int id : {2, 3, 4}) session_->HandleLine(Echo(id, std::to_string(id)));
  session_->HandleLine(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  session_->HandleLine(Echo(1, "again"));    // id 1 is still running
  session_->HandleLine(Cancel(3));           // queued: dropped at once
  session_->HandleLine(Cancel(1));           // running: its answer is dropped
  session_->HandleLine(Echo(3, "3 again"));  // a cancelled call's id is free again
  // Only the ping and the duplicate id 1 are answered before release. A duplicate of a running id
  // is an invalid request.
  auto meanwhile = Take();
  ASSERT_EQ(meanwhile.size(), 2u);
  EXPECT_EQ(meanwhile[0].at("id"), 5);  // ping answered while a call runs
  EXPECT_EQ(meanwhile[1].at("id"), 1);
  EXPECT_EQ(meanwhile[1].at("error").at("code"), -32600);
  EXPECT_EQ(echo_runs_, 0);  // nothing runs beside the held call
  Release();
  session_->Wait();
  auto answers = Take();
  // The cancelled hold writes nothing and the first id 3 was dropped, so the answers are 2, 4,
  // then the re-sent 3.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].at("id"), 2);
  EXPECT_EQ(answers[1].at("id"), 4);
  EXPECT_EQ(answers[2].at("id"), 3);
  EXPECT_EQ(said_, (std::vector<std::string>{"2", "4", "3 again"}));
}

// The calls waiting to run hold a bounded amount: past it a call is refused
// at once as busy, while one more small call still fits; once the queue has
// run, the same calls are let in again.
TEST_F(SessionTest, QueuedCallsAreBoundedByTheirSize) {
  // The bound is on queued size, and each echo line carries 7 MiB of text.
  Initialize();
  const std::string big(7 << 20, 'b');  // four fit in the bound, five do not
  for (int round = 0; round < 2; ++round) {
    {
      // Reset under the lock so that this round's hold call blocks again.
      std::lock_guard lock(hold_mu_);
      released_ = false;
    }
    int base = round * 100;
    session_->HandleLine(Call(base + 1, "hold"));
    // holding_ is cumulative across rounds, hence round + 1.
    WaitHolding(round + 1);
    for (int id = base + 2; id <= base + 6; ++id) session_->HandleLine(Echo(id, big));
    session_->HandleLine(Echo(base + 7, "small"));
    auto refused = Take();
    // Only the fifth big call, id base + 6, is refused, and at once while the hold still runs.
    ASSERT_EQ(refused.size(), 1u) << round;
    EXPECT_EQ(refused[0].at("id"), base + 6);
    EXPECT_EQ(refused[0].at("error").at("code"), kServerBusy);
    EXPECT_TRUE(refused[0].at("error").at("message").as_string().starts_with("Server busy"));
    Release();
    session_->Wait();
    auto answers = Take();
    // The hold, four big echoes and the small one give six answers, none an error.
    ASSERT_EQ(answers.size(), 6u) << round;
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_FALSE(answers[i].as_object().contains("error"));
    EXPECT_EQ(answers[5].at("id"), base + 7);
  }
  // Five echoes ran in each of the two rounds.
  EXPECT_EQ(echo_runs_, 10);
}

// With this revision a batch is accepted. Its answers come back as one array in item order,
// notifications inside add nothing, and a non-object item gets an invalid request with a null id.
TEST_F(SessionTest, BatchesOnlyInTheRevisionThatHasThem) {
  Initialize("2025-03-26");
  auto answers = Send(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"say":"b"}}},)"
      R"(5])");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(util::json::Marshal(answers[0]),
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"b"}]}},)"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])");
  // A batch holding only notifications gets no answer at all.
  EXPECT_TRUE(Send(R"([{"jsonrpc":"2.0","method":"notifications/x"}])").empty());

  // A batch's calls queue like others and can be cancelled one by one; the
  // batch is answered when the last of them is done.
  std::string batch_line = Call(3, "hold");
  for (const std::string& item : {Echo(4, "c"), Echo(5, "d")}) batch_line += "," + item;
  session_->HandleLine("[" + batch_line + "]");
  WaitHolding(1);
  // Cancelling a queued item removes only that item from the batch.
  session_->HandleLine(Cancel(4));
  session_->HandleLine(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  // The batch stays unanswered while its hold item runs, but a ping outside it is answered at
  // once.
  answers = Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("id"), 6);
  Release();
  session_->Wait();
  answers = Take();
  ASSERT_EQ(answers.size(), 1u);
  // The cancelled item is simply absent from the batch answer rather than present as an error.
  const json::array& batch = answers[0].as_array();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].at("id"), 3);
  EXPECT_EQ(batch[1].at("id"), 5);
  EXPECT_EQ(said_, (std::vector<std::string>{"b", "d"}));
}

TEST_F(SessionTest, ServeReadsLinesUntilTheEndOfInput) {
  int in[2], stop[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(stop), 0);
  // The empty line between the two pings is skipped. The last ping lacks a line feed and is still
  // handled when input ends.
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // no final line feed
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  EXPECT_TRUE(Serve(*session_, in[0], stop[0]).has_value());
  auto answers = Take();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].at("id"), 2);

  // A readable stop descriptor ends the run with an error while input is open.
  ASSERT_EQ(pipe(in), 0);
  // The stop byte is already waiting before Serve starts, so Serve returns an error even though
  // input stays open.
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  auto stopped = Serve(*session_, in[0], stop[0]);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "interrupted");
  for (int fd : {in[0], in[1], stop[0], stop[1]}) close(fd);
}

// Serve on pipes, run on a thread of its own while the test plays the host.
class ServeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(pipe(in_), 0);
    ASSERT_EQ(pipe(stop_), 0);
  }
  // If Serve still runs, writes to the stop pipe and joins before closing descriptors. Ends
  // already closed are marked -1 and skipped.
  void TearDown() override {
    if (serve_.joinable()) {
      Interrupt();
      Result();
    }
    for (int fd : {in_[0], in_[1], stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    SessionTest::TearDown();
  }

  void Start(size_t max_line = kMaxLine) {
    // result_ is written on the serve thread and read only after the join in Result.
    serve_ = std::thread([this, max_line] {
      result_ = Serve(
          *session_, in_[0], stop_[0], [this] { Abort(); }, max_line);
    });
  }
  void Input(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(in_[1], data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void EndInput() {
    close(in_[1]);
    // Marked -1 so TearDown does not close it twice.
    in_[1] = -1;
  }
  void Interrupt() { ASSERT_EQ(write(stop_[1], "i", 1), 1); }
  void InterruptWithCallsQueued();
  util::Status Result() {
    serve_.join();
    return result_;
  }
  // What an abort of the running call does here: the held call returns.
  void Abort() {
    ++aborts_;
    Release();
  }

  int in_[2] = {-1, -1}, stop_[2] = {-1, -1};
  std::thread serve_;
  util::Status result_;
  std::atomic<int> aborts_ = 0;
};

// A call runs and two wait when the interrupt comes: the queued ones never
// run, the running one is aborted and nothing more is written.
void ServeTest::InterruptWithCallsQueued() {
  // When the stop byte arrives, the first hold is running and the echo and the second hold are
  // queued.
  Start();
  Initialize();
  Input(Call(1, "hold") + "\n" + Echo(2, "a") + "\n" + Call(3, "hold") + "\n");
  WaitHolding(1);
  Interrupt();
  util::Status result = Result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "interrupted");
  EXPECT_EQ(aborts_, 1);
  EXPECT_EQ(echo_runs_, 0);
  // holding_ still at one shows that the second hold never started.
  EXPECT_EQ(holding_, 1);
  EXPECT_TRUE(Take().empty());  // not even the aborted call's answer
}

// The host closing its input ends the session at once: a call running on a
// server that does not answer is aborted and the queued ones never run.
TEST_F(ServeTest, EndOfInputAbortsTheRunningCall) {
  // A call is still running when input ends, so the abort callback fires, yet Serve still reports
  // success.
  Start();
  Initialize();
  Input(Call(1, "hold") + "\n" + Echo(2, "a") + "\n");
  WaitHolding(1);
  EndInput();
  util::Status result = Result();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(aborts_, 1);
  EXPECT_EQ(echo_runs_, 0);
  EXPECT_TRUE(Take().empty());
}

TEST_F(ServeTest, InterruptWhileInputIsOpen) { InterruptWithCallsQueued(); }

// A line of exactly kMax bytes is answered, while one byte more gets a parse error with null id.
// Expected ids are: 1; null for ping 2; null for the 110-byte joined ping 3; null for the first
// huge line; 4 for the CR LF line; null for the unterminated huge tail at end of input.
TEST_F(ServeTest, OverlongLinesAreRefusedAndSkipped) {
  constexpr size_t kMax = 100;
  auto ping = [](int id, size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
    line.resize(size, ' ');
    return line;
  };
  Start(kMax);
  std::string huge(1 << 20, 'x');  // far longer than a pipe holds
  huge[0] = '{';
  // Writing happens on another thread because the huge lines fill the pipe and block until Serve
  // reads them.
  std::thread host([&] {
    Input(ping(1, kMax) + "\n" + ping(2, kMax + 1) + "\n" + ping(3, 10) + ping(3, kMax) + "\n");
    Input(huge + "\n" + ping(4, kMax - 1) + "\r\n");
    Input(huge);  // cut off by the end of input
    EndInput();
  });
  util::Status result = Result();
  host.join();
  EXPECT_TRUE(result.has_value());
  auto answers = Take();
  std::vector<std::string> ids;
  for (const json::value& answer : answers) {
    ids.push_back(util::json::Marshal(answer.at("id")));
    if (answer.at("id").is_null()) {
      EXPECT_EQ(answer.at("error").at("code"), -32700);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "null", "null", "null", "4", "null"}));
}

TEST(LineWriterTest, WritesOneLinePerMessage) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto write_line = LineWriter(p[1]);
  write_line(R"({"a":1})");
  write_line("{}");
  close(p[1]);
  char buf[64];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  // LineWriter appends exactly one line feed to each message, and adds nothing else.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"a\":1}\n{}\n");
}

}  // namespace
}  // namespace mcp
