// Known keys and trust: the two files, pinning, key changes, the page's trust
// operations and the terminal dialogues.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "unit/client/fake_server.h"

namespace client_test {
namespace {

// Two colleague addresses that the tests Register on the fake server; KeyOf gives each one its key
// pair, and a test swaps one's key for the other's to simulate a key change.
constexpr const char* kAnna = "anna@example.org";
constexpr const char* kBoris = "boris@example.org";

// The person's own text in `known` must survive a write. The input has CRLF endings, a blank line,
// an indented line that is not an address line, and b@ twice. Loading keeps only address lines,
// and the later b@ line wins. Writing a and z drops the old a@ line and appends `a ka2` and `z kz`
// in sorted order after the kept lines. Both b@ lines stay even though b@ is not in the map. The
// blank line goes, and CRLF becomes LF.
TEST_F(ClientTest, FileKeepsThePersonsLinesAndAppendsUpdatesSorted) {
  ASSERT_TRUE(util::WriteNewFile(Dir() + "/known",
                                 "b@example.org kb\r\n\r\n  odd-line\r\n"
                                 "a@example.org ka\r\nb@example.org kb2\n"));
  auto table = client_->LoadFile("known");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (std::map<std::string, std::string>{{"a@example.org", "ka"},
                                                        {"b@example.org", "kb2"}}));
  ASSERT_TRUE(client_->WriteFile("known", {{"z@example.org", "kz"}, {"a@example.org", "ka2"}}));
  EXPECT_EQ(ReadDirFile("known"),
            "b@example.org kb\n  odd-line\nb@example.org kb2\na@example.org ka2\n"
            "z@example.org kz\n");
}

// 8388608 bytes (8 MiB) is the largest `known` that still loads. The file is built to exactly that
// size, and then one byte more makes every reader and writer refuse it with the same message
// naming the path.
TEST_F(ClientTest, FileSizeLimit) {
  std::string line = "a@example.org k\n";
  // The address line is 16 bytes, so the '#' filler is 8388592 bytes. Its last byte becomes a
  // newline so the address line starts a line of its own.
  std::string text(8388608 - line.size(), '#');
  text.back() = '\n';
  text += line;
  ASSERT_EQ(text.size(), 8388608u);
  ASSERT_TRUE(util::WriteNewFile(Dir() + "/known", text));
  EXPECT_TRUE(client_->LoadFile("known"));
  // Appending "x" gives 8388609 bytes, one past the limit.
  ASSERT_TRUE(util::ReplaceFile(Dir() + "/known", text + "x"));
  std::string want = "файл " + Dir() + "/known больше 8 МиБ: удалите из него лишние строки";
  auto read = client_->LoadFile("known");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), want);
  auto contacts = client_->Contacts();
  ASSERT_FALSE(contacts);
  EXPECT_EQ(contacts.error().Message(), want);
  auto write = client_->WriteFile("known", {{"b@example.org", "x"}});
  ASSERT_FALSE(write);
  // The refused write leaves the oversized file exactly as it was.
  EXPECT_EQ(ReadDirFile("known").size(), 8388609u);
}

// PeerLine pins a peer's key on first use. Three things follow: a different key from the server is
// refused, a key the server no longer has falls back to the pin, and the own address is answered
// without any request.
TEST_F(ClientTest, PeerLinePinsOnFirstUseAndRefusesAChangedKey) {
  Register(kAnna);
  auto first = client_->PeerLine(kAnna);
  ASSERT_TRUE(first) << first.error().Message();
  // The pin is written as one "address key" line.
  EXPECT_EQ(ReadDirFile("known"), std::string(kAnna) + " " + KeyOf(kAnna).Public().String() + "\n");
  {
    // The fake server's key table is changed only under server_.mu.
    std::lock_guard lock(server_.mu);
    server_.keys[kAnna] = KeyOf(kBoris).Public().String();
  }
  auto changed = client_->PeerLine(kAnna);
  ASSERT_FALSE(changed);
  // The error carries a code, a human message and the address it concerns.
  EXPECT_EQ(changed.error().Code(), "key_changed");
  EXPECT_EQ(changed.error().Message(), std::string("У ") + kAnna +
                                           " сменился ключ. Если вы не знаете почему — уточните "
                                           "у владельца ящика лично");
  EXPECT_EQ(changed.error().Address(), kAnna);
  // A pinned colleague whose box is gone keeps the pinned key.
  {
    std::lock_guard lock(server_.mu);
    server_.keys.erase(kAnna);
  }
  auto gone = client_->PeerLine(kAnna);
  ASSERT_TRUE(gone);
  // PeerLine yields a pair whose first member is the key string.
  EXPECT_EQ(gone->first, KeyOf(kAnna).Public().String());
  // The own address never touches the file or the server.
  size_t asked = server_.Requests();
  ASSERT_TRUE(client_->PeerLine(kMe));
  EXPECT_EQ(server_.Requests(), asked);
}

// KeyChange and TrustKey are the page's trust operations. TrustKey takes what the person typed and
// the fingerprint the dialog showed, and it pins the key only when both match the key being
// trusted.
TEST_F(ClientTest, TrustKeyFromThePage) {
  Register(kAnna);
  std::string fp = keys::Fingerprint(KeyOf(kAnna).Public().String());
  auto change = client_->KeyChange(kAnna);
  ASSERT_TRUE(change);
  // Nothing is pinned yet, so there is no old fingerprint, and a first key counts as a change.
  EXPECT_FALSE(change->has_old);
  EXPECT_TRUE(change->changed);
  EXPECT_EQ(change->new_fp, fp);

  // The first n hex digits of fp, dashes kept where they fall.
  auto digits = [&](size_t n) { return fp.substr(0, n + n / 4 - (n % 4 == 0 ? 1 : 0)); };
  std::string other = keys::Fingerprint(KeyOf(kBoris).Public().String());
  std::string first_eight_only = digits(8);
  // Keeps the first nine characters (eight digits and a dash) and changes every later digit: 'f'
  // becomes 'e' and anything else becomes 'f'. The result has the full length but matches only in
  // its first eight digits.
  for (char c : fp.substr(9, 15)) first_eight_only += c == '-' ? '-' : (c == 'f' ? 'e' : 'f');
  struct Case {
    std::string typed, shown, message;
  };
  // 19 digits or 8 digits are too short. A full-length string with wrong digits differs. The right
  // digits also count as differing when the shown fingerprint is another key's or empty.
  for (const Case& c : std::vector<Case>{
           {digits(19), fp, "fingerprint too short"},
           {fp.substr(0, 9), fp, "fingerprint too short"},
           {first_eight_only, fp, "fingerprint differs"},
           {"0000-0000-0000-0000-0000", fp, "fingerprint differs"},
           {digits(20), other, "fingerprint differs"},  // not the key the dialog showed
           {digits(20), "", "fingerprint differs"},
       }) {
    auto refused = client_->TrustKey(kAnna, c.typed, c.shown);
    ASSERT_FALSE(refused) << c.typed;
    EXPECT_EQ(refused.error().Code(), "bad_fingerprint") << c.typed;
    EXPECT_EQ(refused.error().Message(), c.message) << c.typed;
  }
  // None of the refused attempts pinned anything.
  EXPECT_FALSE(client_->KeyChange(kAnna)->has_old);
  // Case, dashes and spaces do not matter.
  std::string typed = " " + util::ToUpperAscii(digits(20)) + " ";
  std::erase(typed, '-');
  ASSERT_EQ(typed.size(), 22u);
  ASSERT_TRUE(client_->TrustKey(" ANNA@example.org ", typed, util::ToUpperAscii(fp)));
  change = client_->KeyChange(kAnna);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->has_old);
  EXPECT_FALSE(change->changed);
  EXPECT_EQ(change->old_fp, fp);

  // KeyChange refuses a non-address, a domain of another server, and the person's own address.
  for (const auto& [address, code] :
       std::vector<std::pair<std::string, std::string>>{{"not an address", "bad_address"},
                                                        {"x@other.org", "other_server"},
                                                        {kMe, "bad_address"}}) {
    auto got = client_->KeyChange(address);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), code) << address;
  }
}

// Verification belongs to the pinned key. MarkVerified needs a pin first. After a new key is
// trusted, the address is unverified again, yet the `verified` file still holds the old key's
// fingerprint.
TEST_F(ClientTest, VerifiedFollowsThePinnedKey) {
  Register(kAnna);
  auto unknown = client_->MarkVerified(kAnna);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), "no_recipient");
  ASSERT_TRUE(client_->PeerLine(kAnna));
  ASSERT_TRUE(client_->MarkVerified(kAnna));
  EXPECT_TRUE(client_->IsVerified(kAnna));
  auto contacts = client_->Contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_TRUE((*contacts)[0].verified);
  // The contact's check code is derived from both public keys, the own one first.
  EXPECT_EQ((*contacts)[0].code,
            keys::VerifyCode(KeyOf(kMe).Public().String(), KeyOf(kAnna).Public().String()));

  // Anna's box gets a new key; accepting it leaves her unverified.
  {
    std::lock_guard lock(server_.mu);
    server_.keys[kAnna] = KeyOf(kBoris).Public().String();
  }
  std::string fp = keys::Fingerprint(KeyOf(kBoris).Public().String());
  // Both the typed and the shown fingerprint are those of the key the server now serves for Anna.
  ASSERT_TRUE(client_->TrustKey(kAnna, fp, fp));
  EXPECT_FALSE(client_->IsVerified(kAnna));
  EXPECT_NE(ReadDirFile("verified").find(keys::Fingerprint(KeyOf(kAnna).Public().String())),
            std::string::npos);
}

TEST_F(ClientTest, ContactsAreSortedByAddress) {
  Register(kAnna);
  Register(kBoris);
  // Pinned Boris first, yet Contacts lists Anna first.
  ASSERT_TRUE(client_->PeerLine(kBoris));
  ASSERT_TRUE(client_->PeerLine(kAnna));
  auto contacts = client_->Contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].address, kAnna);
  EXPECT_EQ((*contacts)[1].address, kBoris);
  EXPECT_FALSE((*contacts)[0].verified);
}

// Another process of the box pins keys while this one asks the server for
// anna's key (the fake server writes `known` before it answers): what the
// other pinned stays, and a key of anna's other than the one this client
// checked counts as a changed key, for the listing, the reading and the
// sending alike.
TEST_F(ClientTest, PinsWrittenMeanwhileStay) {
  Register(kAnna);
  Register(kBoris);
  int64_t id = Deliver(kAnna, "hello");
  const std::string anna_key = KeyOf(kAnna).Public().String();
  const std::string boris_key = KeyOf(kBoris).Public().String();
  // Each operation is one way the client meets Anna's key: listing, opening a letter, or preparing
  // to send.
  struct Operation {
    std::string name;
    std::function<std::string()> run;  // "ok" or the error's code
    bool notes_change;                 // records the first sight in `changed`
  };
  std::vector<Operation> operations{
      {"inbox",
       [&] {
         auto got = client_->Inbox("new");
         if (!got) return got.error().Code();
         // A listing reports a changed sender key by naming it in key_changed with no letters
         // shown. This is turned into the same "key_changed" string the other two operations
         // return. "odd" stands for any other result.
         if (got->first.empty() && got->second.key_changed == std::vector<std::string>{kAnna})
           return std::string("key_changed");
         return got->first.size() == 1 ? std::string("ok") : std::string("odd");
       },
       true},
      {"open",
       [&] {
         auto got = client_->Open(id);
         return got ? std::string("ok") : got.error().Code();
       },
       true},
      {"send",
       [&] {
         auto got = client_->PeerLine(kAnna);
         return got ? std::string("ok") : got.error().Code();
       },
       false},
  };
  for (const Operation& op : operations) {
    for (const std::string& meanwhile : {anna_key, boris_key}) {
      SCOPED_TRACE(op.name + (meanwhile == anna_key ? ", same key" : ", other key"));
      // Nothing is pinned at the start of each run, so the client must ask the server for Anna's
      // key, which fires the hook.
      std::filesystem::remove(Dir() + "/known");
      std::filesystem::remove(Dir() + "/changed");
      {
        std::lock_guard lock(server_.mu);
        // On the request for Anna's key, the hook rewrites `known` as another process would: Boris
        // pinned, and Anna pinned to `meanwhile`. Returning false lets the fake server answer as
        // usual.
        server_.hook = [this, boris_key, meanwhile](net::Request& q, net::Response&) {
          if (q.Path() == std::string("/api/key/") + kAnna) {
            EXPECT_TRUE(util::ReplaceFile(
                Dir() + "/known",
                std::string(kBoris) + " " + boris_key + "\n" + kAnna + " " + meanwhile + "\n"));
          }
          return false;
        };
      }
      bool other = meanwhile != anna_key;
      EXPECT_EQ(op.run(), other ? "key_changed" : "ok");
      auto known = client_->LoadFile("known");
      ASSERT_TRUE(known);
      // The client's own pinning must not overwrite the lines written meanwhile. Both pins stay
      // exactly as the other process left them.
      EXPECT_EQ(*known,
                (std::map<std::string, std::string>{{kAnna, meanwhile}, {kBoris, boris_key}}));
      auto changed = client_->LoadFile("changed");
      ASSERT_TRUE(changed);
      // `changed` gets Anna only when the key pinned meanwhile differs and the operation records
      // first sightings. Sending does not record them.
      EXPECT_EQ(changed->contains(kAnna), other && op.notes_change);
    }
  }
}

// A pseudo-terminal: the client talks to the slave side, the test to the master.
class Pty {
 public:
  // ok_ stays false if openpty fails, and the destructor then closes nothing.
  Pty() { ok_ = openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0; }
  ~Pty() {
    if (ok_) {
      close(master_);
      close(slave_);
    }
  }
  bool ok() const { return ok_; }
  // The client reads answers from and writes prompts to the same slave descriptor.
  client::Terminal Term() const { return {slave_, slave_}; }
  // Bytes written to the master arrive as terminal input on the slave side.
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
  }
  // What the client wrote so far (the terminal echoes typed input too).
  std::string Output() {
    std::string out;
    char buf[4096];
    // Reads until 100 ms pass with nothing readable, or until read fails or hits the end. The
    // result holds everything buffered so far without blocking the test.
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master_, &set);
      // Set anew on each pass, since select may change the timeout it is given.
      timeval tv{0, 100000};
      if (select(master_ + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  bool ok_ = false;
};

// Trust and `verify --confirm` need a person at a terminal. A pipe is not a terminal, so both are
// refused before any request is made. On a pseudo-terminal the answers are typed ahead into the
// input buffer, so the prompt reads them without a second thread.
TEST_F(ClientTest, TrustAndVerifyAskAPersonAtATerminal) {
  Register(kAnna);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto refused = client_->Trust(kAnna, {pipe_fds[0], pipe_fds[1]});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "команду trust нужно запускать самому в терминале: принять новый ключ может только "
            "человек");
  auto confirm_refused = client_->Verify(kAnna, true, {pipe_fds[0], pipe_fds[1]});
  ASSERT_FALSE(confirm_refused);
  EXPECT_EQ(confirm_refused.error().Message(),
            "команду verify --confirm нужно запускать самому в терминале: отметить ключ "
            "сверенным может только человек");
  EXPECT_EQ(server_.Requests(), 0u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.Type("нет\n");
  auto no = client_->Trust(kAnna, pty.Term());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Message(), "ключ не принят");
  // The dialogue shows the old fingerprint (none yet) and the new one before asking.
  std::string shown = pty.Output();
  EXPECT_NE(shown.find("Старый отпечаток: нет (адрес ещё не встречался)"), std::string::npos);
  EXPECT_NE(shown.find("Новый отпечаток:  " + keys::Fingerprint(KeyOf(kAnna).Public().String())),
            std::string::npos);
  // After "нет" nothing is pinned.
  EXPECT_EQ(ReadDirFile("known"), "");

  pty.Type("да\n");
  ASSERT_TRUE(client_->Trust(kAnna, pty.Term()));
  EXPECT_NE(pty.Output().find("Новый ключ принят."), std::string::npos);
  // Nothing is typed before this call, so it must finish without waiting for an answer, because
  // the key did not change.
  ASSERT_TRUE(client_->Trust(kAnna, pty.Term()));
  EXPECT_NE(pty.Output().find(std::string("Ключ ") + kAnna + " не менялся: "), std::string::npos);

  pty.Type("да\n");
  ASSERT_TRUE(client_->Verify(kAnna, true, pty.Term()));
  std::string verified = pty.Output();
  EXPECT_NE(verified.find("Код сверки: " + keys::VerifyCode(KeyOf(kMe).Public().String(),
                                                            KeyOf(kAnna).Public().String())),
            std::string::npos);
  EXPECT_NE(verified.find("Ключ отмечен как сверенный."), std::string::npos);
  // Without --confirm an already verified key is only reported, and no answer is read.
  ASSERT_TRUE(client_->Verify(kAnna, false, pty.Term()));
  EXPECT_NE(pty.Output().find("Этот ключ уже отмечен как сверенный."), std::string::npos);

  auto own = client_->Verify(kMe, false, pty.Term());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "это ваш собственный адрес: сверять нужно ключи с коллегами");
  auto other = client_->Verify("x@other.org", false, pty.Term());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "неверный адрес \"x@other.org\": нужен адрес вида имя@example.org");
}

// Plain verify works without a terminal. It prints the check code with the instruction to run it
// again with --confirm, and it pins the key on the way.
TEST_F(ClientTest, VerifyWithoutConfirmWorksFromAPipeAndPinsTheKey) {
  Register(kAnna);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(client_->Verify(kAnna, false, {fds[0], fds[1]}));
  // Closing the write end first makes the single read return what Verify wrote.
  close(fds[1]);
  std::string out(4096, '\0');
  out.resize(static_cast<size_t>(read(fds[0], out.data(), out.size())));
  close(fds[0]);
  EXPECT_NE(out.find(std::string(
                         "Сравните код с коллегой голосом или лично. Если совпал: ulvane verify ") +
                     kAnna + " --confirm\n"),
            std::string::npos);
  EXPECT_NE(ReadDirFile("known").find(kAnna), std::string::npos);
}

}  // namespace
}  // namespace client_test
