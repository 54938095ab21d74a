// Mail operations: listing, reading, marking, deleting and sending letters,
// and the box's notes.
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <thread>

#include "api/messages.h"
#include "client/record.h"
#include "client/senders.h"
#include "util/mutex.h"
#include "util/text.h"

namespace client {
namespace {

using std::chrono::seconds;

// Lists, reads, marks, deletes and sends letters, and reads and saves the box's sealed notes, all
// through DoRequest to the server. Letters pages through a listing and checks each page's order
// and sizes. It passes each page's letters to an Opener, which opens passports on worker threads
// while later pages load. It then retries bad signatures with earlier keys, turns failures into
// counts and notes, confirms senders, drops letters of senders named by Flush and drops repeats
// recorded in LetterRecord. ListMail and Inbox present that listing; ReadMail, Open and MarkDone
// go through OpenByNumber, which applies the same checks to one letter and saves the record only
// once all of them pass.
constexpr size_t kListingBytes = 268435456;
// A listing takes at most this many letters: the page that reaches the limit is cut to fit, and
// paging stops there.
constexpr size_t kListingLetters = 10000;
constexpr size_t kMaxNotes = 5;
// ListMail prints at most this many letter lines and reports the rest as a count.
constexpr size_t kListedLines = 30;
// Checked against the raw project filter in bytes, before it is lowered.
constexpr size_t kMaxFilter = 1000;
// Byte limit on the body of a sent letter and on saved notes text.
constexpr size_t kMaxText = 2097152;
// Thirty days in seconds; MaxAge clamps the server's ttl into [0, kMaxTTL].
constexpr int64_t kMaxTTL = 30 * 24 * 3600;
// Note versions stay exact in every JSON reader: at most 2^53 - 1.
constexpr int64_t kMaxNotesVersion = (int64_t{1} << 53) - 1;

// Used as the error for a single letter that fails to open, and as the prefix of ListMail's count
// of hidden letters.
constexpr std::string_view kForged = "Подпись письма не сходится — письмо могло быть подделано";
constexpr std::string_view kSecretText = "В тексте секретный ключ, такое сохранять нельзя";
constexpr std::string_view kRepeatsText =
    "Сервер прислал уже полученные письма ещё раз под другими номерами";

// Floors rather than truncates, so a time half a second before the epoch gives -1, not 0.
int64_t UnixSeconds(seal::Time t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

// Uses POSIX gmtime_r, which writes into the caller's tm instead of shared static storage.
std::tm Utc(seal::Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// "2006-01-02 15:04" in UTC.
std::string ShortDate(seal::Time t) {
  std::tm tm = Utc(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// RFC 3339 in UTC with whole seconds.
std::string FullDate(seal::Time t) {
  std::tm tm = Utc(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// How old a passport may be: the server's letter lifetime, at most 30 days,
// and five minutes of slack.
std::chrono::system_clock::duration MaxAge(int64_t ttl) {
  // Example: ttl 86400 gives 86700 seconds; a negative ttl gives 300; a ttl of a billion is
  // clamped to 2592000 and gives 2592300.
  return seconds(std::clamp<int64_t>(ttl, 0, kMaxTTL) + 300);
}

// Lower case of every letter, as Unicode defines it; bytes that are not UTF-8
// stay as they are.
std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    util::Rune r = util::DecodeRune(text);
    // A negative code marks a byte that does not start valid UTF-8; only that first byte is copied
    // unchanged.
    if (r.code < 0) {
      out += text[0];
    } else {
      utf8proc_uint8_t buf[4];
      // utf8proc_encode_char writes one to four bytes and returns the count, so a four-byte buffer
      // always fits.
      utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(r.code), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

// Carries the kBadSignature code, so callers can tell a forged letter from other failures.
util::Error Forged() { return util::Error(std::string(kForged), std::string(kBadSignature)); }

// Attaches the first number with WithLetter; MarkDone looks for the kRepeated code to refuse
// marking.
util::Error Repeated(int64_t id, int64_t first) {
  return util::Error("Письмо №" + std::to_string(id) + " повторяет письмо №" +
                         std::to_string(first) +
                         ": сервер прислал то же письмо ещё раз под другим номером",
                     std::string(kRepeated))
      .WithLetter(first);
}

// Any reply that does not parse into T becomes BadResponse, and the parser's detail is dropped.
template <class T>
util::Result<T> Decode(const std::string& raw) {
  T out;
  if (!api::FromJSON(raw, &out)) return util::Fail(BadResponse());
  return out;
}

// How a letter's signing key stands when it is not the sender's verified
// one: the mark ending a listing line, and the header line of a reading.
std::string KeyMark(bool earlier_key, bool verified) {
  if (earlier_key) return " · ключ прежний";
  return verified ? "" : " · ключ не сверен";
}

// Same choice as KeyMark, worded as a separate header line for ReadMail.
std::string KeyLine(bool earlier_key, bool verified) {
  if (earlier_key) return "\nключ: прежний (письмо подписано ключом, который вы заменили)";
  return verified ? "" : "\nключ: не сверен";
}

// Opens the passports of a listing on every core while its later pages are
// still being fetched. Letters of senders not pinned yet are put aside: the
// limit on new senders must meet them in the order of the listing whatever
// the threads did, so finish opens them one by one, newest first, once every
// other letter is open.
class Opener {
 public:
  // now_ is fixed here, so every letter, including those opened at Finish, is judged against one
  // instant. Helper threads start at once and wait on ready_ until Add queues letters.
  Opener(const keys::Secret& secret, std::string_view own_address, Senders& resolver,
         seal::PassportCache& passports, std::chrono::system_clock::duration max_age)
      : secret_(secret),
        own_address_(own_address),
        resolver_(resolver),
        passports_(passports),
        max_age_(max_age),
        now_(std::chrono::system_clock::now()) {
    Start(Helpers());
  }
  // Setting cancelled_ makes waiting workers return and busy ones stop after their current letter.
  // Without it, Join would wait forever on workers blocked for letters that never come, for
  // example when Letters returns early on a bad page.
  ~Opener() {
    {
      util::MutexLock lock(mu_);
      cancelled_ = true;
    }
    ready_.notify_all();
    Join();
  }
  // Not copyable: the threads capture this.
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Queues the letters of one page.
  void Add(std::vector<api::Letter>::iterator first, std::vector<api::Letter>::iterator last)
      EXCLUDES(mu_) {
    // Letters are moved out of the page. Each result starts as an ErrBadSignature failure, so a
    // letter no thread opened reads as a bad signature.
    util::MutexLock lock(mu_);
    for (auto it = first; it != last; ++it) {
      letters_.push_back(std::move(*it));
      results_.emplace_back(util::Fail(seal::ErrBadSignature));
      deferred_.push_back(0);
    }
    ready_.notify_all();
  }

  // Opens the rest with the age limit of the complete listing (the same as
  // the one given at the start unless the server changed it between pages)
  // and hands over the letters and their passports, in the order added.
  std::pair<std::deque<api::Letter>, std::deque<util::Result<seal::Passport>>> Finish(
      std::chrono::system_clock::duration max_age) EXCLUDES(mu_) {
    {
      // closed_ lets workers exit once the queue is drained; the calling thread helps through Work
      // before joining. When the final ttl differs, next_ is reset and every letter is opened
      // again with the new age; letters already deferred are skipped by Work and left for the loop
      // below.
      util::MutexLock lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    Work();
    Join();
    if (max_age != max_age_) {
      max_age_ = max_age;
      {
        util::MutexLock lock(mu_);
        next_ = 0;
      }
      Start(Helpers());
      Work();
      Join();
    }
    seal::KeyLookup lookup = [&](std::string_view a) { return resolver_.KeyFor(a); };
    // Deferred letters are opened one at a time, in the order added, with the resolver's plain
    // KeyFor, so new senders are met in listing order whatever the threads did.
    for (size_t i = 0; i < letters_.size(); ++i) {
      if (deferred_[i])
        results_[i] = passports_.Open(letters_[i].id, secret_, letters_[i].passport, own_address_,
                                      max_age_, lookup, now_);
    }
    // The deques are moved out, so the Opener holds nothing useful after Finish.
    return {std::move(letters_), std::move(results_)};
  }

 private:
  // The calling thread fetches pages meanwhile and joins in at finish.
  static size_t Helpers() { return std::max(2u, std::thread::hardware_concurrency()) - 1; }

  // Each thread runs Work, which returns when the queue is drained and closed_ is set, or when
  // cancelled_ is set.
  void Start(size_t threads) {
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }

  // Clearing lets Start be called again for the second pass in Finish.
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Opens queued letters until none are left and no more are coming.
  void Work() EXCLUDES(mu_) {
    // The lock is held only to take the next index and is released while a passport is opened.
    util::MutexLock lock(mu_);
    for (;;) {
      while (next_ >= letters_.size() && !closed_ && !cancelled_) lock.Wait(ready_);
      // Cancellation returns even with letters left; otherwise a worker leaves only once the queue
      // is closed and drained.
      if (cancelled_ || next_ >= letters_.size()) return;
      size_t i = next_++;
      // These references stay valid after the lock is released, because push_back on a deque does
      // not move existing elements.
      const api::Letter& letter = letters_[i];
      util::Result<seal::Passport>& result = results_[i];
      char& deferred = deferred_[i];
      lock.Unlock();
      // A letter deferred in an earlier pass stays untouched until Finish.
      if (!deferred) {
        seal::KeyLookup lookup = [&](std::string_view a) -> util::Result<keys::Public> {
          // For a sender not pinned yet, the letter is flagged and the lookup fails, so this
          // open's result is discarded and replaced at Finish.
          if (resolver_.IsNew(a)) {
            deferred = 1;
            return util::Fail(seal::ErrBadSignature);
          }
          return resolver_.KeyFor(a);
        };
        // Written without the lock: each index is taken by one thread only, and Finish reads the
        // results only after Join.
        result = passports_.Open(letter.id, secret_, letter.passport, own_address_, max_age_,
                                 lookup, now_);
      }
      lock.Lock();
    }
  }

  // A reference: the secret must outlive the Opener.
  const keys::Secret& secret_;
  std::string own_address_;
  Senders& resolver_;
  seal::PassportCache& passports_;
  // Changed only by Finish, after every thread has been joined.
  std::chrono::system_clock::duration max_age_;
  seal::Time now_;
  std::vector<std::thread> threads_;
  util::Mutex mu_;
  std::condition_variable ready_;           // letters queued, or a flag set
  bool closed_ GUARDED_BY(mu_) = false;     // no more letters are coming
  bool cancelled_ GUARDED_BY(mu_) = false;  // the listing failed: stop
  // Elements stay in place as more are added, so the threads work on them
  // without the lock; only the element counts are guarded.
  std::deque<api::Letter> letters_;
  std::deque<util::Result<seal::Passport>> results_;
  std::deque<char> deferred_;        // sender not pinned yet: opened at finish
  size_t next_ GUARDED_BY(mu_) = 0;  // the first letter no thread has taken
};

}  // namespace

util::Result<Client::Listing> Client::Letters(std::string_view state) const {
  // The passports are opened while later pages are fetched, with the age
  // limit of the first page; a resolver that cannot be made fails the
  // listing only once every page has arrived, as opening comes after.
  auto resolver = Senders::New(*this);
  // Built on the first page, whose ttl gives the first age limit.
  std::optional<Opener> opening;
  size_t collected = 0;
  std::optional<int64_t> cursor;
  size_t total = 0;
  int64_t ttl = 0;
  for (;;) {
    std::string path = "/api/letters?state=" + std::string(state);
    // Each later page asks for letters below the previous page's last number.
    if (cursor) path += "&before=" + std::to_string(*cursor);
    auto raw = DoRequest("GET", path, std::nullopt);
    if (!raw) return util::Fail(raw.error());
    // Raw reply bytes are counted over all pages; going past kListingBytes fails the whole
    // listing.
    total += raw->size();
    if (total > kListingBytes) return util::Fail(BadResponse());
    auto page = Decode<api::ListResponse>(*raw);
    if (!page) return util::Fail(page.error());
    if (page->letters.size() > api::kPageLetters) return util::Fail(BadResponse());
    size_t passports = 0;
    for (size_t i = 0; i < page->letters.size(); ++i) {
      const api::Letter& l = page->letters[i];
      passports += l.passport.size();
      // Numbers must be positive, match the requested state, lie below the cursor and strictly
      // descend within the page. Example: with cursor 50, ids 49, 47, 40 pass, and 49, 49 fail.
      if (l.id <= 0 || l.state != state || (cursor && l.id >= *cursor) ||
          (i > 0 && l.id >= page->letters[i - 1].id))
        return util::Fail(BadResponse());
    }
    if (passports > api::kPagePassportBytes) return util::Fail(BadResponse());
    // The last page's ttl is kept and passed to Finish.
    ttl = page->ttl;
    if (resolver && !opening)
      opening.emplace(secret_, address_, *resolver, *passports_, MaxAge(ttl));
    // Example: with 9990 letters collected, a 50-letter page gives allowed 10; only its first ten
    // are queued, and the listing ends without checking next.
    size_t allowed = kListingLetters - collected;
    if (page->letters.size() >= allowed) {
      if (opening)
        opening->Add(page->letters.begin(),
                     page->letters.begin() + static_cast<ptrdiff_t>(allowed));
      break;
    }
    // A next cursor must be positive and equal the last number on a non-empty page.
    if (page->next &&
        (page->letters.empty() || *page->next <= 0 || *page->next != page->letters.back().id))
      return util::Fail(BadResponse());
    collected += page->letters.size();
    if (opening) opening->Add(page->letters.begin(), page->letters.end());
    if (!page->next) break;
    cursor = page->next;
  }
  if (!resolver) return util::Fail(resolver.error());

  // Finish reruns the opening if the final ttl gives a different age limit.
  auto [letters, passports] = opening->Finish(MaxAge(ttl));
  auto earlier = LoadEarlierKeys(*this);
  if (!earlier) return util::Fail(earlier.error());
  auto record = LetterRecord::Load(dir_);
  if (!record) return util::Fail(record.error());
  Listing out;
  // Key-change addresses are collected once each; messages are deduplicated and capped at
  // kMaxNotes.
  auto note_problem = [&out](const util::Error& err) {
    if (err.Code() == kKeyChanged) {
      const std::string& addr = err.Address();
      if (std::find(out.key_changed.begin(), out.key_changed.end(), addr) == out.key_changed.end())
        out.key_changed.push_back(addr);
    }
    if (out.notes.size() < kMaxNotes &&
        std::find(out.notes.begin(), out.notes.end(), err.Message()) == out.notes.end())
      out.notes.push_back(err.Message());
  };
  for (size_t i = 0; i < letters.size(); ++i) {
    api::Letter& letter = letters[i];
    util::Result<seal::Passport>& passport = passports[i];
    bool earlier_key = false;
    // Earlier keys are tried only for a signature failure, and only when any earlier keys exist.
    if (!passport && Is(passport.error(), seal::ErrBadSignature) && !earlier->empty()) {
      if (auto opened = OpenWithEarlierKeys(letter.passport, *earlier, *record, MaxAge(ttl));
          opened) {
        passport = std::move(opened);
        earlier_key = true;
      }
    }
    if (!passport) {
      const util::Error& err = passport.error();
      if (Is(err, seal::ErrBadSignature)) {
        ++out.bad;
      } else if (err.Code() == kUnknownSender) {
        ++out.unknown;
      } else {
        note_problem(err);
      }
      continue;
    }
    // A letter with an invalid action is counted as bad, like one that failed to open.
    if (!seal::ValidAction(passport->action)) {
      ++out.bad;
      continue;
    }
    // Only letters opened with the current key confirm their sender.
    if (!earlier_key) resolver->Confirm(passport->from);
    out.kept.push_back(Opened{std::move(letter), std::move(*passport), earlier_key});
  }
  // For every sender Flush returns, that sender's letters opened with the current key are dropped
  // and a key change is noted.
  auto overtaken = resolver->Flush();
  if (!overtaken) return util::Fail(overtaken.error());
  for (const std::string& sender : *overtaken) {
    std::erase_if(out.kept,
                  [&](const Opened& o) { return !o.earlier_key && o.passport.from == sender; });
    note_problem(KeyChangedError(sender));
  }
  // A letter served under several numbers keeps the one it was first seen
  // under; seen first in this listing, the lowest.
  int64_t now = UnixNow();
  std::vector<Opened> unique;
  // Walking in reverse visits the lowest numbers first, since numbers descend. Example: one letter
  // under 12 and 30 is noted at 12, so 30 gets 12 back and is counted as a repeat.
  for (auto it = out.kept.rbegin(); it != out.kept.rend(); ++it) {
    if (record->Note(it->passport, it->letter.id, now).id != it->letter.id) {
      ++out.repeats;
      continue;
    }
    unique.push_back(std::move(*it));
  }
  // Restores the descending order of the listing.
  std::reverse(unique.begin(), unique.end());
  out.kept = std::move(unique);
  // Saved once, after every sighting has been noted.
  if (auto s = record->Save(now); !s) return util::Fail(s.error());
  // Read once for the whole listing.
  auto verified = VerifiedSenders();
  if (!verified) return util::Fail(verified.error());
  // A letter opened with an earlier key is never verified; the box's own address always counts as
  // verified.
  for (Opened& o : out.kept)
    o.verified =
        !o.earlier_key && (o.passport.from == address_ || verified->contains(o.passport.from));
  // Added after the capped notes, so this note is kept even when kMaxNotes has been reached.
  if (out.unknown > 0)
    out.notes.push_back("Скрыто писем от неизвестных отправителей: " + std::to_string(out.unknown));
  return out;
}

// Each pass asks for the k-th newest replaced key of the named sender. Example: with keys A, B, C
// from oldest to newest, k=0 tries C, k=1 tries B, k=2 tries A, and k=3 fails the lookup.
util::Result<seal::Passport> Client::OpenWithEarlierKeys(
    util::ByteView sealed, const EarlierKeys& earlier, const LetterRecord& record,
    std::chrono::system_clock::duration max_age) const {
  // The k-th of the sender's replaced keys, newest first, speaks for the
  // letter only when this client saw the letter no later than it saw that
  // key change: a key that leaked and was replaced for it must not speak for
  // its old owner afterwards, whatever time the server claims.
  for (size_t k = 0;; ++k) {
    std::optional<int64_t> replaced_seen;
    seal::KeyLookup lookup = [&](std::string_view address) -> util::Result<keys::Public> {
      auto it = earlier.find(address);
      if (it == earlier.end() || k >= it->second.size()) return util::Fail(seal::ErrBadSignature);
      const EarlierKey& key = it->second[it->second.size() - 1 - k];
      replaced_seen = key.seen;
      return key.key;
    };
    auto passport = seal::OpenPassport(secret_, sealed, address_, max_age, lookup,
                                       std::chrono::system_clock::now());
    // The lookup was not called, or the sender had no k-th key: the result ends the search,
    // whether failure or not.
    if (!replaced_seen) return passport;
    if (!passport) continue;
    // A key that opens the passport is accepted only if the record shows the letter seen no later
    // than that key's replacement; a letter missing from the record is refused.
    auto sight = record.Find(*passport);
    if (sight && sight->seen <= *replaced_seen) return passport;
  }
}

// Newest passport date first; equal dates fall back to the higher number, so the order does not
// depend on how the list arrived.
void Client::SortLetters(std::vector<Opened>& letters) {
  std::stable_sort(letters.begin(), letters.end(), [](const auto& a, const auto& b) {
    if (a.passport.date != b.passport.date) return a.passport.date > b.passport.date;
    return a.letter.id > b.letter.id;
  });
}

util::Result<std::string> Client::ListMail(std::string_view state_text,
                                           std::string_view project) const {
  // An empty state means new; ListMail accepts only new or processed.
  std::string state = state_text.empty() ? std::string(api::kStateNew) : std::string(state_text);
  if (state != api::kStateNew && state != api::kStateProcessed)
    return util::Fail("Состояние должно быть new или processed");
  auto list = Letters(state);
  if (!list) return util::Fail(list.error());
  // Checked only after the listing has been fetched.
  if (project.size() > kMaxFilter) return util::Fail("Фильтр проекта слишком длинный");
  // Matching is a substring test on lowered, cleaned project text; an empty filter keeps every
  // letter.
  std::string filter = LowerText(project);
  std::vector<Opened> kept;
  for (Opened& o : list->kept) {
    if (LowerText(seal::CleanLine(o.passport.project)).find(filter) != std::string::npos)
      kept.push_back(std::move(o));
  }
  SortLetters(kept);
  std::string text;
  if (kept.empty()) text += "Писем нет.\n";
  for (size_t i = 0; i < kept.size() && i < kListedLines; ++i) {
    const Opened& o = kept[i];
    text += "- №" + std::to_string(o.letter.id) + " · " + ShortDate(o.passport.date) + " · от " +
            o.passport.from + " · проект: " + seal::CleanLine(o.passport.project) +
            " · тема: " + seal::CleanLine(o.passport.subject) + " · цель: " + o.passport.action +
            " · " + (o.letter.state == api::kStateNew ? "новое" : "обработано") +
            KeyMark(o.earlier_key, o.verified) + "\n";
  }
  // Example: 45 kept letters print 30 lines and then a remainder line with 15.
  if (kept.size() > kListedLines)
    text += "и ещё " + std::to_string(kept.size() - kListedLines) + " писем\n";
  if (list->bad > 0)
    text += std::string(kForged) + " (скрыто писем: " + std::to_string(list->bad) + ")\n";
  if (list->repeats > 0)
    text +=
        std::string(kRepeatsText) + " (скрыто повторов: " + std::to_string(list->repeats) + ")\n";
  for (const std::string& note : list->notes) text += note + "\n";
  return text;
}

util::Result<std::pair<Client::Opened, std::string>> Client::OpenByNumber(
    int64_t id, int64_t* sealed_size) const {
  // Opens one letter with the same key policy as Letters, including earlier keys.
  auto raw = DoRequest("GET", "/api/letters/" + std::to_string(id), std::nullopt);
  if (!raw) return util::Fail(raw.error());
  auto answer = Decode<api::BodyResponse>(*raw);
  if (!answer) return util::Fail(answer.error());
  auto resolver = Senders::New(*this);
  if (!resolver) return util::Fail(resolver.error());
  auto record = LetterRecord::Load(dir_);
  if (!record) return util::Fail(record.error());
  seal::KeyLookup lookup = [&](std::string_view a) { return resolver->KeyFor(a); };
  auto passport = seal::OpenPassport(secret_, answer->passport, address_, MaxAge(answer->ttl),
                                     lookup, std::chrono::system_clock::now());
  bool earlier_key = false;
  // Earlier keys are loaded only when the current key failed the signature.
  if (!passport && Is(passport.error(), seal::ErrBadSignature)) {
    auto earlier = LoadEarlierKeys(*this);
    if (!earlier) return util::Fail(earlier.error());
    if (!earlier->empty()) {
      if (auto opened =
              OpenWithEarlierKeys(answer->passport, *earlier, *record, MaxAge(answer->ttl));
          opened) {
        passport = std::move(opened);
        earlier_key = true;
      }
    }
  }
  if (!passport) {
    // A changed key seen here is noted like one a listing sees.
    if (auto flushed = resolver->Flush(); !flushed) return util::Fail(flushed.error());
    if (Is(passport.error(), seal::ErrBadSignature)) return util::Fail(Forged());
    return util::Fail(passport.error());
  }
  // An invalid action is reported as forgery.
  if (!seal::ValidAction(passport->action)) return util::Fail(Forged());
  int64_t now = UnixNow();
  // The repeat check comes before the body is opened. The sighting persists only if the Save below
  // is reached.
  if (int64_t first = record->Note(*passport, id, now).id; first != id)
    return util::Fail(Repeated(id, first));
  // A body that fails to open reports forgery, whatever the underlying error.
  auto body = seal::OpenBody(secret_, answer->body, *passport);
  if (!body) return util::Fail(Forged());
  if (!earlier_key) resolver->Confirm(passport->from);
  auto overtaken = resolver->Flush();
  if (!overtaken) return util::Fail(overtaken.error());
  // A letter from a sender that Flush just named is refused with a key-change error.
  if (std::find(overtaken->begin(), overtaken->end(), passport->from) != overtaken->end())
    return util::Fail(KeyChangedError(passport->from));
  if (auto s = record->Save(now); !s) return util::Fail(s.error());
  *sealed_size = static_cast<int64_t>(answer->passport.size() + answer->body.size());
  bool verified = false;
  if (!earlier_key) {
    auto senders = VerifiedSenders();
    if (!senders) return util::Fail(senders.error());
    verified = passport->from == address_ || senders->contains(passport->from);
  }
  // Only the number is filled in; state and size keep their defaults.
  api::Letter letter;
  letter.id = id;
  return std::pair<Opened, std::string>(
      Opened{std::move(letter), std::move(*passport), earlier_key, verified}, std::move(*body));
}

util::Result<std::string> Client::ReadMail(int64_t id) const {
  int64_t size = 0;
  auto letter = OpenByNumber(id, &size);
  if (!letter) return util::Fail(letter.error());
  const seal::Passport& p = letter->first.passport;
  // A header between --- lines, then the opened body.
  return "---\nfrom: " + p.from + "\ndate: " + FullDate(p.date) +
         "\nproject: " + seal::CleanLine(p.project) + "\nsubject: " + seal::CleanLine(p.subject) +
         "\naction: " + p.action + KeyLine(letter->first.earlier_key, letter->first.verified) +
         "\n---\n\n" + letter->second;
}

util::Result<std::string> Client::MarkDone(int64_t id) const {
  // A letter served again is not marked in its first one's stead. Listings
  // and readings record the numbers they show; another number is opened to
  // be judged.
  auto record = LetterRecord::Load(dir_);
  if (!record) return util::Fail(record.error());
  // Numbers already in the record are marked directly. Any other number is opened first, and only
  // a repeat failure blocks marking; other open failures still let the mark go through.
  if (!record->HasNumber(id)) {
    int64_t size = 0;
    auto opened = OpenByNumber(id, &size);
    if (!opened && opened.error().Code() == kRepeated) return util::Fail(opened.error());
  }
  auto done = DoRequest("POST", "/api/letters/" + std::to_string(id) + "/done", std::nullopt);
  if (!done) return util::Fail(done.error());
  return "Письмо №" + std::to_string(id) + " отмечено обработанным.";
}

util::Result<std::string> Client::DeleteMail(std::optional<int64_t> id, bool all_processed,
                                             bool everything) const {
  // Exactly one option must be chosen; for example, an id together with everything is rejected.
  if (int(id.has_value()) + int(all_processed) + int(everything) != 1)
    return util::Fail("Укажите ровно одно: id, all_processed или everything");
  std::string path = id              ? "/api/letters/" + std::to_string(*id)
                     : all_processed ? "/api/letters?processed=1"
                                     : "/api/letters";
  auto raw = DoRequest("DELETE", path, std::nullopt);
  if (!raw) return util::Fail(raw.error());
  auto answer = Decode<api::DeleteResponse>(*raw);
  if (!answer) return util::Fail(answer.error());
  return "Удалено писем: " + std::to_string(answer->deleted) + ".";
}

util::Result<std::string> Client::SendMail(std::string_view to_text, std::string_view project,
                                           std::string_view subject, std::string_view action_text,
                                           std::string_view body) const {
  // The address is trimmed and lowered in ASCII before its server part is compared.
  std::string to = util::ToLowerAscii(util::TrimSpace(to_text));
  std::string server = api::ServerName(to);
  if (server != server_) {
    // An address naming another server gets its own error; an empty server part means the address
    // had none.
    if (!server.empty())
      return util::Fail("Адрес @" + server +
                            " не на этом сервере. Отправьте через подключение к серверу " + server,
                        std::string(kOtherServer));
    return util::Fail("Укажите адрес получателя вида имя@" + server_, std::string(kBadAddress));
  }
  if (!api::MatchesAddressPattern(to))
    return util::Fail("Неверный адрес получателя: допустимы латинские буквы, цифры и знаки . _ -",
                      std::string(kBadAddress));
  std::string clean_subject = seal::CleanLine(subject);
  std::string clean_project = seal::CleanLine(project);
  if (clean_subject.empty()) return util::Fail("Укажите тему письма", std::string(kNoSubject));
  std::string action(util::TrimSpace(action_text));
  if (!seal::ValidAction(action)) return util::Fail(BadActionMessage(), std::string(kBadAction));
  if (body.size() > kMaxText)
    return util::Fail("Письмо слишком большое, сократите текст", std::string(kTooLarge));
  // The default project is applied after the subject check and before the secret check.
  if (clean_project.empty()) clean_project = "Общее";
  // Raw and cleaned forms are all checked for the secret.
  if (secret_.ContainsSecret({to, project, subject, action, body, clean_project, clean_subject}))
    return util::Fail(std::string(kSecretText), std::string(kSecret));
  // The second member of the peer line is the recipient key the letter is sealed for.
  auto peer = PeerLine(to);
  if (!peer) return util::Fail(peer.error());
  seal::Passport passport;
  passport.from = address_;
  passport.to = to;
  // Floored to whole seconds, matching the whole-second dates that are shown.
  passport.date = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  passport.project = clean_project;
  passport.subject = clean_subject;
  passport.action = action;
  auto sealed = seal::SealLetter(secret_, peer->second, body, std::move(passport));
  if (!sealed) return util::Fail(sealed.error());
  api::SendRequest request{to, std::move(sealed->passport), std::move(sealed->body)};
  auto raw = DoRequest("POST", "/api/letters", api::ToJSON(request));
  if (!raw) return util::Fail(raw.error());
  auto answer = Decode<api::SendResponse>(*raw);
  if (!answer) return util::Fail(answer.error());
  return "Письмо отправлено на " + to + ", номер у получателя №" + std::to_string(answer->id) + ".";
}

util::Result<std::pair<int64_t, std::string>> Client::ReadNotes() const {
  auto raw = DoRequest("GET", "/api/notes", std::nullopt);
  if (!raw) return util::Fail(raw.error());
  auto answer = Decode<api::NotesResponse>(*raw);
  if (!answer) return util::Fail(answer.error());
  // Versions outside 0 to kMaxNotesVersion are treated as a bad reply.
  if (answer->version < 0 || answer->version > kMaxNotesVersion) return util::Fail(BadResponse());
  // Version 0 with empty notes means nothing has been saved: it returns empty text without
  // opening.
  if (answer->version == 0 && answer->notes.empty())
    return std::pair<int64_t, std::string>(0, std::string());
  // The version is passed to OpenNotes along with the notes.
  auto text = seal::OpenNotes(secret_, answer->notes, address_, answer->version);
  if (!text)
    return util::Fail("Подпись заметок не сходится — заметки могли быть подделаны",
                      std::string(kBadSignature));
  return std::pair<int64_t, std::string>(answer->version, std::move(*text));
}

util::Result<int64_t> Client::SaveNotes(int64_t version, std::string_view text) const {
  // Size, then secret, then version range are checked, all before any sealing or request.
  if (text.size() > kMaxText)
    return util::Fail("Заметки слишком большие, сократите их", std::string(kTooLarge));
  if (secret_.ContainsSecret({text}))
    return util::Fail(std::string(kSecretText), std::string(kSecret));
  if (version < 0) return util::Fail("Номер версии не может быть меньше нуля");
  if (version > kMaxNotesVersion)
    return util::Fail("Номер версии слишком большой: передайте version, полученный при чтении");
  // The notes are sealed for the next version, while the request carries the version read.
  // Example: notes read at version 4 are sealed as 5 and sent with 4.
  auto blob = seal::SealNotes(secret_, address_, version + 1, text);
  if (!blob) return util::Fail(blob.error());
  api::NotesPutRequest request{version, std::move(*blob)};
  auto raw = DoRequest("PUT", "/api/notes", api::ToJSON(request));
  if (!raw) return util::Fail(raw.error());
  auto answer = Decode<api::NotesPutResponse>(*raw);
  if (!answer) return util::Fail(answer.error());
  // A saved version must be positive and within range.
  if (answer->version <= 0 || answer->version > kMaxNotesVersion) return util::Fail(BadResponse());
  return answer->version;
}

util::Result<std::pair<std::vector<Mail>, Problems>> Client::Inbox(std::string_view state) const {
  // Unlike ListMail, an empty state is not defaulted and is rejected.
  if (state != api::kStateNew && state != api::kStateProcessed)
    return util::Fail("Сервер почты отклонил запрос как неверный", "bad_request");
  auto list = Letters(state);
  if (!list) return util::Fail(list.error());
  SortLetters(list->kept);
  std::vector<Mail> mails;
  mails.reserve(list->kept.size());
  for (const Opened& o : list->kept) {
    Mail m;
    m.id = o.letter.id;
    m.date = UnixSeconds(o.passport.date);
    m.from = o.passport.from;
    m.project = seal::CleanLine(o.passport.project);
    m.subject = seal::CleanLine(o.passport.subject);
    m.action = o.passport.action;
    m.state = o.letter.state;
    // Size comes from the listing entry; Open instead reports the sealed size.
    m.size = o.letter.size;
    m.earlier_key = o.earlier_key;
    m.verified = o.verified;
    mails.push_back(std::move(m));
  }
  Problems problems{list->bad, list->unknown, list->repeats, std::move(list->key_changed)};
  return std::pair<std::vector<Mail>, Problems>(std::move(mails), std::move(problems));
}

util::Result<std::pair<Mail, std::string>> Client::Open(int64_t id) const {
  // Filled by OpenByNumber with the sealed passport-plus-body size.
  int64_t size = 0;
  auto letter = OpenByNumber(id, &size);
  if (!letter) return util::Fail(letter.error());
  const seal::Passport& p = letter->first.passport;
  Mail m;
  m.id = id;
  m.date = UnixSeconds(p.date);
  m.from = p.from;
  m.project = seal::CleanLine(p.project);
  m.subject = seal::CleanLine(p.subject);
  m.action = p.action;
  m.size = size;
  m.earlier_key = letter->first.earlier_key;
  m.verified = letter->first.verified;
  return std::pair<Mail, std::string>(std::move(m), std::move(letter->second));
}

}  // namespace client
