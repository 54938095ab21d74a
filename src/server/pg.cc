#include "server/pg.h"

#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "server/db.h"
#include "util/mutex.h"

namespace server::pg {
namespace {

// Type identifiers of the parameters we send (pg_type.oid).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;
constexpr Oid kInt8Array = 1016;
constexpr Oid kTextArray = 1009;
constexpr Oid kByteaArray = 1001;

// Where a zero-length value points: a null pointer would mean NULL.
constexpr char kEmpty[] = "";

void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A one-dimensional array in binary form; put writes each element, its
// length first (-1 for a NULL, when has_nulls).
template <class T, class Put>
std::string ArrayOf(const std::vector<T>& values, Oid element, Put put, bool has_nulls = false) {
  std::string out;
  PutBigEndian(out, values.empty() ? 0 : 1, 4);  // dimensions
  PutBigEndian(out, has_nulls ? 1 : 0, 4);
  PutBigEndian(out, element, 4);
  if (!values.empty()) {
    PutBigEndian(out, values.size(), 4);
    PutBigEndian(out, 1, 4);  // lower bound
    for (const auto& v : values) put(out, v);
  }
  return out;
}

// The server's notices (an object that already exists, …) are not errors.
void DropNotice(void*, const char*) {}

}  // namespace

bool IsUrl(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::string MaskPassword(std::string_view url) {
  std::string out(url);
  // postgres://user:password@host…: the userinfo ends at the first '@' of
  // the authority.
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // …?password=secret&…
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    bool starts_param = pos > 0 && (out[pos - 1] == '?' || out[pos - 1] == '&');
    pos += std::strlen("password=");
    if (!starts_param) continue;
    size_t end = out.find('&', pos);
    out.replace(pos, (end == std::string::npos ? out.size() : end) - pos, "***");
  }
  return out;
}

// Params.

void Params::Add(Oid type, const char* data, size_t size) {
  types_.push_back(type);
  values_.push_back(data == nullptr || size > 0 ? data : kEmpty);
  lengths_.push_back(static_cast<int>(size));
  formats_.push_back(1);
}

Params& Params::Int(int64_t value) {
  auto& s = *owned_.emplace_back(std::make_unique<std::string>());
  PutBigEndian(s, static_cast<uint64_t>(value), 8);
  Add(kInt8, s.data(), s.size());
  return *this;
}

Params& Params::Text(std::string_view text) {
  Add(kText, text.data(), text.size());
  return *this;
}

Params& Params::Bytes(util::ByteView bytes) {
  Add(kBytea, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return *this;
}

Params& Params::NullInt() {
  Add(kInt8, nullptr, 0);
  return *this;
}

Params& Params::Ints(const std::vector<int64_t>& values) {
  auto& s = *owned_.emplace_back(std::make_unique<std::string>(
      ArrayOf(values, kInt8, [](std::string& out, int64_t v) {
        PutBigEndian(out, 8, 4);
        PutBigEndian(out, static_cast<uint64_t>(v), 8);
      })));
  Add(kInt8Array, s.data(), s.size());
  return *this;
}

Params& Params::Texts(const std::vector<std::string>& values) {
  auto& s = *owned_.emplace_back(std::make_unique<std::string>(
      ArrayOf(values, kText, [](std::string& out, const std::string& v) {
        PutBigEndian(out, v.size(), 4);
        out += v;
      })));
  Add(kTextArray, s.data(), s.size());
  return *this;
}

Params& Params::OptionalInts(const std::vector<std::optional<int64_t>>& values) {
  auto& s = *owned_.emplace_back(std::make_unique<std::string>(ArrayOf(
      values, kInt8,
      [](std::string& out, const std::optional<int64_t>& v) {
        if (!v) {
          PutBigEndian(out, static_cast<uint32_t>(-1), 4);
          return;
        }
        PutBigEndian(out, 8, 4);
        PutBigEndian(out, static_cast<uint64_t>(*v), 8);
      },
      true)));
  Add(kInt8Array, s.data(), s.size());
  return *this;
}

Params& Params::Byteas(const std::vector<util::Bytes>& values) {
  auto& s = *owned_.emplace_back(std::make_unique<std::string>(
      ArrayOf(values, kBytea, [](std::string& out, const util::Bytes& v) {
        PutBigEndian(out, v.size(), 4);
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
      })));
  Add(kByteaArray, s.data(), s.size());
  return *this;
}

// Rows.

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}

Rows::~Rows() { PQclear(res_); }

ExecStatusType Rows::Status() const { return PQresultStatus(res_); }

std::string_view Rows::Command() const { return PQcmdStatus(res_); }

int Rows::Count() const { return PQntuples(res_); }

int64_t Rows::Affected() const {
  const char* n = PQcmdTuples(res_);
  return n[0] == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

int64_t Rows::Int(int row, int col) const {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row, col));
  int n = PQgetlength(res_, row, col);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  switch (n) {
    case 8: return static_cast<int64_t>(v);
    case 4: return static_cast<int32_t>(v);
    case 2: return static_cast<int16_t>(v);
    case 1: return static_cast<int8_t>(v);
    default: return 0;
  }
}

std::string_view Rows::Text(int row, int col) const {
  return {PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col))};
}

util::ByteView Rows::Bytes(int row, int col) const {
  return {reinterpret_cast<const uint8_t*>(PQgetvalue(res_, row, col)),
          static_cast<size_t>(PQgetlength(res_, row, col))};
}

// Conn.

bool IsConnectionError(std::string_view sqlstate) {
  // Connection exceptions, the server shutting down or the session killed.
  return sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "XX000" ||
         sqlstate.empty();
}

util::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& url, Settings settings) {
  // Before the URL, so that what it says wins.
  const char* keys[] = {"connect_timeout", "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "application_name",
                        "dbname",          nullptr};
  const char* values[] = {"10", "1", "10", "5", "3", "ulvane", url.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return util::Fail("PostgreSQL " + MaskPassword(url) + ": out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string why = PQerrorMessage(raw);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return util::Fail("PostgreSQL " + MaskPassword(url) + ": " + why);
  }
  PQsetNoticeProcessor(raw, DropNotice, nullptr);
  // READ COMMITTED is what a send's limit check needs (each statement sees
  // what the box's previous sender committed), whatever the server's default.
  std::string sql =
      "SET default_transaction_isolation = 'read committed'; "
      "SET lock_timeout = '5s'; "
      "SET idle_in_transaction_session_timeout = '60s'; "
      "SET client_min_messages = warning; "
      "SET statement_timeout = ";
  sql += std::to_string(settings.statement_timeout_ms);
  sql += settings.flushed_commits ? "; SET synchronous_commit = on" : "; SET synchronous_commit = off";
  auto set = conn->Exec(sql);
  if (!set) return util::Fail(set.error().Wrap("PostgreSQL " + MaskPassword(url)));
  return conn;
}

Conn::~Conn() { PQfinish(conn_); }

util::Error Conn::Fail(const PGresult* res) {
  std::string state, message;
  if (res != nullptr) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) state = s;
    if (const char* m = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) message = m;
  }
  if (message.empty()) {
    message = PQerrorMessage(conn_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
  }
  if (IsConnectionError(state) || PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  std::string text = "PostgreSQL: " + message + (state.empty() ? "" : " (" + state + ")");
  if (state == "23505") return ErrUnique.Wrap(text);
  if (state == "53100") return ErrFull.Wrap(text);
  return util::Error(text);
}

util::Result<std::string> Conn::Prepared(std::string_view sql, const Params& params) {
  auto it = prepared_.find(std::string(sql));
  if (it != prepared_.end()) return it->second;
  std::string name = std::to_string(prepared_.size() + 1);
  name.insert(name.begin(), 's');
  std::string text(sql);
  PGresult* res = PQprepare(conn_, name.c_str(), text.c_str(), params.Count(), params.Types());
  Rows owned(res);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) return util::Fail(Fail(res));
  prepared_.emplace(std::move(text), name);
  return name;
}

util::Result<Rows> Conn::Run(std::string_view sql, const Params& params) {
  auto name = Prepared(sql, params);
  if (!name) return util::Fail(name.error());
  Rows rows(PQexecPrepared(conn_, name->c_str(), params.Count(), params.Values(), params.Lengths(),
                           params.Formats(), 1));
  auto status = rows.Status();
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return util::Fail(Fail(rows.res_));
  return rows;
}

util::Result<Rows> Conn::Script(const std::string& sql) {
  // PQexec keeps the last result; an error stops the script there.
  Rows rows(PQexec(conn_, sql.c_str()));
  auto status = rows.Status();
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
    return util::Fail(Fail(rows.res_));
  return rows;
}

util::Status Conn::Exec(const std::string& sql) {
  auto rows = Script(sql);
  if (!rows) return util::Fail(rows.error());
  return util::Ok();
}

bool Conn::Healthy() {
  // Reads what the server sent meanwhile, without waiting: a connection it
  // ended shows its last message, then the end of the stream, which marks
  // it broken.
  for (int reads = 0; reads < 4; ++reads) {
    pollfd ready{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
    if (ready.fd < 0 || ::poll(&ready, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) return false;
  }
  return Reusable();
}

util::Status Conn::Stream(std::string_view sql, const Params& params,
                          const std::function<util::Status(const Rows&)>& row) {
  auto name = Prepared(sql, params);
  if (!name) return util::Fail(name.error());
  if (PQsendQueryPrepared(conn_, name->c_str(), params.Count(), params.Values(), params.Lengths(),
                          params.Formats(), 1) == 0)
    return util::Fail(Fail(nullptr));
  PQsetSingleRowMode(conn_);
  util::Status outcome = util::Ok();
  bool cancelled = false;
  while (PGresult* res = PQgetResult(conn_)) {
    Rows rows(res);
    if (!outcome) continue;  // draining after a failure
    auto status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE) {
      outcome = row(rows);
      if (!outcome && !cancelled) {
        // The rest of the rows are not wanted: ask the server to stop
        // sending them, and drain what is on the way.
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        cancelled = true;
      }
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      outcome = util::Fail(Fail(res));
    }
  }
  return outcome;
}

bool Conn::Reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// Transaction.

util::Result<Transaction> Transaction::Begin(Conn& conn, std::string_view mode) {
  std::string sql = "BEGIN ";
  sql.append(mode);
  if (auto st = conn.Exec(sql); !st) return util::Fail(st.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

util::Status Transaction::Commit() {
  Conn* conn = std::exchange(conn_, nullptr);
  auto done = conn->Script("COMMIT");
  if (!done) return util::Fail(done.error());
  // A transaction that failed earlier ends in a rollback, without an error.
  if (done->Command() != "COMMIT") return util::Fail("PostgreSQL: the transaction was rolled back");
  return util::Ok();
}

// Pool.

struct Pool::Shared {
  Shared(std::string url, int size, Settings settings)
      : url(std::move(url)), size(size), settings(settings) {}
  const std::string url;
  const int size;
  const Settings settings;
  util::Mutex mu;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;
};

Pool::Pool(std::string url, int size, Settings settings, std::unique_ptr<Conn> first)
    : shared_(std::make_shared<Shared>(std::move(url), size < 1 ? 1 : size, settings)) {
  if (!first) return;
  util::MutexLock lock(shared_->mu);
  shared_->idle.push_back(std::move(first));
  shared_->open = 1;
}

const std::string& Pool::Url() const { return shared_->url; }

util::Result<Pool::Lease> Pool::Acquire() {
  Shared& s = *shared_;
  util::MutexLock lock(s.mu);
  for (;;) {
    while (!s.idle.empty()) {
      std::unique_ptr<Conn> conn = std::move(s.idle.back());
      s.idle.pop_back();
      if (conn->Healthy()) return Lease(shared_, std::move(conn));
      // Closed by the server while it sat here (restarted, or the session
      // ended): dropped.
      --s.open;
    }
    if (s.open < s.size) break;
    lock.Wait(s.returned);
  }
  ++s.open;
  lock.Unlock();
  auto conn = Conn::Open(s.url, s.settings);
  if (!conn) {
    lock.Lock();
    --s.open;
    s.returned.notify_one();
    return util::Fail(conn.error());
  }
  return Lease(shared_, std::move(*conn));
}

Pool::Lease::~Lease() {
  if (!pool_) return;
  util::MutexLock lock(pool_->mu);
  if (conn_ && conn_->Reusable()) {
    pool_->idle.push_back(std::move(conn_));
  } else {
    --pool_->open;
  }
  pool_->returned.notify_one();
}

}  // namespace server::pg
