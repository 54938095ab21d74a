// Mail operations: listings with their checks and hidden letters, reading,
// marking, deleting, sending and notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "unit/client/fake_server.h"

namespace client_test {
namespace {

// Colleague addresses registered on the fake server in the tests below. KeyOf yields their key
// pairs for signing and sealing.
constexpr const char* kAnna = "anna@example.org";
constexpr const char* kBoris = "boris@example.org";

std::string Sender(int i) { return "s" + std::to_string(i) + "@example.org"; }

TEST_F(ClientTest, EmptyBox) {
  // An empty state is accepted by ListMail, and an empty box gives the fixed "no letters" line.
  auto text = client_->ListMail("", "");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "Писем нет.\n");
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->first.empty());
  EXPECT_TRUE(inbox->second.key_changed.empty());
}

// ListMail refuses an unknown state itself, with an empty code. Inbox refuses both "" and "old"
// with bad_request and the server's wording. The request count of zero shows that both checks
// happen before any call.
TEST_F(ClientTest, StatesAreChecked) {
  auto list = client_->ListMail("old", "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Code(), "");
  EXPECT_EQ(list.error().Message(), "Состояние должно быть new или processed");
  for (std::string_view state : {"", "old"}) {
    auto inbox = client_->Inbox(state);
    ASSERT_FALSE(inbox);
    EXPECT_EQ(inbox.error().Code(), "bad_request");
    EXPECT_EQ(inbox.error().Message(), "Сервер почты отклонил запрос как неверный");
  }
  EXPECT_EQ(server_.Requests(), 0u);
}

// A listing shows at most 30 letter lines, then one tail line counting the rest. 32 letters give
// "2 more", and the 31 letters that match the case-insensitive project filter give 30 lines plus
// "1 more", 31 lines in all.
TEST_F(ClientTest, ListingLinesAndFilter) {
  Register(kAnna);
  for (int i = 0; i < 31; ++i) Deliver(kAnna, "Тема " + std::to_string(i), "Проект");
  Deliver(kAnna, "other", "misc");
  auto all = client_->ListMail("new", "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_NE(all->find("и ещё 2 писем\n"), std::string::npos);
  auto filtered = client_->ListMail("new", "ПРОЕКТ");
  ASSERT_TRUE(filtered);
  size_t lines = std::count(filtered->begin(), filtered->end(), '\n');
  EXPECT_EQ(lines, 31u);
  EXPECT_TRUE(filtered->ends_with("и ещё 1 писем\n"));
  // Тема 30 is the newest of the project's letters, so it is listed. The project appears as the
  // letter spelled it, not as the filter's case.
  EXPECT_NE(
      filtered->find(std::string(" · от ") + kAnna + " · проект: Проект · тема: Тема 30 · цель: " +
                     std::string(seal::kActions[0]) + " · новое · ключ не сверен\n"),
      std::string::npos);
  // A filter of 1001 characters is refused.
  auto too_long = client_->ListMail("new", std::string(1001, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "Фильтр проекта слишком длинный");
  // The new sender whose letters verified is pinned by the listing.
  EXPECT_NE(ReadDirFile("known").find(kAnna), std::string::npos);
}

TEST_F(ClientTest, ListingLineFormat) {
  Register(kAnna);
  // Whole seconds divided by 86400 and multiplied back give today's UTC midnight, and 09:05:07 is
  // added to it. If that moment is still ahead, the date moves back one day so the letter never
  // claims a future date.
  auto date =
      seal::Time(std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                              .count() /
                                          86400 * 86400 +
                                      3600 * 9 + 60 * 5 + 7));
  if (date > std::chrono::system_clock::now()) date -= std::chrono::hours(24);
  // A subject of two lines is listed and read by its first line only. An empty project leaves
  // "проект: " followed by nothing.
  auto sealed = Letter(KeyOf(kAnna), kAnna, kMe, "Hello\nworld", "", std::string(seal::kActions[1]),
                       "body", date);
  // Stored straight into the processed state, so it shows with the processed mark.
  int64_t id = server_.Store(kMe, sealed.passport, sealed.body, "processed");
  auto text = client_->ListMail("processed", "");
  ASSERT_TRUE(text);
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  // The listing shows the UTC day with hours and minutes. The read header shows the full time with
  // seconds and Z.
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  // A sender first met through the server is marked until the person
  // verifies the key; then the mark goes.
  std::string line = "- №" + std::to_string(id) + " · " + day + " 09:05 · от " + kAnna +
                     " · проект:  · тема: Hello · цель: " + std::string(seal::kActions[1]) +
                     " · обработано";
  std::string header =
      "---\nfrom: " + std::string(kAnna) + "\ndate: " + day +
      "T09:05:07Z\nproject: \nsubject: Hello\naction: " + std::string(seal::kActions[1]);
  EXPECT_EQ(*text, line + " · ключ не сверен\n");
  auto read = client_->ReadMail(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, header + "\nключ: не сверен\n---\n\nbody");
  ASSERT_TRUE(client_->MarkVerified(kAnna));
  text = client_->ListMail("processed", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, line + "\n");
  read = client_->ReadMail(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, header + "\n---\n\nbody");
}

// Three kinds of letter are hidden and counted as bad, and none of them pins its sender: one
// signed with Boris's key but claiming Anna, one correctly signed by Boris with an action outside
// the allowed list, and raw garbage. Boris stays unpinned even though his signature verifies.
TEST_F(ClientTest, ForgedAndBadActionLettersAreCountedAndNotPinned) {
  Register(kAnna);
  Register(kBoris);
  // Signed with Boris's key but claiming to come from Anna.
  auto forged = Letter(KeyOf(kBoris), kAnna, kMe, "forged");
  server_.Store(kMe, forged.passport, forged.body);
  auto bad_action = Letter(KeyOf(kBoris), kBoris, kMe, "odd", "p", "сделать всё");
  server_.Store(kMe, bad_action.passport, bad_action.body);
  server_.Store(kMe, util::ToBytes("garbage"), util::ToBytes("garbage"));
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->first.empty());
  EXPECT_EQ(inbox->second.bad, 3);
  EXPECT_EQ(ReadDirFile("known"), "");
  auto text = client_->ListMail("new", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "Писем нет.\nПодпись письма не сходится — письмо могло быть подделано (скрыто писем: 3)\n");
  // Reading one of the hidden letters by number is refused as a bad signature too.
  auto read = client_->ReadMail(inbox->first.empty() ? 1 : 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Code(), "bad_signature");
}

// While Anna's key change is unresolved, no letter of hers is listed, even the one signed with the
// pinned key. A sender whose key the server lacks is hidden and counted as unknown. ListMail turns
// both into lines after "no letters".
TEST_F(ClientTest, UnknownAndChangedSenders) {
  Register(kAnna);
  Deliver(kAnna, "first");
  ASSERT_TRUE(client_->Inbox("new"));  // pins Anna
  {
    std::lock_guard lock(server_.mu);
    server_.keys[kAnna] = KeyOf(kBoris).Public().String();
  }
  Deliver(kAnna, "second");
  // Nobody knows this sender's key.
  auto ghost = Letter(KeyOf(kBoris), "ghost@example.org", kMe, "boo");
  server_.Store(kMe, ghost.passport, ghost.body);
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->first.empty());
  EXPECT_EQ(inbox->second.unknown, 1);
  EXPECT_EQ(inbox->second.key_changed, std::vector<std::string>{kAnna});
  auto text = client_->ListMail("new", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("Писем нет.\nУ ") + kAnna +
                       " сменился ключ. Если вы не знаете почему — уточните у владельца ящика "
                       "лично\nСкрыто писем от неизвестных отправителей: 1\n");
}

// One listing pins at most 20 new senders, taking the newest letters first. Sender 0, with the
// oldest letter, stays hidden as unknown and unpinned. The next listing starts with the 20 pins
// and can take the last sender.
TEST_F(ClientTest, AtMostTwentyNewSendersPerListing) {
  for (int i = 0; i < 21; ++i) {
    Register(Sender(i));
    // Oldest first: sender 20 wrote the newest letter.
    Deliver(Sender(i), "hi");
  }
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->first.size(), 20u);
  EXPECT_EQ(inbox->second.unknown, 1);
  for (const auto& m : inbox->first) EXPECT_NE(m.from, Sender(0));
  auto known = client_->LoadFile("known");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 20u);
  EXPECT_FALSE(known->contains(Sender(0)));
  // The next listing goes on with the pinned ones and meets the last one.
  auto again = client_->Inbox("new");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.size(), 21u);
  EXPECT_EQ(again->second.unknown, 0);
}

// Letters whose passport cannot be opened are counted as bad. Paging stops at 10000 letters: that
// takes 20 requests, 500 letters each, and the remaining 500 are never asked for.
TEST_F(ClientTest, PagingStopsAtTenThousandLetters) {
  {
    std::lock_guard lock(server_.mu);
    for (int i = 0; i < 10500; ++i) {
      StoredLetter s;
      s.letter.id = server_.next_id++;
      s.letter.state = "new";
      s.letter.passport = util::ToBytes("x");
      server_.boxes[kMe].push_back(std::move(s));
    }
  }
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  EXPECT_EQ(inbox->second.bad, 10000);
  EXPECT_EQ(server_.Requests(), 20u);
}

// Passports are opened while later pages are still coming, yet the age limit
// is the one of the last page: a letter two hours old is kept or hidden by
// the last page's lifetime, whatever the first page said.
TEST_F(ClientTest, TheLastPageSetsTheAgeLimit) {
  Register(kAnna);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Two hours old, so it passes a 24-hour lifetime and fails a 60-second one.
  auto old = Letter(KeyOf(kAnna), kAnna, kMe, "old", "Проект", std::string(seal::kActions[0]),
                    "text", now - std::chrono::hours(2));
  auto fresh = Letter(KeyOf(kAnna), kAnna, kMe, "fresh");
  struct Case {
    bool old_first;  // the old letter is the newer number, on the first page
    int64_t first_ttl, last_ttl;
    size_t kept;
  } cases[] = {{true, 60, 24 * 3600, 2},
               {true, 24 * 3600, 60, 1},
               {false, 24 * 3600, 60, 1},
               {false, 60, 24 * 3600, 2}};
  for (const Case& c : cases) {
    {
      std::lock_guard lock(server_.mu);
      server_.boxes[kMe].clear();
      // One letter per page, so every listing takes exactly two pages.
      server_.page_size = 1;
      server_.ttl = c.first_ttl;
      server_.hook = [&](net::Request& q, net::Response&) {
        // Only requests after the first page carry `before=`, so the lifetime switches to the last
        // value just before the second page is answered.
        if (q.Target().find("before=") != std::string::npos) server_.ttl = c.last_ttl;
        return false;
      };
    }
    // The same two letters come back in every case: not as repeats.
    ::unlink(home_.Join(".ulvane/opened").c_str());
    // The letter stored second gets the higher number and comes first in the listing.
    const auto& first = c.old_first ? fresh : old;
    const auto& second = c.old_first ? old : fresh;
    server_.Store(kMe, first.passport, first.body);
    server_.Store(kMe, second.passport, second.body);
    auto inbox = client_->Inbox("new");
    ASSERT_TRUE(inbox) << inbox.error().Message();
    EXPECT_EQ(inbox->first.size(), c.kept) << c.first_ttl << " then " << c.last_ttl;
    EXPECT_EQ(inbox->second.bad, static_cast<int64_t>(2 - c.kept));
  }
}

TEST_F(ClientTest, PagesThatBreakTheRulesFailTheListing) {
  // Builds a listing page with a 60-second lifetime, the given numbers in the given order, and an
  // optional cursor for the next page.
  auto page = [](std::vector<int64_t> ids, std::optional<int64_t> next) {
    api::ListResponse r;
    r.ttl = 60;
    for (int64_t id : ids) r.letters.push_back(api::Letter{id, 0, 1, "new", util::ToBytes("x")});
    r.next = next;
    return api::ToJSON(r);
  };
  std::string big_passports;
  {
    api::ListResponse r;
    r.ttl = 60;
    // 4194305 bytes is one byte over 4 MiB, stored beside a passport of exactly 4 MiB.
    r.letters.push_back(api::Letter{2, 0, 1, "new", util::Bytes(4194305, 'x')});
    r.letters.push_back(api::Letter{1, 0, 1, "new", util::Bytes(4194304, 'x')});
    big_passports = api::ToJSON(r);
  }
  // A letter of another state than the one asked for, or a number that is
  // no letter's.
  std::vector<std::string> bad_entries;
  for (api::Letter letter : {api::Letter{3, 0, 1, "processed", util::ToBytes("x")},
                             api::Letter{3, 0, 1, "", util::ToBytes("x")},
                             api::Letter{0, 0, 1, "new", util::ToBytes("x")},
                             api::Letter{-1, 0, 1, "new", util::ToBytes("x")}}) {
    api::ListResponse r;
    r.ttl = 60;
    r.letters.push_back(std::move(letter));
    bad_entries.push_back(api::ToJSON(r));
  }
  // 501 numbers, counting down from 1000 to 500, on one page with no cursor.
  std::vector<int64_t> many(501);
  for (size_t i = 0; i < many.size(); ++i) many[i] = 1000 - static_cast<int64_t>(i);
  // Every body must fail the listing. The bodies are: numbers rising instead of falling, a cursor
  // other than the page's last number (compare {9, 8} with 8 below), an empty page with a cursor,
  // a zero cursor, 501 letters on one page, the oversized passport, `letters` that is not a list,
  // and the four single-letter pages of bad state or number.
  for (const std::string& body :
       {page({1, 2}, std::nullopt), page({5, 4}, 3), page({}, 3), page({5, 4}, 0),
        page(many, std::nullopt), big_passports, std::string("{\"letters\":5}"), bad_entries[0],
        bad_entries[1], bad_entries[2], bad_entries[3]}) {
    // Answers every listing request with the body under test. Returning true keeps the fake server
    // from answering itself.
    server_.hook = [&](net::Request& q, net::Response& r) {
      if (!q.Target().starts_with("/api/letters?")) return false;
      Answer(r, 200, body);
      return true;
    };
    auto got = client_->Inbox("new");
    ASSERT_FALSE(got) << body.substr(0, 80);
    EXPECT_EQ(got.error().Code(), "bad_response");
  }
  // The second page must continue below the cursor.
  server_.hook = [&](net::Request& q, net::Response& r) {
    if (!q.Target().starts_with("/api/letters?")) return false;
    // The first page ends with cursor 8. The second page repeats 8 instead of going below it.
    Answer(r, 200,
           q.Target().find("before=") == std::string::npos ? page({9, 8}, 8)
                                                           : page({8}, std::nullopt));
    return true;
  };
  auto below = client_->Inbox("new");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Code(), "bad_response");
}

// A colleague re-keys and the person accepts the new key: the letters signed
// with the replaced key that this client saw before it saw the change stay
// readable, marked as signed with an earlier key and never as verified; one
// signed with the replaced key but first seen after that stays hidden as
// forged whatever receiving time the server claims, and so does one signed
// by a key never pinned.
TEST_F(ClientTest, LettersOfAReplacedKeySeenBeforeTheChangeWasSeen) {
  const std::string kAnnaNew = "anna.new@example.org";  // only its key is used
  Register(kAnna);
  // Delivered and listed while Anna's first key is pinned.
  int64_t old_new = Deliver(kAnna, "old, new");
  auto old_done_letter = Letter(KeyOf(kAnna), kAnna, kMe, "old, done");
  int64_t old_done =
      server_.Store(kMe, old_done_letter.passport, old_done_letter.body, "processed");
  ASSERT_TRUE(client_->Inbox("new"));  // pins the first key
  ASSERT_TRUE(client_->Inbox("processed"));
  {
    std::lock_guard lock(server_.mu);
    server_.keys[kAnna] = KeyOf(kAnnaNew).Public().String();
  }
  auto signed_new = Letter(KeyOf(kAnnaNew), kAnna, kMe, "with the new key");
  int64_t with_new = server_.Store(kMe, signed_new.passport, signed_new.body);
  auto seen = client_->Inbox("new");  // the change is seen now
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->second.key_changed, std::vector<std::string>{kAnna});
  // Taken right after the listing that first saw the change. The server's receiving times are
  // later set before this moment.
  int64_t seen_at = time(nullptr);
  // Accepted a little later: the moment it was first seen still counts.
  std::string new_fp = keys::Fingerprint(KeyOf(kAnnaNew).Public().String());
  ASSERT_TRUE(client_->TrustKey(kAnna, new_fp, new_fp));
  ASSERT_TRUE(client_->MarkVerified(kAnna));

  auto after_letter = Letter(KeyOf(kAnna), kAnna, kMe, "old key, after the change");
  int64_t after = server_.Store(kMe, after_letter.passport, after_letter.body);
  auto forged_letter = Letter(KeyOf(kBoris), kAnna, kMe, "never pinned");
  int64_t forged = server_.Store(kMe, forged_letter.passport, forged_letter.body);
  {
    // The server claims every letter arrived long before the change.
    std::lock_guard lock(server_.mu);
    // Every letter now claims to have arrived 1000 seconds before the change was seen. The client
    // must still judge the letters by when it saw them itself.
    for (auto& stored : server_.boxes[kMe]) stored.letter.received = seen_at - 1000;
  }

  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  std::map<int64_t, std::pair<bool, bool>> shown;  // id -> earlier key, verified
  for (const auto& m : inbox->first) shown[m.id] = {m.earlier_key, m.verified};
  // Only the letter seen before the change (earlier key, not verified) and the one signed with the
  // new key (current, verified) are shown. The late old-key letter and the never-pinned one make
  // up the two bad letters.
  EXPECT_EQ(shown, (std::map<int64_t, std::pair<bool, bool>>{{old_new, {true, false}},
                                                             {with_new, {false, true}}}));
  EXPECT_EQ(inbox->second.bad, 2);
  // The trust resolved the change, so nothing is reported as changed any more.
  EXPECT_TRUE(inbox->second.key_changed.empty());
  auto done = client_->Inbox("processed");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->first.size(), 1u);
  EXPECT_EQ(done->first[0].id, old_done);
  EXPECT_TRUE(done->first[0].earlier_key);

  auto text = client_->ListMail("new", "");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("тема: old, new · цель: " + std::string(seal::kActions[0]) +
                       " · новое · ключ прежний\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(
      text->find("тема: with the new key · цель: " + std::string(seal::kActions[0]) + " · новое\n"),
      std::string::npos)
      << *text;

  auto opened = client_->Open(old_new);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(opened->first.earlier_key);
  EXPECT_FALSE(opened->first.verified);  // the verified key is the new one
  auto current = client_->Open(with_new);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->first.earlier_key);
  EXPECT_TRUE(current->first.verified);
  auto read = client_->ReadMail(old_done);
  ASSERT_TRUE(read) << read.error().Message();
  // Reading a letter of the replaced key adds a line saying it was signed with a key the person
  // replaced.
  EXPECT_NE(read->find("\nключ: прежний (письмо подписано ключом, который вы заменили)\n---\n"),
            std::string::npos)
      << *read;
  for (int64_t hidden : {after, forged}) {
    auto refused = client_->ReadMail(hidden);
    ASSERT_FALSE(refused) << hidden;
    EXPECT_EQ(refused.error().Code(), "bad_signature");
  }
  // The key pinned now is the new one; the replaced one is kept beside it.
  EXPECT_NE(ReadDirFile("replaced").find(std::string(kAnna) + " "), std::string::npos);
  EXPECT_NE(ReadDirFile("known").find(KeyOf(kAnnaNew).Public().String()), std::string::npos);
}

// The server serves one genuine letter under several numbers: as the same
// sealed bytes, sealed afresh (the same signed text signed again in the same
// second), with an earlier receiving time, and under a lower number later.
// Each is shown once, under the number it was first seen under, in this run
// and the next, whether or not that number still exists.
TEST_F(ClientTest, ALetterServedAgainIsShownOnce) {
  Register(kAnna);
  // Lower than every number the server hands out, because numbering starts at 100.
  constexpr int64_t kLowest = 5;
  server_.next_id = 100;
  // Floored to whole seconds, so each call of `letter` seals the same signed text with the same
  // date.
  auto date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto letter = [&] {
    return Letter(KeyOf(kAnna), kAnna, kMe, "pay the invoice", "Проект",
                  std::string(seal::kActions[0]), "text", date);
  };
  auto sealed = letter();
  int64_t first = server_.Store(kMe, sealed.passport, sealed.body);
  int64_t same_bytes = server_.Store(kMe, sealed.passport, sealed.body);
  auto again = letter();
  // Sealing afresh gives different passport bytes for the same letter.
  ASSERT_NE(again.passport, sealed.passport);
  int64_t resealed = server_.Store(kMe, again.passport, again.body);
  int64_t other = Deliver(kAnna, "another letter");
  {
    std::lock_guard lock(server_.mu);
    // The resealed copy claims to have arrived an hour earlier than the first.
    for (auto& stored : server_.boxes[kMe])
      if (stored.letter.id == resealed) stored.letter.received -= 3600;
  }

  auto text = client_->ListMail("new", "");
  ASSERT_TRUE(text) << text.error().Message();
  // Three lines: the first copy, the other letter, and the note counting the two hidden repeats.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3) << *text;
  EXPECT_NE(text->find("- №" + std::to_string(first) + " · "), std::string::npos) << *text;
  EXPECT_NE(text->find("- №" + std::to_string(other) + " · "), std::string::npos) << *text;
  EXPECT_NE(text->find("Сервер прислал уже полученные письма ещё раз под другими номерами "
                       "(скрыто повторов: 2)\n"),
            std::string::npos)
      << *text;

  for (int64_t repeat : {same_bytes, resealed}) {
    auto read = client_->ReadMail(repeat);
    ASSERT_FALSE(read) << repeat;
    EXPECT_EQ(read.error().Code(), "repeated");
    // The refusal names the number the letter was first seen under.
    EXPECT_EQ(read.error().Letter(), first);
    EXPECT_EQ(read.error().Message(),
              "Письмо №" + std::to_string(repeat) + " повторяет письмо №" + std::to_string(first) +
                  ": сервер прислал то же письмо ещё раз под другим номером");
    auto done = client_->MarkDone(repeat);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Code(), "repeated");
  }
  ASSERT_TRUE(client_->ReadMail(first));
  ASSERT_TRUE(client_->MarkDone(first));
  // A repeat can still be deleted by its own number.
  ASSERT_TRUE(client_->DeleteMail(same_bytes, false, false));

  // The next run: the first number gone, the letter served again under a
  // number lower than any and under one never listed before.
  auto next_run = client::Client::New(server_.Url(), "", pki_.CaFile());
  ASSERT_TRUE(next_run);
  ASSERT_TRUE(next_run->DeleteMail(first, false, false));
  auto fresh = letter();
  int64_t unlisted = server_.Store(kMe, fresh.passport, fresh.body);
  {
    std::lock_guard lock(server_.mu);
    StoredLetter low;
    auto lowest = letter();
    // Placed directly in the box under number 5 with a receiving time two hours back, below every
    // number listed before.
    low.letter = api::Letter{kLowest, time(nullptr) - 7200, 1, "new", lowest.passport};
    low.body = lowest.body;
    server_.boxes[kMe].push_back(std::move(low));
  }
  // This number was never listed, and `first` is gone from the server. The client still has to
  // recognise the letter as a repeat of `first`.
  auto done = next_run->MarkDone(unlisted);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Code(), "repeated");
  EXPECT_EQ(done.error().Letter(), first);
  auto inbox = next_run->Inbox("new");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  ASSERT_EQ(inbox->first.size(), 1u);
  EXPECT_EQ(inbox->first[0].id, other);
  // The lowest number does not take the letter's place; all three copies count as repeats.
  EXPECT_EQ(inbox->second.repeats, 3);  // resealed, unlisted and the lowest
  EXPECT_EQ(inbox->second.bad, 0);
}

TEST_F(ClientTest, OpenMarksVerifiedSenders) {
  Register(kAnna);
  int64_t id = Deliver(kAnna, "hi");
  auto opened = client_->Open(id);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->first.id, id);
  EXPECT_EQ(opened->first.from, kAnna);
  // Open leaves the state empty. The pair's second member is the letter's text.
  EXPECT_EQ(opened->first.state, "");
  EXPECT_FALSE(opened->first.verified);
  EXPECT_EQ(opened->second, "text");
  // Succeeds only because opening the letter pinned Anna.
  ASSERT_TRUE(client_->MarkVerified(kAnna));  // pinned by the opening
  opened = client_->Open(id);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->first.verified);
  auto missing = client_->Open(id + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), "not_found");
}

TEST_F(ClientTest, MarkAndDelete) {
  Register(kAnna);
  int64_t a = Deliver(kAnna, "a");
  int64_t b = Deliver(kAnna, "b");
  Deliver(kAnna, "c");
  auto done = client_->MarkDone(a);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "Письмо №" + std::to_string(a) + " отмечено обработанным.");
  // Exactly one of id, all-processed and everything must be given. None, or any two together, are
  // refused.
  for (auto [id, all, every] : std::vector<std::tuple<std::optional<int64_t>, bool, bool>>{
           {std::nullopt, false, false}, {a, true, false}, {std::nullopt, true, true}}) {
    auto refused = client_->DeleteMail(id, all, every);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Укажите ровно одно: id, all_processed или everything");
  }
  // Only letter a was marked processed, so one letter goes. After b is deleted by number,
  // `everything` finds only c.
  auto processed = client_->DeleteMail(std::nullopt, true, false);
  ASSERT_TRUE(processed);
  EXPECT_EQ(*processed, "Удалено писем: 1.");
  EXPECT_EQ(*client_->DeleteMail(b, false, false), "Удалено писем: 1.");
  EXPECT_EQ(*client_->DeleteMail(std::nullopt, false, true), "Удалено писем: 1.");
  std::lock_guard lock(server_.mu);
  EXPECT_NE(
      std::find(server_.targets.begin(), server_.targets.end(), "DELETE /api/letters?processed=1"),
      server_.targets.end());
}

TEST_F(ClientTest, SendRefusalsComeBeforeAnyCall) {
  std::string secret(util::AsChars(KeyOf(kMe).String().View()));
  // Takes the second line of the own secret key's text form. Quoting just that line in a body must
  // already be refused.
  std::string age_line = secret.substr(secret.find('\n') + 1);
  age_line = age_line.substr(0, age_line.find('\n'));
  struct Case {
    std::string to, project, subject, action, body;
    std::string code, message;
  };
  std::string ok_action(seal::kActions[0]);
  // Every refusal comes from local checks, as the zero request count below shows. The cases cover
  // another server's domain, a missing @, a space in the name, a subject whose first line is
  // empty, an action outside the list, and a body of 2097153 bytes, one over 2 MiB.
  for (const Case& c : std::vector<Case>{
           {"x@other.org", "", "s", ok_action, "b", "other_server",
            "Адрес @other.org не на этом сервере. Отправьте через подключение к серверу other.org"},
           {"nobody", "", "s", ok_action, "b", "bad_address",
            "Укажите адрес получателя вида имя@example.org"},
           {"a b@example.org", "", "s", ok_action, "b", "bad_address",
            "Неверный адрес получателя: допустимы латинские буквы, цифры и знаки . _ -"},
           {kAnna, "", "\nhidden", ok_action, "b", "no_subject", "Укажите тему письма"},
           {kAnna, "", "s", "do it", "b", "bad_action", client::BadActionMessage()},
           {kAnna, "", "s", ok_action, std::string(2097153, 'b'), "too_large",
            "Письмо слишком большое, сократите текст"},
           {kAnna, "", "s", ok_action, "see " + age_line, "secret",
            "В тексте секретный ключ, такое сохранять нельзя"},
       }) {
    auto got = client_->SendMail(c.to, c.project, c.subject, c.action, c.body);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Code(), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_EQ(server_.Requests(), 0u);
  EXPECT_EQ(client::BadActionMessage(),
            "Цель письма должна быть одной из трёх: " + std::string(seal::kActions[0]) + ", " +
                std::string(seal::kActions[1]) + ", " + std::string(seal::kActions[2]));
}

TEST_F(ClientTest, SendPinsTheRecipientAndRefusesAfterAKeyChange) {
  Register(kAnna);
  // The address is trimmed and lower-cased. A blank project is sent as "Общее". A body of exactly
  // 2 MiB is accepted.
  auto sent = client_->SendMail("  ANNA@Example.org ", "   ", "Hi", seal::kActions[2],
                                std::string(2097152, 'x'));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(sent->starts_with("Письмо отправлено на anna@example.org, номер у получателя №"));
  EXPECT_NE(ReadDirFile("known").find(kAnna), std::string::npos);
  {
    std::lock_guard lock(server_.mu);
    ASSERT_EQ(server_.boxes[kAnna].size(), 1u);
    // Opens the stored passport with Anna's key, resolving the sender to the own public key, to
    // check the project that was actually sealed.
    auto p = seal::OpenPassport(
        KeyOf(kAnna), server_.boxes[kAnna][0].letter.passport, kAnna, std::chrono::hours(1),
        [](std::string_view) { return KeyOf(kMe).Public(); }, std::chrono::system_clock::now());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->project, "Общее");
    server_.keys[kAnna] = KeyOf(kBoris).Public().String();
  }
  auto refused = client_->SendMail(kAnna, "p", "Hi", seal::kActions[0], "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "key_changed");
  auto nobody = client_->SendMail("nobody@example.org", "p", "Hi", seal::kActions[0], "b");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Code(), "no_recipient");
  // A letter to oneself is sealed to the own key.
  auto self = client_->SendMail(kMe, "p", "note to self", seal::kActions[0], "b");
  ASSERT_TRUE(self);
  auto inbox = client_->Inbox("new");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->first.size(), 1u);
  EXPECT_EQ(inbox->first[0].subject, "note to self");
}

TEST_F(ClientTest, Notes) {
  auto empty = client_->ReadNotes();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0);
  EXPECT_EQ(empty->second, "");
  // Versions count from 0 for no notes. Each save must name the current version and returns the
  // next one. A save naming a stale version is a conflict.
  auto v1 = client_->SaveNotes(0, "first");
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(*v1, 1);
  auto v2 = client_->SaveNotes(1, "second");
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, 2);
  auto conflict = client_->SaveNotes(1, "late");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Code(), "notes_conflict");
  EXPECT_EQ(conflict.error().Message(), "Заметки изменились, перечитайте и повторите");
  auto read = client_->ReadNotes();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::pair<int64_t, std::string>(2, "second")));

  // Notes stored under another version number do not open.
  {
    std::lock_guard lock(server_.mu);
    // Changing only the stored version number breaks the signature, so the number is covered by
    // it.
    server_.notes[kMe].first = 3;
  }
  auto moved = client_->ReadNotes();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Code(), "bad_signature");
  EXPECT_EQ(moved.error().Message(), "Подпись заметок не сходится — заметки могли быть подделаны");

  size_t asked = server_.Requests();
  auto big = client_->SaveNotes(3, std::string(2097153, 'n'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), "too_large");
  // 2^53-1 = 9007199254740991, the largest integer a JSON number holds exactly.
  constexpr int64_t kExact = (int64_t{1} << 53) - 1;  // the highest version
  // Versions below zero or above 2^53-1 are refused locally with an empty code, and no request is
  // sent.
  for (const auto& [version, message] : std::vector<std::pair<int64_t, std::string>>{
           {-1, "Номер версии не может быть меньше нуля"},
           {INT64_MIN, "Номер версии не может быть меньше нуля"},
           {kExact + 1, "Номер версии слишком большой: передайте version, полученный при чтении"},
           {INT64_MAX, "Номер версии слишком большой: передайте version, полученный при чтении"}}) {
    auto refused = client_->SaveNotes(version, "x");
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().Code(), "") << version;
    EXPECT_EQ(refused.error().Message(), message) << version;
  }
  std::string secret(util::AsChars(KeyOf(kMe).String().View()));
  auto leak = client_->SaveNotes(3, secret);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().Code(), "secret");
  EXPECT_EQ(server_.Requests(), asked);
  // The highest version is still sent.
  auto highest = client_->SaveNotes(kExact, "x");
  ASSERT_FALSE(highest);
  EXPECT_EQ(highest.error().Code(), "notes_conflict");

  // Versions beyond exact JSON numbers, or below zero, from the server.
  for (int64_t version : {kExact + 1, INT64_MAX, int64_t{-1}}) {
    {
      std::lock_guard lock(server_.mu);
      server_.notes[kMe].first = version;
    }
    auto read_back = client_->ReadNotes();
    ASSERT_FALSE(read_back) << version;
    EXPECT_EQ(read_back.error().Code(), "bad_response") << version;
  }
  // A save answered with a version beyond exact JSON numbers, or with 0, fails the save, since the
  // saves above return at least 1.
  for (int64_t version : {kExact + 1, INT64_MAX, int64_t{0}}) {
    server_.hook = [version](net::Request& q, net::Response& r) {
      if (q.Method() != "PUT") return false;
      Answer(r, 200, api::ToJSON(api::NotesPutResponse{version}));
      return true;
    };
    auto saved = client_->SaveNotes(0, "x");
    ASSERT_FALSE(saved) << version;
    EXPECT_EQ(saved.error().Code(), "bad_response") << version;
  }
}

}  // namespace
}  // namespace client_test
