// The server's admin page: its routes, the three gates in front of them,
// sessions, the operations on boxes and limits, the backup download and the
// audit log.
#include "api/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/codes.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "server/registry.h"
#include "server/server.h"
#include "server/store.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"
#include "web/web.h"

namespace server {
namespace {

constexpr std::string_view kSessionCookie = "__Host-sid";
constexpr int64_t kSessionLife = 3600;
// A backup wants a sign-in this recent.
constexpr int64_t kBackupSessionAge = 300;
constexpr size_t kAdminBodyLimit = 65536;
constexpr std::string_view kBackupPrefix = ".ulvane-backup-";

// The longest value of each signed-request header a sign-in may carry.
struct HeaderBound {
  std::string_view name;
  size_t max;
};
constexpr HeaderBound kSignInBounds[] = {
    {keys::kAddressHeader, 256},   {keys::kTimeHeader, 20},        {keys::kNonceHeader, 32},
    {keys::kSigMldsaHeader, 4600}, {keys::kSigEd25519Header, 100}, {keys::kBodyHashHeader, 64},
};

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
  bool plain = !v.empty();
  for (char ch : v) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '"' || ch == '=' || ch == 0x7f)
      plain = false;
  }
  return plain ? std::string(v) : util::Quote(v);
}

// The file name of a backup downloaded at t: "ulvane-YYYYMMDD.db" (UTC).
std::string BackupFileName(std::chrono::system_clock::time_point t) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return "ulvane-" + std::to_string(static_cast<int>(day.year())) +
         two(static_cast<unsigned>(day.month())) + two(static_cast<unsigned>(day.day())) + ".db";
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// An open file read from start to end; closed when the last copy goes.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() { ::close(fd_); }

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

}  // namespace

void Server::AdminRoutes() {
  for (const std::string& entry : cfg_.admins) {
    std::string address = util::ToLowerAscii(util::TrimSpace(entry));
    if (address.empty()) continue;
    if (admin_name_.empty()) {
      size_t at = address.find('@');
      admin_name_ = at == std::string::npos ? std::string() : address.substr(at + 1);
    }
    admins_.insert(std::move(address));
  }
  if (admins_.empty()) return;
  if (!cfg_.name.empty()) admin_name_ = util::ToLowerAscii(cfg_.name);
  SweepBackups();

  routes_.HandleNonBlocking("GET /static/", web::Static());
  routes_.HandleNonBlocking(
      "GET /admin", [](net::Request& q, net::Response& w) { web::Render(w, q, "admin.html"); });
  routes_.Handle("POST /admin/login", [this](net::Request& q, net::Response& w) {
    Call c{q, w, "POST /admin/login"};
    SignIn(c);
  });
  AdminChange("POST /admin/logout", &Server::Logout);
  AdminChange("POST /admin/backup", &Server::BackupHandler);
  AdminRead("GET /admin/api/state", &Server::State);
  AdminRead("GET /admin/api/boxes", &Server::BoxesList);
  AdminChange("POST /admin/api/boxes", &Server::BoxAdd);
  AdminChange("PATCH /admin/api/boxes/{addr}", &Server::BoxLimits);
  AdminChange("DELETE /admin/api/boxes/{addr}", &Server::BoxDelete);
}

void Server::SweepBackups() {
  auto file = DatabaseFile();
  if (!file || file->empty()) return;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(*file).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(kBackupPrefix)) continue;
    std::error_code removed;
    std::filesystem::remove(entry.path(), removed);
    if (removed) util::LogLine("admin: " + entry.path().string() + ": " + removed.message());
  }
}

util::Result<std::string> Server::DatabaseFile() {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!st) return util::Fail(st.error());
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  return *row ? st->Text(0) : std::string();
}

void Server::AdminRead(std::string_view pattern, AdminHandler h) {
  routes_.Handle(pattern,
                 [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
                   web::Headers(w);
                   Call c{q, w, pattern};
                   auto session = FindSession(c);
                   if (!session) return;
                   if (!*session) return Fail(w, api::kUnauthorized);
                   (this->*h)(c, **session, "");
                 });
}

void Server::AdminChange(std::string_view pattern, AdminHandler h) {
  routes_.Handle(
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

util::Result<std::optional<Server::AdminSession>> Server::FindSession(Call& c) {
  auto id = c.q.Cookie(kSessionCookie);
  if (!id) return std::optional<AdminSession>();
  AdminSession session;
  {
    util::MutexLock lock(mu_);
    auto it = sessions_.find(*id);
    if (it == sessions_.end()) return std::optional<AdminSession>();
    if (UnixNow() - it->second.created >= kSessionLife) {
      sessions_.erase(it);
      return std::optional<AdminSession>();
    }
    session = it->second;
  }
  bool valid = admins_.contains(session.address);
  if (valid) {
    auto key = BoxKey(session.address);
    if (Internal(c, key)) return util::Fail(key.error());
    valid = key->has_value();
  }
  if (!valid) {
    util::MutexLock lock(mu_);
    sessions_.erase(*id);
    return std::optional<AdminSession>();
  }
  return std::optional<AdminSession>(std::move(session));
}

void Server::SignIn(Call& c) {
  web::Headers(c.w);
  if (!net::CrossOriginAllowed(c.q)) return Fail(c.w, api::kCrossOrigin);
  for (const HeaderBound& bound : kSignInBounds) {
    std::string value = c.q.Header(bound.name);
    if (value.empty() || value.size() > bound.max) return Fail(c.w, api::kUnauthorized);
  }
  if (!admins_.contains(c.q.Header(keys::kAddressHeader))) return Fail(c.w, api::kUnauthorized);
  if (!bucket_.Allow(now_())) return Fail(c.w, api::kRateLimited);
  Auth(c, &Server::Login);
}

void Server::Login(Call& c, const std::string& sender, const std::string&) {
  if (!admins_.contains(sender)) {
    Audit(sender, "login.refused", "");
    return Fail(c.w, api::kForbidden);
  }
  std::string id = util::Base64UrlEncode(util::RandomBytes(32));
  int64_t now = UnixNow();
  {
    util::MutexLock lock(mu_);
    std::erase_if(sessions_,
                  [&](const auto& entry) { return now - entry.second.created >= kSessionLife; });
    sessions_[id] = AdminSession{sender, now};
  }
  c.w.SetCookie(SessionCookie(std::move(id), kSessionLife));
  Audit(sender, "login", "");
  Reply(c.w, api::ToJSON(api::AdminLogin{sender}));
}

void Server::Logout(Call& c, const AdminSession& session, const std::string&) {
  if (auto id = c.q.Cookie(kSessionCookie)) {
    util::MutexLock lock(mu_);
    sessions_.erase(*id);
  }
  c.w.SetCookie(SessionCookie("", 0));
  Audit(session.address, "logout", "");
  c.w.status = 204;
}

void Server::State(Call& c, const AdminSession& session, const std::string&) {
  api::ServerState state;
  state.address = session.address;
  state.name = admin_name_;
  state.version = cfg_.version;
  state.uptime = UnixNow() - start_;
  state.limit_bytes = cfg_.box_limit;
  state.limit_letters = cfg_.box_letters;
  {
    auto lease = db_.Acquire();
    if (Internal(c, lease)) return;
    auto st =
        (*lease)->Prepare("SELECT (SELECT COUNT(*) FROM boxes), (SELECT COUNT(*) FROM letters)");
    if (Internal(c, st)) return;
    auto row = st->Step();
    if (Internal(c, row)) return;
    state.boxes = st->Int(0);
    state.letters = st->Int(1);
  }
  auto file = DatabaseFile();
  if (Internal(c, file)) return;
  if (!file->empty()) state.db_bytes = FileSize(*file) + FileSize(*file + "-wal");
  if (cfg_.cert_expiry) state.cert_not_after = cfg_.cert_expiry();
  Reply(c.w, api::ToJSON(state));
}

void Server::BoxesList(Call& c, const AdminSession&, const std::string&) {
  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  auto st = (*lease)->Prepare(
      "SELECT b.address, b.key, b.created, COALESCE(s.used, 0), COALESCE(s.letters, 0), "
      "l.max_bytes, l.max_letters FROM boxes b "
      "LEFT JOIN (SELECT recipient, SUM(size) AS used, COUNT(*) AS letters FROM letters "
      "GROUP BY recipient) s ON s.recipient = b.address "
      "LEFT JOIN box_limits l ON l.address = b.address ORDER BY b.address");
  if (Internal(c, st)) return;
  api::BoxList list;
  while (true) {
    auto row = st->Step();
    if (Internal(c, row)) return;
    if (!*row) break;
    api::BoxInfo box;
    box.address = st->Text(0);
    box.fingerprint = keys::Fingerprint(st->Text(1));
    box.created = st->Int(2);
    box.used_bytes = st->Int(3);
    box.letters = st->Int(4);
    if (!st->IsNull(5)) box.max_bytes = st->Int(5);
    if (!st->IsNull(6)) box.max_letters = st->Int(6);
    box.limit_bytes = box.max_bytes.value_or(cfg_.box_limit);
    box.limit_letters = box.max_letters.value_or(cfg_.box_letters);
    box.admin = admins_.contains(box.address);
    list.boxes.push_back(std::move(box));
  }
  Reply(c.w, api::ToJSON(list));
}

void Server::BoxAdd(Call& c, const AdminSession& session, const std::string& body) {
  api::BoxAddRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  auto fingerprint = AddUser(db_, admin_name_, request.request);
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

void Server::BoxLimits(Call& c, const AdminSession& session, const std::string& body) {
  std::string address = util::ToLowerAscii(c.q.PathValue("addr"));
  api::BoxLimitsRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  auto within = [](const std::optional<int64_t>& v, int64_t most) {
    return !v || (*v >= 1 && *v <= most);
  };
  if (!within(request.max_bytes, cfg_.box_limit) || !within(request.max_letters, cfg_.box_letters))
    return Fail(c.w, api::kBadLimit);

  auto lease = db_.Acquire();
  if (Internal(c, lease)) return;
  auto tx = Transaction::Begin(**lease);
  if (Internal(c, tx)) return;
  {
    auto exists = (*lease)->Prepare("SELECT 1 FROM boxes WHERE address = ?");
    if (Internal(c, exists)) return;
    auto row = exists->Bind(address).Step();
    if (Internal(c, row)) return;
    if (!*row) return Fail(c.w, api::kNotFound);
  }
  util::Result<int64_t> changed = 0;
  if (request.max_bytes || request.max_letters) {
    auto st = (*lease)->Prepare(
        "INSERT INTO box_limits(address, max_bytes, max_letters) VALUES(?, ?, ?) "
        "ON CONFLICT(address) DO UPDATE SET max_bytes = excluded.max_bytes, "
        "max_letters = excluded.max_letters");
    if (Internal(c, st)) return;
    st->Bind(address);
    request.max_bytes ? st->Bind(*request.max_bytes) : st->BindNull();
    request.max_letters ? st->Bind(*request.max_letters) : st->BindNull();
    changed = st->Exec();
  } else {
    auto st = (*lease)->Prepare("DELETE FROM box_limits WHERE address = ?");
    if (Internal(c, st)) return;
    changed = st->Bind(address).Exec();
  }
  if (Internal(c, changed)) return;
  if (auto done = tx->Commit(); Internal(c, done)) return;
  Audit(session.address, "box.limits", address);
  c.w.status = 204;
}

void Server::BoxDelete(Call& c, const AdminSession& session, const std::string& body) {
  std::string address = util::ToLowerAscii(c.q.PathValue("addr"));
  api::BoxDeleteRequest request;
  if (!api::FromJSON(body, &request)) return Fail(c.w, api::kBadRequest);
  if (admins_.contains(address)) return Fail(c.w, api::kIsAdmin);
  if (util::ToLowerAscii(util::TrimSpace(request.confirm)) != address)
    return Fail(c.w, api::kBadConfirm);
  if (!DelUser(db_, address)) return Fail(c.w, api::kNotFound);
  ForgetKey(address);
  Audit(session.address, "box.delete", address);
  c.w.status = 204;
}

void Server::BackupHandler(Call& c, const AdminSession& session, const std::string&) {
  c.w.LiftWriteLimit();
  if (UnixNow() - session.created > kBackupSessionAge) return Fail(c.w, api::kReauth);
  if (backup_running_.exchange(true)) return Fail(c.w, api::kBusy);
  // Until the download ends: the body's source takes this over below.
  std::shared_ptr<void> running(nullptr, [this](void*) { backup_running_ = false; });

  auto file = DatabaseFile();
  if (Internal(c, file)) return;
  if (file->empty()) return InternalError(c, util::Error("no database file"));
  std::string copy =
      (std::filesystem::path(*file).parent_path() /
       (std::string(kBackupPrefix) + util::Base64UrlEncode(util::RandomBytes(8)) + ".db"))
          .string();
  if (auto st = Backup(db_, copy); !st) return InternalError(c, st.error());
  // The copy is read through its descriptor; its name goes at once, so no
  // path out of this handler leaves it behind.
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  int open_errno = errno;
  ::unlink(copy.c_str());
  if (fd < 0) return InternalError(c, util::SystemError("open", copy, open_errno));
  auto reader = std::make_shared<FileReader>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return InternalError(c, util::SystemError("stat", copy, errno));

  Audit(session.address, "backup", "");
  c.w.status = 200;
  c.w.SetHeader("Content-Type", "application/octet-stream");
  c.w.SetHeader("Content-Disposition", "attachment; filename=\"" + BackupFileName(now_()) + "\"");
  c.w.StreamBody(static_cast<uint64_t>(st.st_size),
                 [reader, running](std::span<char> buffer) { return reader->Read(buffer); });
}

void Server::Audit(std::string_view admin, std::string_view action, std::string_view target) const {
  util::LogLine("INFO admin admin=" + AuditValue(admin) + " action=" + AuditValue(action) +
                " target=" + AuditValue(target));
}

}  // namespace server
