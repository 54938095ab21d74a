/*
 * Serves the administrator page and its JSON API: sign-in by a signed request, cookie sessions,
 * the server's state, listing, adding, limiting and deleting boxes, and a streamed database
 * backup. The constructor derives the set of administrator addresses and the server name from the
 * configuration. Register first removes leftover backup copies and installs the admin routes only
 * when at least one administrator is configured. Read and Change wrap each handler: both resolve
 * the session through FindSession, and Change also checks the origin and the JSON content type and
 * reads the body before calling the handler. Each change handler writes one audit line when it
 * succeeds.
 */
#include "server/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/admin.h"
#include "api/codes.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "server/registry.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"
#include "web/web.h"

namespace server {
namespace {

// The __Host- prefix makes browsers accept the cookie only with Secure, Path=/ and no Domain,
// which is what SessionCookie sets.
constexpr std::string_view kSessionCookie = "__Host-sid";
// In seconds. FindSession drops a session once now - created reaches this, and the cookie's
// max_age is the same value.
constexpr int64_t kSessionLife = 3600;
// A backup wants a sign-in this recent.
constexpr int64_t kBackupSessionAge = 300;
// The largest body any change route reads. A larger body is answered with kTooLarge, and any other
// read failure with kBadRequest.
constexpr size_t kAdminBodyLimit = 65536;
// SweepCopies deletes every file in the copy folder whose name starts with this prefix.
constexpr std::string_view kBackupPrefix = ".ulvane-backup-";

// The longest value of each signed-request header a sign-in may carry.
struct HeaderBound {
  std::string_view name;
  size_t max;
};
// Checked before any rate limiting or signature work. A header that is missing, empty or longer
// than its bound ends the sign-in with kUnauthorized.
constexpr HeaderBound kSignInBounds[] = {
    {keys::kAddressHeader, 256},   {keys::kTimeHeader, 20},        {keys::kNonceHeader, 32},
    {keys::kSigMldsaHeader, 4600}, {keys::kSigEd25519Header, 100}, {keys::kBodyHashHeader, 64},
};

// Logout clears the cookie by passing an empty value with max_age 0.
net::Cookie SessionCookie(std::string value, int64_t max_age) {
  return {.name = std::string(kSessionCookie),
          .value = std::move(value),
          .path = "/",
          .max_age = max_age,
          .secure = true,
          .http_only = true,
          .same_site = net::SameSite::kStrict};
}

// A value of an audit line: as it is, or quoted when empty or when it holds
// a space, a quote or an equals sign.
std::string AuditValue(std::string_view v) {
  // The loop quotes on any byte up to and including space, which covers control characters, and on
  // a quote, an equals sign or DEL. "box.add" stays plain, while "a b" and "" are quoted.
  bool plain = !v.empty();
  for (char ch : v) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '"' || ch == '=' || ch == 0x7f)
      plain = false;
  }
  return plain ? std::string(v) : util::Quote(v);
}

// The file name of a backup downloaded at t: "ulvane-YYYYMMDD.db" (UTC).
std::string BackupFileName(std::chrono::system_clock::time_point t) {
  // Flooring to whole days gives the UTC calendar day. `two` zero-pads the month and the day, so
  // month 3, day 5 becomes "0305". The year is written unpadded.
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return "ulvane-" + std::to_string(static_cast<int>(day.year())) +
         two(static_cast<unsigned>(day.month())) + two(static_cast<unsigned>(day.day())) + ".db";
}

// An open file read from start to end; closed when the last copy goes.
class FileReader {
 public:
  // Owns fd and closes it on destruction. Backup shares it through a shared_ptr, so the stream
  // callback keeps the descriptor open for as long as it needs it.
  explicit FileReader(int fd) : fd_(fd) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() { ::close(fd_); }

  // Returns 0 at end of file. An interrupted read is retried, and any other read error becomes a
  // SystemError naming the backup copy.
  util::Result<size_t> Read(std::span<char> buffer) {
    while (true) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Fail(util::SystemError("read", "backup copy", errno));
    }
  }

 private:
  int fd_;
};

// One audit line: "INFO admin admin=… action=… target=…".
void Audit(std::string_view admin, std::string_view action, std::string_view target) {
  util::LogLine("INFO admin admin=" + AuditValue(admin) + " action=" + AuditValue(action) +
                " target=" + AuditValue(target));
}

}  // namespace

AdminBackend::AdminBackend(Store& store, const Config& cfg, Admission& admission, Clock now)
    : store_(store), cfg_(cfg), admission_(admission), now_(std::move(now)) {
  for (const std::string& entry : cfg_.admins) {
    std::string address = util::ToLowerAscii(util::TrimSpace(entry));
    if (address.empty()) continue;
    if (name_.empty()) {
      size_t at = address.find('@');
      name_ = at == std::string::npos ? std::string() : address.substr(at + 1);
    }
    admins_.insert(std::move(address));
  }
  if (!cfg_.name.empty()) name_ = util::ToLowerAscii(cfg_.name);
}

// Sign-in is registered with Handle directly because it runs before any session exists. The
// logout, backup and box changes go through Change, and the two reads go through Read.
void AdminBackend::Register(net::Router& routes) {
  // Copies a server killed during a download left, with or without
  // administrators now.
  SweepCopies();
  if (admins_.empty()) return;
  routes.HandleNonBlocking("GET /static/", web::Static());
  routes.HandleNonBlocking(
      "GET /admin", [](net::Request& q, net::Response& w) { web::Render(w, q, "admin.html"); });
  routes.Handle("POST /admin/login", [this](net::Request& q, net::Response& w) {
    Call c{q, w, "POST /admin/login"};
    SignIn(c);
  });
  Change(routes, "POST /admin/logout", &AdminBackend::Logout);
  Change(routes, "POST /admin/backup", &AdminBackend::Backup);
  Read(routes, "GET /admin/api/state", &AdminBackend::State);
  Read(routes, "GET /admin/api/boxes", &AdminBackend::BoxesList);
  Change(routes, "POST /admin/api/boxes", &AdminBackend::BoxAdd);
  Change(routes, "PATCH /admin/api/boxes/{addr}", &AdminBackend::BoxLimits);
  Change(routes, "DELETE /admin/api/boxes/{addr}", &AdminBackend::BoxDelete);
}

// A failing CopyFolder is only logged. A directory that cannot be listed sets ec and leaves the
// loop with nothing to visit. A file that cannot be removed is logged and the sweep goes on.
void AdminBackend::SweepCopies() {
  auto folder = store_.CopyFolder();
  if (!folder) {
    util::LogLine("admin: " + folder.error().Message());
    return;
  }
  std::error_code ec;
  std::filesystem::path dir(*folder);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(kBackupPrefix)) continue;
    std::error_code removed;
    std::filesystem::remove(entry.path(), removed);
    if (removed) util::LogLine("admin: " + entry.path().string() + ": " + removed.message());
  }
}

// Read handlers get an empty body. An error from FindSession has already been answered through
// Internal, so the lambda only returns; no session gives kUnauthorized.
void AdminBackend::Read(net::Router& routes, std::string_view pattern, Handler h) {
  routes.Handle(pattern,
                [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
                  web::Headers(w);
                  Call c{q, w, pattern};
                  auto session = FindSession(c);
                  if (!session) return;
                  if (!*session) return Fail(w, api::kUnauthorized);
                  (this->*h)(c, **session, "");
                });
}

// The order of checks is: origin, then session, then content type, then body size.
void AdminBackend::Change(net::Router& routes, std::string_view pattern, Handler h) {
  routes.Handle(
      pattern, [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
        web::Headers(w);
        if (!net::CrossOriginAllowed(q)) return Fail(w, api::kCrossOrigin);
        Call c{q, w, pattern};
        auto session = FindSession(c);
        if (!session) return;
        if (!*session) return Fail(w, api::kUnauthorized);
        if (!net::IsJsonContentType(q.Header("Content-Type"))) return Fail(w, api::kUnsupported);
        // Every change route reads its body, so that an oversized
        // one is refused the same way on each.
        auto body = q.ReadBody(kAdminBodyLimit);
        if (!body) {
          return Fail(w, body.error().Code() == api::kTooLarge ? api::kTooLarge : api::kBadRequest);
        }
        (this->*h)(c, **session, *body);
      });
}

// An error means Internal has already answered the request. An empty optional means there is no
// usable session. A stored session is kept only while it is younger than kSessionLife, its address
// is still an administrator and that box still has a key. Otherwise its row is deleted. For
// example, a session created at 1000 is valid at 4599 (3599 < 3600) and is dropped at 4600.
util::Result<std::optional<SessionRow>> AdminBackend::FindSession(Call& c) {
  auto id = c.q.Cookie(kSessionCookie);
  if (!id) return std::optional<SessionRow>();
  auto found = store_.GetSession(*id);
  if (Internal(c, found)) return util::Fail(found.error());
  if (!*found) return std::optional<SessionRow>();
  SessionRow session = std::move(**found);
  bool valid =
      admission_.UnixNow() - session.created < kSessionLife && admins_.contains(session.address);
  if (valid) {
    auto key = store_.BoxKey(session.address);
    if (Internal(c, key)) return util::Fail(key.error());
    valid = key->has_value();
  }
  if (!valid) {
    if (auto dropped = store_.DropSession(*id); Internal(c, dropped))
      return util::Fail(dropped.error());
    return std::optional<SessionRow>();
  }
  return std::optional<SessionRow>(std::move(session));
}

// The cheap checks on header sizes and the admin address come before AllowSignIn and Admit. The
// raw address header must equal a lower-cased admin entry exactly. After Admit, the verified
// sender is checked again, and a refusal at that point is audited.
void AdminBackend::SignIn(Call& c) {
  web::Headers(c.w);
  if (!net::CrossOriginAllowed(c.q)) return Fail(c.w, api::kCrossOrigin);
  for (const HeaderBound& bound : kSignInBounds) {
    std::string value = c.q.Header(bound.name);
    if (value.empty() || value.size() > bound.max) return Fail(c.w, api::kUnauthorized);
  }
  if (!admins_.contains(c.q.Header(keys::kAddressHeader))) return Fail(c.w, api::kUnauthorized);
  if (!admission_.AllowSignIn()) return Fail(c.w, api::kRateLimited);
  auto admitted = admission_.Admit(c);
  if (!admitted) return;
  const std::string& sender = admitted->sender;
  if (!admins_.contains(sender)) {
    Audit(sender, "login.refused", "");
    return Fail(c.w, api::kForbidden);
  }
  // The session id is 32 random bytes in base64url, which gives 43 characters.
  std::string id = util::Base64UrlEncode(util::RandomBytes(32));
  int64_t now = admission_.UnixNow();
  // The third argument is the earliest creation time FindSession still accepts. For example, now
  // 5000 gives 1401, and 5000 - 1401 = 3599 < 3600.
  auto kept = store_.PutSession(id, SessionRow{sender, now}, now - kSessionLife + 1);
  if (Internal(c, kept)) return;
  c.w.SetCookie(SessionCookie(std::move(id), kSessionLife));
  Audit(sender, "login", "");
  Reply(c.w, api::ToJSON(api::AdminLogin{sender}));
}

// If there is no cookie, no row is dropped, but the cookie is still cleared and the logout is
// audited.
void AdminBackend::Logout(Call& c, const SessionRow& session, const std::string&) {
  if (auto id = c.q.Cookie(kSessionCookie)) {
    if (auto dropped = store_.DropSession(*id); Internal(c, dropped)) return;
  }
  c.w.SetCookie(SessionCookie("", 0));
  Audit(session.address, "logout", "");
  c.w.status = 204;
}

// cert_not_after is filled only when a cert_expiry callback is configured. disk_free is -1 when
// FreeBytes gives no value.
void AdminBackend::State(Call& c, const SessionRow& session, const std::string&) {
  api::ServerState state;
  state.address = session.address;
  state.name = name_;
  state.version = cfg_.version;
  state.uptime = admission_.UnixNow() - admission_.Started();
  state.limit_bytes = cfg_.box_limit;
  state.limit_letters = cfg_.box_letters;
  auto counts = store_.Counts();
  if (Internal(c, counts)) return;
  state.boxes = counts->first;
  state.letters = counts->second;
  auto bytes = store_.SizeBytes();
  if (Internal(c, bytes)) return;
  state.db_bytes = *bytes;
  if (cfg_.cert_expiry) state.cert_not_after = cfg_.cert_expiry();
  state.db_moved = store_.Moved();
  state.disk_free = store_.FreeBytes().value_or(-1);
  Reply(c.w, api::ToJSON(state));
}

// max_bytes and max_letters are the box's own limits, or empty. limit_bytes and limit_letters are
// the limits in force, falling back to the server defaults.
void AdminBackend::BoxesList(Call& c, const SessionRow&, const std::string&) {
  auto rows = store_.ListBoxes();
  if (Internal(c, rows)) return;
  api::BoxList list;
  for (BoxRow& row : *rows) {
    api::BoxInfo box;
    box.address = std::move(row.address);
    box.fingerprint = keys::Fingerprint(row.key);
    box.created = row.created;
    box.used_bytes = row.used;
    box.letters = row.letters;
    box.max_bytes = row.limits.max_bytes;
    box.max_letters = row.limits.max_letters;
    box.limit_bytes = box.max_bytes.value_or(cfg_.box_limit);
    box.limit_letters = box.max_letters.value_or(cfg_.box_letters);
    box.admin = admins_.contains(box.address);
    list.boxes.push_back(std::move(box));
  }
  Reply(c.w, api::ToJSON(list));
}

// Errors that IsUserError accepts are answered with their own code, and any other error is
// answered as internal. The address is parsed again from the request line and lower-cased for the
// audit line and the response.
void AdminBackend::BoxAdd(Call& c, const SessionRow& session, const std::string& body) {
  api::BoxAddRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  auto fingerprint = AddUser(store_, name_, request.request);
  if (!fingerprint) {
    if (IsUserError(fingerprint.error())) return Fail(c.w, fingerprint.error().Code());
    return InternalError(c, fingerprint.error());
  }
  // AddUser accepted the line, so it has its two fields.
  std::string address = util::ToLowerAscii(ParseJoin(request.request)->address);
  Audit(session.address, "box.add", address);
  Reply(c.w, api::ToJSON(api::BoxAddResponse{address, *fingerprint}));
  c.w.status = 201;
}

// An absent value clears the box's own limit. A present value must lie between 1 and the server
// default: with a box_limit of 100, the values 0 and 101 are refused and 100 is accepted.
void AdminBackend::BoxLimits(Call& c, const SessionRow& session, const std::string& body) {
  std::string address = util::ToLowerAscii(c.q.PathValue("addr"));
  api::BoxLimitsRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  auto within = [](const std::optional<int64_t>& v, int64_t most) {
    return !v || (*v >= 1 && *v <= most);
  };
  if (!within(request.max_bytes, cfg_.box_limit) || !within(request.max_letters, cfg_.box_letters))
    return Fail(c.w, api::kBadLimit);
  auto set = store_.SetLimits(address, Limits{request.max_bytes, request.max_letters});
  if (!set && Is(set.error(), ErrNoBox)) return Fail(c.w, api::kNotFound);
  if (Internal(c, set)) return;
  Audit(session.address, "box.limits", address);
  c.w.status = 204;
}

// An administrator's box cannot be deleted. The confirm field must match the path address after
// both are lower-cased, and the field is also trimmed. Any falsy result from DelUser is answered
// as kNotFound.
void AdminBackend::BoxDelete(Call& c, const SessionRow& session, const std::string& body) {
  std::string address = util::ToLowerAscii(c.q.PathValue("addr"));
  api::BoxDeleteRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  if (admins_.contains(address)) return Fail(c.w, api::kIsAdmin);
  if (util::ToLowerAscii(util::TrimSpace(request.confirm)) != address)
    return Fail(c.w, api::kBadConfirm);
  if (!DelUser(store_, address)) return Fail(c.w, api::kNotFound);
  admission_.ForgetKey(address);
  Audit(session.address, "box.delete", address);
  c.w.status = 204;
}

// The write limit is lifted first so that the whole database can stream. The session must have
// been created at most 300 seconds ago; otherwise the answer is kReauth. A backup already held
// elsewhere gives kBusy.
void AdminBackend::Backup(Call& c, const SessionRow& session, const std::string&) {
  c.w.LiftWriteLimit();
  if (admission_.UnixNow() - session.created > kBackupSessionAge) return Fail(c.w, api::kReauth);
  // Held until the download ends: the body's source takes it over below.
  auto running = store_.HoldBackup();
  if (!running && Is(running.error(), ErrBusy)) return Fail(c.w, api::kBusy);
  if (Internal(c, running)) return;
  auto folder = store_.CopyFolder();
  if (Internal(c, folder)) return;
  // The copy gets 8 random bytes in its name, so copies made for different requests do not
  // collide.
  std::string copy =
      (std::filesystem::path(*folder) /
       (std::string(kBackupPrefix) + util::Base64UrlEncode(util::RandomBytes(8)) + ".db"))
          .string();
  if (auto st = store_.Backup(copy); !st) return InternalError(c, st.error());
  // The copy is read through its descriptor; its name goes at once, so no
  // path out of this handler leaves it behind.
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved before unlink, because unlink may overwrite it.
  int open_errno = errno;
  ::unlink(copy.c_str());
  if (fd < 0) return InternalError(c, util::SystemError("open", copy, open_errno));
  auto reader = std::make_shared<FileReader>(fd);
  struct stat st {};
  // The file size from fstat becomes the streamed body's length.
  if (::fstat(fd, &st) != 0) return InternalError(c, util::SystemError("stat", copy, errno));

  Audit(session.address, "backup", "");
  c.w.status = 200;
  c.w.SetHeader("Content-Type", "application/octet-stream");
  c.w.SetHeader("Content-Disposition", "attachment; filename=\"" + BackupFileName(now_()) + "\"");
  c.w.StreamBody(static_cast<uint64_t>(st.st_size),
                 [reader, running = std::move(*running)](std::span<char> buffer) {
                   return reader->Read(buffer);
                 });
}

}  // namespace server
