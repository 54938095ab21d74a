/*
 * Serves the mailbox HTTP API by binding nine method-and-path patterns to member handlers. Each
 * route builds a Call and passes it through admission_. Only an admitted request reaches its
 * handler, together with the Admitted data (sender and body). The handlers validate the query and
 * body, call one store_ operation, and turn its result into JSON or an api error code. Internal
 * and Fail write the error answers, so a handler returns as soon as one of them has answered.
 */
#include "server/mail_routes.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "api/codes.h"
#include "api/messages.h"
#include "util/text.h"

namespace server {
namespace {

// A letter may be this much larger than the letter limit (its sealing), and
// notes twice the letter limit plus this.
constexpr int64_t kSealAllowance = 65536;

// A decimal signed 64-bit integer, with an optional leading sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // A plus is stripped because from_chars does not take one, and "+-5" is refused; "+12" gives 12,
  // and "12x" or "" give nothing.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The {id} path parameter; answers bad_request when it is not a number.
std::optional<int64_t> LetterID(Call& c) {
  // On nullopt the bad_request answer has already been written.
  auto id = ParseInt64(c.q.PathValue("id"));
  if (!id) Fail(c.w, api::kBadRequest);
  return id;
}

// The answer to a change of one letter: not_found when it touched none.
bool Changed(Call& c, const util::Result<int64_t>& n) {
  // n is the number of rows changed. A failure goes to Internal, and zero rows means a missing id
  // or another box's letter.
  if (Internal(c, n)) return false;
  if (*n == 0) {
    Fail(c.w, api::kNotFound);
    return false;
  }
  return true;
}

}  // namespace

void MailRoutes::Register(net::Router& routes) {
  // The pattern is copied into the handler, and this is captured, so this object must outlive the
  // router's use of these routes. When Admit gives nothing, the handler is not called.
  auto route = [&](std::string_view pattern, Handler h) {
    routes.Handle(pattern,
                  [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
                    Call c{q, w, pattern};
                    if (auto admitted = admission_.Admit(c)) (this->*h)(c, *admitted);
                  });
  };
  route("GET /api/key/{address}", &MailRoutes::Key);
  route("POST /api/letters", &MailRoutes::Send);
  route("GET /api/letters", &MailRoutes::List);
  route("GET /api/letters/{id}", &MailRoutes::Body);
  route("POST /api/letters/{id}/done", &MailRoutes::Done);
  route("DELETE /api/letters/{id}", &MailRoutes::DeleteOne);
  route("DELETE /api/letters", &MailRoutes::DeleteMany);
  route("GET /api/notes", &MailRoutes::NotesGet);
  route("PUT /api/notes", &MailRoutes::NotesPut);
}

void MailRoutes::Key(Call& c, const Admitted&) {
  std::string address = util::ToLowerAscii(c.q.PathValue("address"));
  auto key_text = store_.BoxKey(address);
  if (Internal(c, key_text)) return;
  if (!*key_text) return Fail(c.w, api::kNoRecipient);
  Reply(c.w, api::ToJSON(api::KeyResponse{address, std::move(**key_text)}));
}

void MailRoutes::Send(Call& c, const Admitted& a) {
  api::SendRequest req;
  if (!api::FromJSON(a.body, &req) || req.passport.empty() || req.body.empty())
    return Fail(c.w, api::kBadRequest);
  std::string to = util::ToLowerAscii(req.to);
  // The same configured limits as below: with a 1 MiB letter limit, at most 1,114,112 bytes. The
  // store applies the box's own limit.
  int64_t size = static_cast<int64_t>(req.passport.size() + req.body.size());
  if (size > cfg_.letter_limit + kSealAllowance || size > cfg_.box_limit)
    return Fail(c.w, api::kTooLarge);
  // The clock is passed as a callable that reads admission_.UnixNow(). Defaults carries the
  // configured box byte and letter limits.
  auto id = store_.Send(
      to, req.passport, req.body, size, [this] { return admission_.UnixNow(); },
      Defaults{cfg_.box_limit, cfg_.box_letters});
  if (!id) {
    // These two sentinels are answers for the client; any other failure goes to Internal.
    if (Is(id.error(), ErrNoBox)) return Fail(c.w, api::kNoRecipient);
    if (Is(id.error(), ErrLetterTooLarge)) return Fail(c.w, api::kTooLarge);
    Internal(c, id);
    return;
  }
  Reply(c.w, api::ToJSON(api::SendResponse{*id}));
}

void MailRoutes::List(Call& c, const Admitted& a) {
  int64_t before = std::numeric_limits<int64_t>::max();
  if (auto text = c.q.QueryValue("before"); text && !text->empty()) {
    auto v = ParseInt64(*text);
    if (!v || *v <= 0) return Fail(c.w, api::kBadRequest);
    before = *v;
  }
  std::string state(api::kStateNew);
  if (auto text = c.q.QueryValue("state"); text && !text->empty()) state = *text;
  if (state != api::kStateNew && state != api::kStateProcessed) return Fail(c.w, api::kBadRequest);

  // The answer is written as the rows come, straight into the response.
  std::string out;
  api::ListWriter page(out);
  bool first = true;
  // ListPage calls the lambda once for each letter it puts on the page and returns the next
  // cursor. The buffer is reserved on the first letter only, sized as 132 bytes plus 4/3 of that
  // passport per letter.
  auto next = store_.ListPage(a.sender, state, before, AliveSince(), [&](const LetterView& l) {
    if (first) {
      // Room for a full page of letters like the first, so that the text
      // is not copied as it grows.
      size_t per_letter = 128 + l.passport.size() / 3 * 4 + 4;
      size_t fit =
          std::max<size_t>(1, api::kPagePassportBytes / std::max<size_t>(1, l.passport.size()));
      out.reserve(out.size() + per_letter * std::min(api::kPageLetters, fit) + 64);
      first = false;
    }
    page.Add(l.id, l.received, l.size, l.state, l.passport);
  });
  if (Internal(c, next)) return;
  // next holds the cursor handed back by ListPage, which Finish writes into the answer along with
  // the retention time.
  page.Finish(cfg_.ttl.count(), *next);
  Reply(c.w, std::move(out));
}

void MailRoutes::Body(Call& c, const Admitted& a) {
  auto id = LetterID(c);
  if (!id) return;
  // The result is empty for a missing, expired or foreign letter, which is answered with
  // not_found.
  auto letter = store_.Body(*id, a.sender, AliveSince());
  if (Internal(c, letter)) return;
  if (!*letter) return Fail(c.w, api::kNotFound);
  Reply(c.w, api::ToJSON(api::BodyResponse{std::move((*letter)->first),
                                           std::move((*letter)->second), cfg_.ttl.count()}));
}

void MailRoutes::Done(Call& c, const Admitted& a) {
  auto id = LetterID(c);
  // The order matters: with a bad id the store is not called, because LetterID has already
  // answered bad_request.
  if (!id || !Changed(c, store_.MarkDone(*id, a.sender))) return;
  c.w.status = 204;
}

void MailRoutes::DeleteOne(Call& c, const Admitted& a) {
  auto id = LetterID(c);
  if (!id || !Changed(c, store_.DeleteLetter(*id, a.sender))) return;
  Reply(c.w, api::ToJSON(api::DeleteResponse{1}));
}

void MailRoutes::DeleteMany(Call& c, const Admitted& a) {
  std::string_view query = c.q.RawQuery();
  if (!query.empty() && query != "processed=1") return Fail(c.w, api::kBadRequest);
  // A non-empty query can only be "processed=1" at this point, so it selects deleting processed
  // letters only.
  auto n = store_.DeleteLetters(a.sender, !query.empty());
  if (Internal(c, n)) return;
  Reply(c.w, api::ToJSON(api::DeleteResponse{*n}));
}

void MailRoutes::NotesGet(Call& c, const Admitted& a) {
  auto notes = store_.NotesGet(a.sender);
  if (Internal(c, notes)) return;
  api::NotesResponse res;
  // The stored pair holds the version and the notes. With no stored notes, the default response is
  // sent.
  if (*notes) res = {(*notes)->first, std::move((*notes)->second)};
  Reply(c.w, api::ToJSON(res));
}

void MailRoutes::NotesPut(Call& c, const Admitted& a) {
  api::NotesPutRequest req;
  if (!api::FromJSON(a.body, &req) || req.version < 0 || req.notes.empty())
    return Fail(c.w, api::kBadRequest);
  // Unsigned: twice a letter limit near the largest signed 64-bit number
  // still fits (the serve command keeps it 64 KiB below).
  uint64_t notes_limit = 2 * static_cast<uint64_t>(std::max<int64_t>(cfg_.letter_limit, 0)) +
                         static_cast<uint64_t>(kSealAllowance);
  if (req.notes.size() > notes_limit) return Fail(c.w, api::kTooLarge);
  // An empty result means the version did not match, or version 0 met notes that already exist.
  auto stored = store_.NotesPut(a.sender, req.notes, req.version, admission_.UnixNow());
  if (Internal(c, stored)) return;
  if (!*stored) return Fail(c.w, api::kNotesConflict);
  Reply(c.w, api::ToJSON(api::NotesPutResponse{req.version + 1}));
}

}  // namespace server
