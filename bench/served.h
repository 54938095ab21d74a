// What the benchmarks that run `ulvane serve` as a process of its own share:
// the database it serves (an SQLite file, a PostgreSQL database, or a
// throwaway PostgreSQL cluster started for the run), the process on loopback
// with the test certificate, its memory, and requests signed as the client
// signs them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "keys/request.h"
#include "support/backend.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test_pki.h"
#include "util/check.h"
#include "util/error.h"

namespace bench {

// Eight random hex digits, for names no other run has.
inline std::string RandomHex() {
  std::random_device random;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", random());
  return text;
}

// The database a measurement runs the server on, chosen by a --db value:
//   sqlite (the default)  the file dir/mail.db
//   a file path           that file (made when missing)
//   postgres              a cluster of its own (tests/support/pg_cluster),
//                         started here and stopped when this object goes
//   a postgres:// URL     that database
// On PostgreSQL the tables go in a schema of their own, dropped at the end,
// so that a database given by URL is left as it was. A run that a failed
// check ends leaves both behind (the cluster: pg_cluster stop DIR).
class Database {
 public:
  static util::Result<std::unique_ptr<Database>> Make(const std::string& choice,
                                                      const std::string& dir) {
    std::unique_ptr<Database> d(new Database);
    if (choice.empty() || choice == "sqlite") {
      d->db_ = dir + "/mail.db";
      return d;
    }
    std::string url = choice;
    if (choice == "postgres") {
      d->cluster_ = "/tmp/ulvane-pg-b" + RandomHex();
      auto started = testing_support::RunProcess(
          {ULVANE_SOURCE_DIR "/tests/support/pg_cluster", "start", d->cluster_},
          {{"ULVANE_REQUIRE_PG", "1"}});
      if (started.status != 0) return util::Fail("pg_cluster start: " + started.err);
      url = "postgresql:///postgres?host=" + d->cluster_ + "&user=ulvane";
    } else if (!choice.starts_with("postgres://") && !choice.starts_with("postgresql://")) {
      d->db_ = choice;
      return d;
    }
    d->url_ = url;
    d->schema_ = "bench_" + RandomHex();
    if (auto made = testing_support::RunSql(url, "CREATE SCHEMA " + d->schema_); !made)
      return std::unexpected(made.error());
    d->db_ = url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
             d->schema_;
    return d;
  }

  ~Database() {
    if (!schema_.empty())
      (void)testing_support::RunSql(
          url_, "SET client_min_messages = warning; DROP SCHEMA " + schema_ + " CASCADE");
    if (!cluster_.empty())
      testing_support::RunProcess(
          {ULVANE_SOURCE_DIR "/tests/support/pg_cluster", "stop", cluster_});
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // As `--db` takes it.
  const std::string& db() const { return db_; }
  const char* Name() const { return url_.empty() ? "SQLite" : "PostgreSQL"; }

 private:
  Database() = default;
  std::string db_;
  std::string url_;      // of the database holding the schema
  std::string schema_;   // ours, on PostgreSQL
  std::string cluster_;  // the folder of a cluster started here
};

// `binary serve --name example.org` on a free loopback port with the test
// certificate, the database db and the extra flags; its output goes to
// dir/serve.log. Killed when this object goes, or with this program.
class Serve {
 public:
  Serve(const std::string& binary, const std::string& dir, const testing_support::TestCert& cert,
        const std::string& db, const std::vector<std::string>& extra = {})
      : port_(testing_support::FreePort()) {
    std::vector<std::string> args{binary,        "serve",    "--name",
                                  "example.org", "--domain", "localhost",
                                  "--cert",      cert.cert,  "--key",
                                  cert.key,      "--listen", "127.0.0.1:" + std::to_string(port_),
                                  "--db",        db};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // It goes with this program, even when a failed check ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int log = open((dir + "/serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = testing_support::Connectable(port_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ULVANE_CHECK(up, "serve did not start (see " + dir + "/serve.log)");
  }
  ~Serve() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A field of its /proc status in KiB ("VmRSS", "VmHWM").
  long KiB(const std::string& field) const {
    return testing_support::ProcessStatusField(pid_, field);
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The text of a request with no body, signed by secret as address just now,
// on a kept-alive connection.
inline std::string Signed(const keys::Secret& secret, std::string_view address,
                          const std::string& method, const std::string& target) {
  keys::Request request{method, target, {}};
  auto signed_request = keys::SignRequest(secret, request, address, "localhost", {});
  ULVANE_CHECK(signed_request.has_value(), signed_request.error().Message());
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (method == "POST") text += "Content-Length: 0\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

}  // namespace bench
