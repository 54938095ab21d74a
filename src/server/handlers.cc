// The mailbox operations behind the admission: key lookup, storing a letter
// with the box limits and eviction, paged listing, reading, marking done,
// deleting, and the box's notes with optimistic versioning.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/codes.h"
#include "api/messages.h"
#include "net/http.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {

// A letter may be this much larger than the letter limit (its sealing), and
// notes twice the letter limit plus this.
constexpr int64_t kSealAllowance = 65536;

// Refusals of insert that are answers rather than failures.
const util::Error ErrNoBox = util::Error::Sentinel("no such box");
// InsertIn returns this after reading the box's own limits, so a letter that passed the configured
// limits in Send can still be refused by a box with a smaller max_bytes; Send answers it with
// too_large.
const util::Error ErrLetterTooLarge = util::Error::Sentinel("letter larger than the mailbox limit");

// A decimal signed 64-bit integer, with an optional leading sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so a plus is stripped here first; "+-5"
  // is refused so that two signs never pass. Examples: "+12" gives 12, "-3" gives -3, "+" gives
  // nothing.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x". A value outside the int64_t range makes
  // from_chars report an error, so it gives nothing as well.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The {id} path parameter; answers bad_request when it is not a number.
std::optional<int64_t> LetterID(Server::Call& c) {
  // The caller only has to return on nullopt, because the bad_request answer is already written
  // here.
  auto id = ParseInt64(c.q.PathValue("id"));
  if (!id) Fail(c.w, api::kBadRequest);
  return id;
}

}  // namespace

void Server::Key(Call& c, const std::string&, const std::string&) {
  // Lowercasing the address matches Send, which lowercases the recipient before it is stored, so
  // the lookup ignores ASCII case.
  std::string address = util::ToLowerAscii(c.q.PathValue("address"));
  auto key_text = BoxKey(address);
  if (Internal(c, key_text)) return;
  if (!*key_text) return Fail(c.w, api::kNoRecipient);
  Reply(c.w, api::ToJSON(api::KeyResponse{address, std::move(**key_text)}));
}

// There are three outcomes: a failure of the database, nullopt when no box has the address, or the
// box's key text.
util::Result<std::optional<std::string>> Server::BoxKey(const std::string& address) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Cached("SELECT key FROM boxes WHERE address = ?");
  if (!st) return util::Fail(st.error());
  st->Bind(address);
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::nullopt;
  return st->Text(0);
}

// The sum of passport and body is checked against the letter limit plus the sealing allowance and
// against the configured box limit. With a 1 MiB letter limit, for example, the largest accepted
// size is 1,048,576 + 65,536 = 1,114,112 bytes. InsertIn checks the box's own limit later.
void Server::Send(Call& c, const std::string&, const std::string& data) {
  api::SendRequest req;
  if (!api::FromJSON(data, &req) || req.passport.empty() || req.body.empty())
    return Fail(c.w, api::kBadRequest);
  std::string to = util::ToLowerAscii(req.to);
  int64_t size = static_cast<int64_t>(req.passport.size() + req.body.size());
  if (size > cfg_.letter_limit + kSealAllowance || size > cfg_.box_limit)
    return Fail(c.w, api::kTooLarge);
  auto id = Insert(to, req.passport, req.body, size);
  if (!id) {
    if (Is(id.error(), ErrNoBox)) return Fail(c.w, api::kNoRecipient);
    if (Is(id.error(), ErrLetterTooLarge)) return Fail(c.w, api::kTooLarge);
    Internal(c, id);
    return;
  }
  Reply(c.w, api::ToJSON(api::SendResponse{*id}));
}

// The lambda captures its arguments by reference. Run returns only after the transaction that
// holds this write has ended, so they stay in scope for the whole write. The byte count lets
// GroupCommit stop filling a transaction at kMaxBytes.
util::Result<int64_t> Server::Insert(const std::string& recipient, util::ByteView passport,
                                     util::ByteView body, int64_t size) {
  GroupCommit::Write write = [&](Conn& conn) {
    return InsertIn(conn, recipient, passport, body, size);
  };
  return sends_.Run(write, passport.size() + body.size());
}

// Runs inside a shared transaction under its own savepoint. Any failure returned here undoes only
// this letter's insert and evictions. The steps run in order: box check, limits, insert, totals,
// then eviction.
util::Result<int64_t> Server::InsertIn(Conn& conn, const std::string& recipient,
                                       util::ByteView passport, util::ByteView body, int64_t size) {
  {
    auto st = conn.Cached("SELECT 1 FROM boxes WHERE address = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(recipient);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) return util::Fail(ErrNoBox);
  }

  // The configured defaults apply unless box_limits has a row for the box; each non-null column of
  // that row replaces one default.
  int64_t max_bytes = cfg_.box_limit;
  int64_t max_letters = cfg_.box_letters;
  {
    auto st = conn.Cached("SELECT max_bytes, max_letters FROM box_limits WHERE address = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(recipient);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (*row) {
      if (!st->IsNull(0)) max_bytes = st->Int(0);
      if (!st->IsNull(1)) max_letters = st->Int(1);
    }
  }
  // This is checked before inserting: a letter larger than the box could never fit, even after
  // every other letter had been evicted.
  if (size > max_bytes) return util::Fail(ErrLetterTooLarge);

  int64_t id = 0;
  {
    auto st = conn.Cached(
        "INSERT INTO letters(recipient, passport, body, state, size, received) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!st) return util::Fail(st.error());
    st->Bind(recipient).Bind(passport).Bind(body).Bind(api::kStateNew).Bind(size).Bind(UnixNow());
    if (auto n = st->Exec(); !n) return util::Fail(n.error());
    id = conn.LastInsertId();
  }

  // The letter is inserted before the totals are read, so the sums already include it.
  int64_t used = 0, count = 0;
  {
    auto st =
        conn.Cached("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM letters WHERE recipient = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(recipient);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    used = st->Int(0);
    count = st->Int(1);
  }

  // Example: max_letters is 3 and the box held 3 letters, so count is now 4 and exactly one other
  // letter is evicted.
  if (used > max_bytes || count > max_letters) {
    std::vector<int64_t> evict;
    {
      // The new letter is excluded by its id. The boolean "state = new" sorts 0 before 1, so
      // letters that are not new are evicted first, then the oldest received, with id breaking
      // ties.
      auto st = conn.Cached(
          "SELECT id, size FROM letters WHERE recipient = ? AND id <> ? "
          "ORDER BY state = ?, received, id");
      if (!st) return util::Fail(st.error());
      st->Bind(recipient).Bind(id).Bind(api::kStateNew);
      // The running totals drop with each chosen victim. If the rows run out first, for example
      // when max_letters is 0, the new letter stays even though the box is over its limit.
      while (used > max_bytes || count > max_letters) {
        auto row = st->Step();
        if (!row) return util::Fail(row.error());
        if (!*row) break;
        evict.push_back(st->Int(0));
        used -= st->Int(1);
        count -= 1;
      }
    }
    // Victims are only collected while the select steps, and are deleted afterwards, so no row is
    // deleted while that query is still reading.
    for (int64_t victim : evict) {
      auto st = conn.Cached("DELETE FROM letters WHERE id = ?");
      if (!st) return util::Fail(st.error());
      st->Bind(victim);
      if (auto n = st->Exec(); !n) return util::Fail(n.error());
    }
  }

  return id;
}

void Server::List(Call& c, const std::string& sender, const std::string&) {
  // before is an exclusive id cursor; the int64_t maximum starts the listing at the newest letter.
  // Only positive values are accepted.
  int64_t before = std::numeric_limits<int64_t>::max();
  if (auto text = c.q.QueryValue("before"); text && !text->empty()) {
    auto v = ParseInt64(*text);
    if (!v || *v <= 0) return Fail(c.w, api::kBadRequest);
    before = *v;
  }
  std::string state(api::kStateNew);
  if (auto text = c.q.QueryValue("state"); text && !text->empty()) state = *text;
  if (state != api::kStateNew && state != api::kStateProcessed) return Fail(c.w, api::kBadRequest);

  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  // The query is bound to the letters_listing index, and Expired() hides letters past the
  // retention time that are not yet deleted. Rows come newest id first.
  auto st = (*lease)->Cached(
      "SELECT id, received, size, state, passport FROM letters INDEXED BY letters_listing "
      "WHERE recipient = ? AND state = ? AND id < ? AND received >= ? ORDER BY id DESC");
  if (Internal(c, st)) return;
  st->Bind(sender).Bind(state).Bind(before).Bind(Expired());

  // The answer is written as the rows come, straight into the response.
  std::string out;
  api::ListWriter page(out);
  size_t letters = 0, passport_bytes = 0;
  int64_t last = 0;
  std::optional<int64_t> next;
  while (true) {
    auto row = st->Step();
    if (Internal(c, row)) return;
    if (!*row) break;
    util::ByteView passport = st->BlobView(4);
    // The first letter is always taken, even when its passport alone is over kPagePassportBytes.
    // Reading stops before a letter that would pass either page limit, and next becomes the id of
    // the last letter shown, which is the before value for the following page.
    if (letters > 0 && (letters >= api::kPageLetters ||
                        passport_bytes + passport.size() > api::kPagePassportBytes)) {
      next = last;
      break;
    }
    if (letters == 0) {
      // Room for a full page of letters like the first, so that the text
      // is not copied as it grows.
      size_t per_letter = 128 + passport.size() / 3 * 4 + 4;
      size_t fit =
          std::max<size_t>(1, api::kPagePassportBytes / std::max<size_t>(1, passport.size()));
      out.reserve(out.size() + per_letter * std::min(api::kPageLetters, fit) + 64);
    }
    last = st->Int(0);
    page.Add(last, st->Int(1), st->Int(2), st->TextView(3), passport);
    ++letters;
    passport_bytes += passport.size();
  }
  // next stays empty when the rows ran out, so the answer carries no further cursor.
  page.Finish(cfg_.ttl.count(), next);
  Reply(c.w, std::move(out));
}

void Server::Body(Call& c, const std::string& sender, const std::string&) {
  auto id = LetterID(c);
  if (!id) return;
  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  auto st = (*lease)->Cached(
      "SELECT passport, body FROM letters WHERE id = ? AND recipient = ? AND received >= ?");
  if (Internal(c, st)) return;
  // The recipient and expiry filters make a letter of another box, or an expired one, answer
  // not_found just like a missing id.
  st->Bind(*id).Bind(sender).Bind(Expired());
  auto row = st->Step();
  if (Internal(c, row)) return;
  if (!*row) return Fail(c.w, api::kNotFound);
  Reply(c.w, api::ToJSON(api::BodyResponse{st->Blob(0), st->Blob(1), cfg_.ttl.count()}));
}

// Shared by Done and DeleteOne; sql must take the letter id and then the recipient. Returns true
// only when a row changed; otherwise it has already answered.
bool Server::Change(Call& c, std::string_view sql, const std::string& sender) {
  auto id = LetterID(c);
  if (!id) return false;
  auto lease = db_.Acquire();
  if (Internal(c, lease)) return false;
  auto st = (*lease)->Cached(sql);
  if (Internal(c, st)) return false;
  st->Bind(*id).Bind(sender);
  auto n = st->Exec();
  if (Internal(c, n)) return false;
  // Zero changed rows means the id does not exist or belongs to another box; both are answered
  // with not_found.
  if (*n == 0) {
    Fail(c.w, api::kNotFound);
    return false;
  }
  return true;
}

void Server::Done(Call& c, const std::string& sender, const std::string&) {
  if (!Change(c, "UPDATE letters SET state = 'processed' WHERE id = ? AND recipient = ?", sender))
    return;
  // Success is answered with 204 and no body.
  c.w.status = 204;
}

void Server::DeleteOne(Call& c, const std::string& sender, const std::string&) {
  if (!Change(c, "DELETE FROM letters WHERE id = ? AND recipient = ?", sender)) return;
  Reply(c.w, api::ToJSON(api::DeleteResponse{1}));
}

void Server::DeleteMany(Call& c, const std::string& sender, const std::string&) {
  std::string sql = "DELETE FROM letters WHERE recipient = ?";
  std::string_view query = c.q.RawQuery();
  // Only an empty query or exactly "processed=1" is accepted; any other query, even with the same
  // meaning, is a bad_request.
  if (query == "processed=1") {
    sql += " AND state = 'processed'";
  } else if (!query.empty()) {
    return Fail(c.w, api::kBadRequest);
  }
  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  auto st = (*lease)->Cached(sql);
  if (Internal(c, st)) return;
  st->Bind(sender);
  auto n = st->Exec();
  if (Internal(c, n)) return;
  // The answer carries the number of deleted letters, which may be zero.
  Reply(c.w, api::ToJSON(api::DeleteResponse{*n}));
}

void Server::NotesGet(Call& c, const std::string& sender, const std::string&) {
  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  auto st = (*lease)->Cached("SELECT version, notes FROM notes WHERE owner = ?");
  if (Internal(c, st)) return;
  st->Bind(sender);
  auto row = st->Step();
  if (Internal(c, row)) return;
  api::NotesResponse res;
  // With no row for the sender, the answer is a default-constructed NotesResponse.
  if (*row) res = {st->Int(0), st->Blob(1)};
  Reply(c.w, api::ToJSON(res));
}

void Server::NotesPut(Call& c, const std::string& sender, const std::string& data) {
  api::NotesPutRequest req;
  // Notes must not be empty, and the version must not be negative.
  if (!api::FromJSON(data, &req) || req.version < 0 || req.notes.empty())
    return Fail(c.w, api::kBadRequest);
  // Unsigned: twice a letter limit near the largest signed 64-bit number
  // still fits (the serve command keeps it 64 KiB below).
  uint64_t notes_limit = 2 * static_cast<uint64_t>(std::max<int64_t>(cfg_.letter_limit, 0)) +
                         static_cast<uint64_t>(kSealAllowance);
  // With a 1 MiB letter limit the notes limit is 2 × 1,048,576 + 65,536 = 2,162,688 bytes. A
  // negative letter limit is clamped to 0, which leaves 65,536.
  if (req.notes.size() > notes_limit) return Fail(c.w, api::kTooLarge);
  int64_t now = UnixNow();

  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  // Version 0 creates the notes; any other replaces exactly that version.
  bool create = req.version == 0;
  // When the create finds a row already there, ON CONFLICT DO NOTHING changes no row. When the
  // update finds a different version, its WHERE matches nothing. Both end in notes_conflict.
  util::Result<Statement> st =
      (*lease)->Cached(create ? "INSERT INTO notes(owner, notes, version, updated) "
                                "VALUES(?, ?, 1, ?) ON CONFLICT DO NOTHING"
                              : "UPDATE notes SET notes = ?, version = version + 1, updated = ? "
                                "WHERE owner = ? AND version = ?");
  if (Internal(c, st)) return;
  // The two statements take their parameters in different orders, so each is bound on its own
  // branch.
  if (create) {
    st->Bind(sender).Bind(util::ByteView(req.notes)).Bind(now);
  } else {
    st->Bind(util::ByteView(req.notes)).Bind(now).Bind(sender).Bind(req.version);
  }
  auto n = st->Exec();
  if (Internal(c, n)) return;
  if (*n == 0) return Fail(c.w, api::kNotesConflict);
  // The stored version is always the request's version plus one: 1 after a create, and v+1 after
  // replacing version v.
  Reply(c.w, api::ToJSON(api::NotesPutResponse{req.version + 1}));
}

}  // namespace server
