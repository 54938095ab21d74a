// The mail client against the real `ulvane serve` on loopback: mailboxes made
// by `ulvane join`, registered in the server's database, exchanging letters
// through client::Client; the trust, verify and admin commands run as
// processes, in a pseudo-terminal where a person is required.
#include "client/client.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "seal/seal.h"
#include "server/sqlite_file.h"
#include "server/sqlite_store.h"
#include "support/must.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace client_e2e {
namespace {

using serve_test::Background;
using testing_support::Must;
using testing_support::TempDir;

// In a child process: becomes `ulvane <args>` with env added.
[[noreturn]] void ExecUlvane(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<std::string> all{testing_support::UlvaneBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs `ulvane <args>` in a pseudo-terminal, types input into it, and
// returns the exit status and everything the terminal showed.
std::pair<int, std::string> RunInPty(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& input) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ExecUlvane(args, env);
  }
  if (!input.empty()) (void)!write(master, input.data(), input.size());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// `ulvane <args>` as an assistant's MCP server, spoken to over its standard
// input and output, one JSON-RPC message a line.
class McpSession {
 public:
  struct Answer {
    bool error = true;
    std::string text;
  };

  McpSession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      ExecUlvane(args, env);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    Send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_NE(Receive().find("\"protocolVersion\""), std::string::npos);
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~McpSession() {
    close(to_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  pid_t pid() const { return pid_; }

  // Calls read_mail for letter id; Result() waits for its answer.
  void ReadMail(int64_t id) {
    Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_mail",)"
         R"("arguments":{"id":)" +
         std::to_string(id) + "}}}");
  }
  Answer Result() {
    std::string line = Receive();
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(line, ec);
    const boost::json::value* result =
        ec || !answer.is_object() ? nullptr : answer.as_object().if_contains("result");
    const boost::json::value* content = result != nullptr && result->is_object()
                                            ? result->as_object().if_contains("content")
                                            : nullptr;
    if (content == nullptr || !content->is_array() || content->as_array().empty() ||
        !content->as_array()[0].is_object())
      return {true, line};
    const boost::json::value* text = content->as_array()[0].as_object().if_contains("text");
    const boost::json::value* error = result->as_object().if_contains("isError");
    if (text == nullptr || !text->is_string()) return {true, line};
    return {error != nullptr && error->is_bool() && error->as_bool(),
            std::string(text->as_string())};
  }

 private:
  void Send(const std::string& line) {
    std::string data = line + "\n";
    EXPECT_EQ(write(to_, data.data(), data.size()), ssize_t(data.size()));
  }
  // One line of output; what came before the end when there is no more.
  std::string Receive() {
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::exchange(buffered_, std::string());
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
};

// Whether ready() comes true; false after a minute, so that a broken run
// fails rather than hangs.
bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether process pid waits for a flock that another process holds.
bool WaitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access;
    pid_t owner = 0;
    if (fields >> number >> arrow >> kind >> mode >> access >> owner && arrow == "->" &&
        kind == "FLOCK" && owner == pid)
      return true;
  }
  return false;
}

struct Mailbox {
  std::string address;
  std::string home;
  std::unique_ptr<client::Client> c;
};

class ClientE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    cert_ = serve_test::MakeCert(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  ClientE2E() : db_path_(dir_.Join("mail.db")), db_(Must(server::Open(db_path_))) {}

  void SetUp() override {
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    StartServe();
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  void StartServe(const std::vector<std::string>& flags = {}) {
    port_ = serve_test::FreePort();
    serve_.reset();
    serve_ = std::make_unique<Background>(
        serve_test::ServeWithCert(cert_, "example.org", port_, db_path_, flags),
        dir_.Join("serve-" + std::to_string(port_) + ".log"));
    ASSERT_TRUE(serve_->WaitReady(port_)) << serve_->Log();
  }

  std::string Url() const { return "https://localhost:" + std::to_string(port_); }
  // The flags every client command of these tests takes.
  std::vector<std::string> ClientFlags() const { return {"--server", Url(), "--ca", cert_.ca}; }

  // `ulvane join` in the box's own home, the key.pub line registered on the
  // server, and a client of the box.
  Mailbox& Join(const std::string& name) {
    Mailbox& box = boxes_[name];
    box.address = name + "@example.org";
    box.home = dir_.Join(name);
    mkdir(box.home.c_str(), 0700);
    Register(box);
    return box;
  }
  void Register(Mailbox& box) {
    auto joined = testing_support::RunUlvane({"join", box.address}, {{"HOME", box.home}});
    EXPECT_EQ(joined.status, 0) << joined.err;
    std::string line = Must(util::ReadFile(box.home + "/.ulvane/key.pub"));
    std::string key = line.substr(0, line.find(' '));
    EXPECT_TRUE(store_.InsertBox(box.address, key, 0));
    box.c = MakeClient(box);
  }
  std::unique_ptr<client::Client> MakeClient(const Mailbox& box) {
    setenv("HOME", box.home.c_str(), 1);
    auto c = client::Client::New(Url(), "", cert_.ca);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::make_unique<client::Client>(std::move(*c)) : nullptr;
  }
  // The box gets a new key: its old registration and key files go.
  void Rekey(Mailbox& box) {
    ASSERT_EQ(Must(store_.DeleteBox(box.address)), 1);
    std::filesystem::remove(box.home + "/.ulvane/key");
    std::filesystem::remove(box.home + "/.ulvane/key.pub");
    Register(box);
  }
  std::string Known(const Mailbox& box) const {
    auto text = util::ReadFile(box.home + "/.ulvane/known");
    return text ? *text : std::string();
  }
  std::map<std::string, std::string> Env(const Mailbox& box) const {
    return {{"HOME", box.home}, {"LANG", "C.UTF-8"}, {"LC_ALL", ""}};
  }
  // A letter from one box to another; its number on the server.
  int64_t Send(const Mailbox& from, const Mailbox& to, const std::string& body) {
    std::string sent =
        Must(from.c->SendMail(to.address, "p", "s", std::string(seal::kActions[0]), body));
    return std::stoll(sent.substr(sent.rfind("№") + std::string("№").size()));
  }

  // Two `ulvane mcp` sessions of box read two letters at once, in the order
  // that loses an update of the key-folder file held unless updates lock and
  // merge: the test hook holds the first after its read of the file until
  // the second has read it too, or waits for the lock. The first reads
  // letter first_id; second_id is called while the first is held, and gives
  // the letter of the second. Returns both answers.
  std::pair<McpSession::Answer, McpSession::Answer> ReadAtOnce(
      const Mailbox& box, const std::string& held, int64_t first_id,
      const std::function<int64_t()>& second_id) {
    std::vector<std::string> mcp{"mcp"};
    for (const auto& f : ClientFlags()) mcp.push_back(f);
    std::map<std::string, std::string> env = Env(box);
    std::string path = box.home + "/.ulvane/" + held;
    env["ULVANE_TEST_PAUSE_AFTER_READ"] = path;
    auto has_read = [&](const McpSession& s) {
      return std::filesystem::exists(path + ".read-" + std::to_string(s.pid()));
    };
    McpSession first(mcp, env);
    McpSession second(mcp, env);
    first.ReadMail(first_id);
    EXPECT_TRUE(Eventually([&] { return has_read(first); }));
    second.ReadMail(second_id());
    EXPECT_TRUE(Eventually([&] { return has_read(second) || WaitsForLock(second.pid()); }));
    EXPECT_TRUE(util::WriteNewFile(path + ".go", ""));
    McpSession::Answer one = first.Result();
    return {one, second.Result()};
  }

  // A sealed letter signed by signer with any sender written in it, posted
  // by poster's client to the recipient.
  void PostForged(const Mailbox& poster, const keys::Secret& signer, const std::string& from,
                  const Mailbox& to, const std::string& subject) {
    auto recipient = Must(poster.c->ServerKey(to.address));
    seal::Passport p;
    p.from = from;
    p.to = to.address;
    p.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    p.project = "p";
    p.subject = subject;
    p.action = std::string(seal::kActions[0]);
    auto sealed = Must(seal::SealLetter(signer, recipient.second, "forged", p));
    api::SendRequest send{to.address, sealed.passport, sealed.body};
    EXPECT_TRUE(poster.c->DoRequest("POST", "/api/letters", api::ToJSON(send)));
  }

  static TempDir* certs_;
  static serve_test::TestCert cert_;
  std::string old_home_;
  TempDir dir_;
  std::string db_path_;
  server::Database db_;
  server::SqliteStore store_{db_};
  int port_ = 0;
  std::unique_ptr<Background> serve_;
  std::map<std::string, Mailbox> boxes_;
};

TempDir* ClientE2E::certs_ = nullptr;
serve_test::TestCert ClientE2E::cert_;

const std::string kInfo(seal::kActions[0]);
const std::string kAnswer(seal::kActions[1]);

TEST_F(ClientE2E, ThreeMailboxesExchangeLetters) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  Mailbox& vera = Join("vera");
  ASSERT_TRUE(
      anna.c->SendMail(boris.address, "Отчёт", "Черновик", kAnswer, "Посмотри, пожалуйста."));
  ASSERT_TRUE(vera.c->SendMail(boris.address, "Отчёт", "Цифры", kInfo, "Вот цифры."));
  auto list = boris.c->ListMail("new", "отчёт");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_NE(list->find("от anna@example.org · проект: Отчёт · тема: Черновик"), std::string::npos);
  EXPECT_NE(list->find("от vera@example.org · проект: Отчёт · тема: Цифры"), std::string::npos);
  auto inbox = Must(boris.c->Inbox("new"));
  ASSERT_EQ(inbox.first.size(), 2u);
  EXPECT_EQ(inbox.first[0].from, vera.address);  // newest first
  auto text = Must(boris.c->ReadMail(inbox.first[1].id));
  EXPECT_TRUE(text.starts_with("---\nfrom: anna@example.org\ndate: ")) << text;
  // Anna's key came from the server; nobody compared it with her yet.
  EXPECT_TRUE(
      text.ends_with("\naction: " + kAnswer + "\nключ: не сверен\n---\n\nПосмотри, пожалуйста."))
      << text;

  auto reply = boris.c->SendMail(anna.address, "Отчёт", "Re: Черновик", kInfo, "Готово.");
  ASSERT_TRUE(reply) << reply.error().Message();
  auto anna_inbox = Must(anna.c->Inbox("new"));
  ASSERT_EQ(anna_inbox.first.size(), 1u);
  auto opened = Must(anna.c->Open(anna_inbox.first[0].id));
  EXPECT_EQ(opened.first.from, boris.address);
  EXPECT_EQ(opened.second, "Готово.");

  // Each side pinned the other on first contact.
  EXPECT_NE(Known(boris).find(anna.address + " "), std::string::npos);
  EXPECT_NE(Known(boris).find(vera.address + " "), std::string::npos);
  EXPECT_NE(Known(anna).find(boris.address + " "), std::string::npos);

  ASSERT_TRUE(boris.c->MarkDone(inbox.first[0].id));
  auto processed = Must(boris.c->ListMail("processed", ""));
  EXPECT_NE(processed.find("· обработано · ключ не сверен\n"), std::string::npos) << processed;
  EXPECT_EQ(Must(boris.c->DeleteMail(std::nullopt, true, false)), "Удалено писем: 1.");
  EXPECT_EQ(Must(boris.c->DeleteMail(std::nullopt, false, true)), "Удалено писем: 1.");
  EXPECT_EQ(Must(boris.c->ListMail("new", "")), "Писем нет.\n");
}

TEST_F(ClientE2E, ForgedUnknownAndChangedKeyLettersAreHidden) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  Mailbox& vera = Join("vera");
  ASSERT_TRUE(anna.c->SendMail(boris.address, "p", "first", kInfo, "1"));
  ASSERT_EQ(Must(boris.c->Inbox("new")).first.size(), 1u);  // pins anna

  // Vera signs letters claiming to be from anna and from a box nobody knows.
  auto vera_key = Must(keys::Load(vera.home + "/.ulvane/key"));
  PostForged(vera, vera_key, anna.address, boris, "forged");
  PostForged(vera, vera_key, "ghost@example.org", boris, "ghost");
  auto inbox = Must(boris.c->Inbox("new"));
  EXPECT_EQ(inbox.first.size(), 1u);
  EXPECT_EQ(inbox.second.bad, 1);
  EXPECT_EQ(inbox.second.unknown, 1);
  EXPECT_FALSE(Known(boris).find("ghost") != std::string::npos);

  // Anna's box is registered anew with another key.
  Rekey(anna);
  ASSERT_TRUE(anna.c->SendMail(boris.address, "p", "second", kInfo, "2"));
  inbox = Must(boris.c->Inbox("new"));
  EXPECT_TRUE(inbox.first.empty());
  EXPECT_EQ(inbox.second.key_changed, std::vector<std::string>{anna.address});
  auto list = Must(boris.c->ListMail("new", ""));
  // Even the letter forged in anna's name counts as hers now: her key is the question.
  EXPECT_EQ(inbox.second.bad, 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
  EXPECT_NE(list.find("У anna@example.org сменился ключ."), std::string::npos);
  auto refused = boris.c->SendMail(anna.address, "p", "s", kInfo, "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "key_changed");
  std::string pinned = Known(boris);

  // Accepting the new key needs a person at a terminal.
  std::vector<std::string> trust{"trust", anna.address};
  for (const auto& f : ClientFlags()) trust.push_back(f);
  auto piped = testing_support::RunUlvane(trust, {{"HOME", boris.home}}, "да\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("команду trust нужно запускать самому в терминале"), std::string::npos);
  EXPECT_EQ(Known(boris), pinned);
  auto [status, shown] = RunInPty(trust, Env(boris), "да\n");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("Новый ключ принят."), std::string::npos) << shown;
  EXPECT_NE(Known(boris), pinned);

  // The new letter shows; so does the first, which boris saw before he saw
  // the change, marked as signed with the earlier key. The forged one stays
  // hidden.
  inbox = Must(boris.c->Inbox("new"));
  ASSERT_EQ(inbox.first.size(), 2u);
  EXPECT_EQ(inbox.first[0].subject, "second");
  EXPECT_FALSE(inbox.first[0].earlier_key);
  EXPECT_EQ(inbox.first[1].subject, "first");
  EXPECT_TRUE(inbox.first[1].earlier_key);
  EXPECT_EQ(inbox.second.bad, 1);
  EXPECT_TRUE(boris.c->SendMail(anna.address, "p", "s", kInfo, "b"));
}

TEST_F(ClientE2E, TwentyOneNewSendersAtOnce) {
  Mailbox& boris = Join("boris");
  for (int i = 0; i < 21; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    Mailbox& s = Join(name);
    ASSERT_TRUE(s.c->SendMail(boris.address, "p", "hi", kInfo, "b"));
  }
  auto list = Must(boris.c->ListMail("new", ""));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 21) << list;
  EXPECT_EQ(list.find("от s0@example.org"), std::string::npos);
  EXPECT_TRUE(list.ends_with("Скрыто писем от неизвестных отправителей: 1\n")) << list;
  // The next listing goes on from the senders pinned by the first.
  auto inbox = Must(boris.c->Inbox("new"));
  EXPECT_EQ(inbox.first.size(), 21u);
  EXPECT_EQ(inbox.second.unknown, 0);
}

// Two assistant sessions of one box read the letters of two new senders at
// once: both pins reach `known`, both first sights reach `opened`.
TEST_F(ClientE2E, TwoSessionsReadingAtOnceKeepEachOthersUpdates) {
  Mailbox& anna = Join("anna");
  Mailbox& vera = Join("vera");
  for (std::string held : {"known", "opened"}) {
    SCOPED_TRACE(held);
    Mailbox& boris = Join("boris-" + held);
    int64_t from_anna = Send(anna, boris, "from anna");
    int64_t from_vera = Send(vera, boris, "from vera");
    auto [first, second] = ReadAtOnce(boris, held, from_anna, [&] { return from_vera; });
    EXPECT_FALSE(first.error) << first.text;
    EXPECT_NE(first.text.find("from anna"), std::string::npos) << first.text;
    EXPECT_FALSE(second.error) << second.text;
    EXPECT_NE(second.text.find("from vera"), std::string::npos) << second.text;
    auto known = Must(boris.c->LoadFile("known"));
    EXPECT_TRUE(known.contains(anna.address) && known.contains(vera.address)) << Known(boris);
    std::string opened = Must(util::ReadFile(boris.home + "/.ulvane/opened"));
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
  }
}

// While one session of a box pins anna's key, another reads a letter signed
// with the key she registered since: the first pin stays, and the second
// session sees anna's key changed, as a later listing would.
TEST_F(ClientE2E, AnotherSessionsPinOfAnotherKeyIsAKeyChange) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  int64_t before = Send(anna, boris, "old key");
  std::string old_key = Must(boris.c->ServerKey(anna.address)).first;
  auto [first, second] = ReadAtOnce(boris, "known", before, [&] {
    Rekey(anna);
    return Send(anna, boris, "new key");
  });
  EXPECT_FALSE(first.error) << first.text;
  EXPECT_NE(first.text.find("old key"), std::string::npos) << first.text;
  EXPECT_TRUE(second.error) << second.text;
  EXPECT_NE(second.text.find("У anna@example.org сменился ключ."), std::string::npos)
      << second.text;
  auto known = Must(boris.c->LoadFile("known"));
  EXPECT_EQ(known.size(), 1u);
  EXPECT_TRUE(known[anna.address] == old_key) << "the pin of anna's old key was overwritten";
  auto changed = Must(boris.c->LoadFile("changed"));
  ASSERT_TRUE(changed.contains(anna.address));
  EXPECT_TRUE(changed[anna.address].ends_with(" " + keys::Fingerprint(old_key)));
  auto inbox = Must(boris.c->Inbox("new"));
  EXPECT_EQ(inbox.second.key_changed, std::vector<std::string>{anna.address});
}

TEST_F(ClientE2E, ListingPagesOverFiveHundredLetters) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  auto key = Must(keys::Load(anna.home + "/.ulvane/key"));
  auto recipient = Must(anna.c->ServerKey(boris.address));
  seal::Passport p;
  p.from = anna.address;
  p.to = boris.address;
  p.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  p.project = "p";
  p.action = kInfo;
  // 520 letters, each its own: one letter stored again would be a repeat.
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 260; ++i) {
        seal::Passport letter = p;
        letter.subject = "many " + std::to_string(t) + "." + std::to_string(i);
        auto sealed = Must(seal::SealLetter(key, recipient.second, "b", letter));
        std::string json =
            api::ToJSON(api::SendRequest{boris.address, sealed.passport, sealed.body});
        EXPECT_TRUE(anna.c->DoRequest("POST", "/api/letters", json));
      }
    });
  }
  for (auto& t : posters) t.join();
  auto inbox = Must(boris.c->Inbox("new"));
  EXPECT_EQ(inbox.first.size(), 520u);
  auto list = Must(boris.c->ListMail("new", ""));
  EXPECT_TRUE(list.ends_with("и ещё 490 писем\n")) << list.substr(list.size() - 100);
}

TEST_F(ClientE2E, NotesConflictBetweenTwoClients) {
  Mailbox& anna = Join("anna");
  auto second = MakeClient(anna);
  EXPECT_EQ(Must(anna.c->ReadNotes()), (std::pair<int64_t, std::string>(0, "")));
  EXPECT_EQ(Must(anna.c->SaveNotes(0, "one")), 1);
  auto late = second->SaveNotes(0, "two");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), "notes_conflict");
  auto seen = Must(second->ReadNotes());
  EXPECT_EQ(seen, (std::pair<int64_t, std::string>(1, "one")));
  EXPECT_EQ(Must(second->SaveNotes(seen.first, "two")), 2);
  EXPECT_EQ(Must(anna.c->ReadNotes()).second, "two");
}

TEST_F(ClientE2E, VerifyConfirmsOnlyAtATerminal) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  std::vector<std::string> verify{"verify", anna.address};
  for (const auto& f : ClientFlags()) verify.push_back(f);
  // Without --confirm the code is shown anywhere, and the key is pinned.
  auto shown = testing_support::RunUlvane(verify, {{"HOME", boris.home}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::string code =
      keys::VerifyCode(boris.c->Info().key, Must(boris.c->ServerKey(anna.address)).first);
  EXPECT_NE(shown.out.find("Код сверки: " + code + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(Known(boris).find(anna.address), std::string::npos);

  verify.push_back("--confirm");
  auto piped = testing_support::RunUlvane(verify, {{"HOME", boris.home}}, "да\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("команду verify --confirm нужно запускать самому в терминале"),
            std::string::npos);
  EXPECT_FALSE(boris.c->IsVerified(anna.address));
  auto [status, out] = RunInPty(verify, Env(boris), "да\n");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Ключ отмечен как сверенный."), std::string::npos) << out;
  EXPECT_TRUE(boris.c->IsVerified(anna.address));
  auto contacts = Must(boris.c->Contacts());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_TRUE(contacts[0].verified);
  EXPECT_EQ(contacts[0].code, code);
}

// The assistant sees which letters come from a key nobody compared in
// person: first contact, until `verify --confirm`, and again once the
// colleague's key changed and was accepted with `trust`.
TEST_F(ClientE2E, LettersOfUnverifiedKeysAreMarkedUntilVerified) {
  Mailbox& anna = Join("anna");
  Mailbox& boris = Join("boris");
  ASSERT_TRUE(anna.c->SendMail(boris.address, "p", "hello", kInfo, "b"));
  int64_t id = Must(boris.c->Inbox("new")).first.at(0).id;
  auto marks = [&] {
    std::string list = Must(boris.c->ListMail("new", ""));
    std::string read = Must(boris.c->ReadMail(id));
    return std::pair<bool, bool>(list.find(" · ключ не сверен\n") != std::string::npos,
                                 read.find("\nключ: не сверен\n---\n") != std::string::npos);
  };
  EXPECT_EQ(marks(), std::pair(true, true));
  EXPECT_FALSE(Must(boris.c->Inbox("new")).first.at(0).verified);

  std::vector<std::string> verify{"verify", anna.address, "--confirm"};
  for (const auto& f : ClientFlags()) verify.push_back(f);
  auto [status, out] = RunInPty(verify, Env(boris), "да\n");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(marks(), std::pair(false, false));
  EXPECT_TRUE(Must(boris.c->Inbox("new")).first.at(0).verified);

  Rekey(anna);
  ASSERT_TRUE(anna.c->SendMail(boris.address, "p", "after", kInfo, "b"));
  EXPECT_EQ(Must(boris.c->Inbox("new")).second.key_changed, std::vector<std::string>{anna.address});
  std::vector<std::string> trust{"trust", anna.address};
  for (const auto& f : ClientFlags()) trust.push_back(f);
  auto [trusted, shown] = RunInPty(trust, Env(boris), "да\n");
  ASSERT_EQ(trusted, 0) << shown;
  std::string list = Must(boris.c->ListMail("new", ""));
  EXPECT_NE(list.find("тема: after · цель: " + kInfo + " · новое · ключ не сверен\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("тема: hello · цель: " + kInfo + " · новое · ключ прежний\n"),
            std::string::npos)
      << list;
}

TEST_F(ClientE2E, AdminOpensTheBrowserThroughAnOpenerFile) {
  Mailbox& anna = Join("anna");
  TempDir tmp, bin;
  // A stand-in for the desktop's URL opener that records what it was given.
  std::string opener = bin.Join("xdg-open");
  ASSERT_TRUE(
      util::WriteNewFile(opener, "#!/bin/sh\necho \"$1\" > " + tmp.Join("opened") + "\n", 0700));
  std::string old_file = tmp.Join("ulvane-open-123.html");
  ASSERT_TRUE(util::WriteNewFile(old_file, "old"));
  std::filesystem::last_write_time(
      old_file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(3));
  std::string fresh_file = tmp.Join("ulvane-open-456.html");
  ASSERT_TRUE(util::WriteNewFile(fresh_file, "fresh"));

  std::vector<std::string> admin{"admin"};
  for (const auto& f : ClientFlags()) admin.push_back(f);
  auto r = testing_support::RunUlvane(admin, {{"HOME", anna.home},
                                              {"TMPDIR", tmp.path()},
                                              {"PATH", bin.path() + ":/usr/bin:/bin"},
                                              {"LC_ALL", "C"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string link = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(link.starts_with(Url() + "/admin#anna@example.org~")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(fresh_file));
  for (int i = 0; i < 100 && !std::filesystem::exists(tmp.Join("opened")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string opened = Must(util::ReadFile(tmp.Join("opened")));
  ASSERT_TRUE(opened.starts_with("file://" + tmp.path() + "/ulvane-open-")) << opened;
  std::string file = opened.substr(7, opened.find('\n') - 7);
  EXPECT_EQ(Must(util::ReadFile(file)),
            "<!doctype html><meta charset=utf-8><meta http-equiv=\"refresh\" content=\"0;url=" +
                link + "\">");

  // Without an opener the link is still printed.
  auto none = testing_support::RunUlvane(
      admin, {{"HOME", anna.home}, {"TMPDIR", tmp.path()}, {"PATH", tmp.path()}, {"LC_ALL", "C"}});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.out.starts_with("Could not open the browser, open the link yourself.\n" + Url() +
                                   "/admin#"))
      << none.out;
}

}  // namespace
}  // namespace client_e2e
