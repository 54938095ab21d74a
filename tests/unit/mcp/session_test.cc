#include "mcp/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/json_lenient.h"

namespace mcp {
namespace {

namespace json = boost::json;

// A session whose answers are collected, with one tool "echo" that answers
// its argument "say" and one tool "hold" that waits until released.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server server{"ulvane-test", "1.2.3", {}};
    json::object echo_schema = json::parse(R"({"type":"object",
        "properties":{"say":{"type":"string"}},"required":["say"],
        "additionalProperties":{"not":{}}})")
                                   .as_object();
    server.tools.push_back({"echo", "Echoes.", echo_schema, [this](const json::object& args) {
                              ++echo_runs_;
                              return ToolResult{std::string(args.at("say").as_string()), false};
                            }});
    server.tools.push_back(
        {"hold", "Waits.", json::object{{"type", "object"}}, [this](const json::object&) {
           std::unique_lock lock(hold_mu_);
           ++holding_;
           hold_cv_.notify_all();
           hold_cv_.wait(lock, [&] { return released_; });
           return ToolResult{"released", false};
         }});
    auto session = Session::New(std::move(server), [this](std::string_view line) {
      std::lock_guard lock(out_mu_);
      out_.push_back(std::string(line));
    });
    ASSERT_TRUE(session.has_value()) << session.error().message();
    session_ = std::move(*session);
  }

  void TearDown() override {
    Release();
    session_.reset();
  }

  // Hands one line to the session, waits for its tool calls and returns
  // the answers it wrote, parsed.
  std::vector<json::value> Send(std::string_view line) {
    session_->HandleLine(line);
    session_->Wait();
    return Take();
  }

  std::vector<json::value> Take() {
    std::lock_guard lock(out_mu_);
    std::vector<json::value> parsed;
    for (const std::string& l : out_) {
      EXPECT_EQ(l.find('\n'), std::string::npos);
      parsed.push_back(json::parse(l));
    }
    out_.clear();
    return parsed;
  }

  json::value One(std::string_view line) {
    auto answers = Send(line);
    EXPECT_EQ(answers.size(), 1u) << line;
    return answers.empty() ? json::value() : answers[0];
  }

  void Initialize(std::string_view version = "2025-06-18") {
    One(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
        std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_TRUE(Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").empty());
  }

  void WaitHolding(int n) {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait(lock, [&] { return holding_ >= n; });
  }

  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  std::unique_ptr<Session> session_;
  std::mutex out_mu_;
  std::vector<std::string> out_;
  std::atomic<int> echo_runs_ = 0;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  int holding_ = 0;
  bool released_ = false;
};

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
    EXPECT_FALSE(answer.as_object().contains("result")) << c.line;
  }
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
  EXPECT_EQ(util::json::Marshal(tools[0]),
            R"({"name":"echo","description":"Echoes.","inputSchema":{"type":"object",)"
            R"("properties":{"say":{"type":"string"}},"required":["say"],)"
            R"("additionalProperties":{"not":{}}}})");
  EXPECT_EQ(tools[1].at("name"), "hold");
}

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
      EXPECT_FALSE(result.contains("isError")) << c.arguments << ": " << out[0];
      EXPECT_EQ(result.at("content").at(0).at("text").as_string(), c.handler_saw) << c.arguments;
    }
  }
}

TEST_F(SessionTest, CallsRunTogetherAndCancelledOnesGetNoAnswer) {
  Initialize();
  session_->HandleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})");
  session_->HandleLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})");
  WaitHolding(2);  // both calls run at once
  session_->HandleLine(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  session_->HandleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"say":"x"}}})");
  session_->HandleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"r"}})");
  auto meanwhile = Take();
  ASSERT_EQ(meanwhile.size(), 2u);
  EXPECT_EQ(meanwhile[0].at("id"), 3);                     // ping answered while the calls run
  EXPECT_EQ(meanwhile[1].at("error").at("code"), -32600);  // id 1 still in use
  Release();
  session_->Wait();
  auto answers = Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[0].at("result").at("content").at(0).at("text"), "released");
}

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
  EXPECT_TRUE(Send(R"([{"jsonrpc":"2.0","method":"notifications/x"}])").empty());
}

TEST_F(SessionTest, ServeReadsLinesUntilTheEndOfInput) {
  int in[2], stop[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(stop), 0);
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
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  auto stopped = Serve(*session_, in[0], stop[0]);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "interrupted");
  for (int fd : {in[0], in[1], stop[0], stop[1]}) close(fd);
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
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"a\":1}\n{}\n");
}

}  // namespace
}  // namespace mcp
