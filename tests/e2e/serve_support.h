// Helpers for running the real `ulvane serve` and other programs on
// loopback: a test CA and a certificate for localhost made with the openssl
// command at test time (no key is kept in the tree), background programs, and
// a free port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/raw_tls.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace serve_test {

using testing_support::TestCert;

// The test CA and leaf in dir; a failure to make them fails the test.
inline TestCert MakeCert(const std::string& dir) {
  auto cert = testing_support::MakeTestCert(dir);
  EXPECT_TRUE(cert.has_value()) << cert.error().Message();
  return cert.value_or(TestCert{});
}

using testing_support::Connectable;
using testing_support::FreePort;

// The argument list of `ulvane <args>`.
inline std::vector<std::string> Ulvane(std::vector<std::string> args) {
  args.insert(args.begin(), testing_support::UlvaneBinary());
  return args;
}

// `ulvane serve` on 127.0.0.1:port with the test certificate, the database
// at db and the server name given, followed by extra flags.
inline std::vector<std::string> ServeWithCert(const TestCert& cert, const std::string& name,
                                              int port, const std::string& db,
                                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"serve",
                                "--name",
                                name,
                                "--domain",
                                "localhost",
                                "--cert",
                                cert.cert,
                                "--key",
                                cert.key,
                                "--listen",
                                "127.0.0.1:" + std::to_string(port),
                                "--db",
                                db};
  args.insert(args.end(), extra.begin(), extra.end());
  return Ulvane(std::move(args));
}

// A program (argv[0], looked up on PATH) in the background with env added to
// its environment and its standard output and error in the file log; killed
// when the object goes away.
class Background {
 public:
  Background(std::vector<std::string> argv, std::string log, std::vector<std::string> env = {})
      : log_(std::move(log)) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { Kill(); }

  // Waits until port accepts connections; false if the program ended first.
  bool WaitReady(int port) {
    for (int i = 0; i < 400; ++i) {
      if (Exited()) return false;
      if (Connectable(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Waits for the program to end by itself; its exit status.
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_;
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace serve_test
