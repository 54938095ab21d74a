/*
 * Runs a child program through fork and execve with a merged environment and pipes on all three
 * standard streams. The parent feeds input and drains stdout and stderr in a single poll loop, so
 * a child that fills one output pipe while the parent is still writing or reading the other cannot
 * stall the exchange. Only after both outputs reach end of file does it reap the child and turn
 * the wait status into a number. The rest of the file locates the built programs and test vectors,
 * and reads fields of /proc status files.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace testing_support {
namespace {

// Names come out sorted by the map, and an environ entry without '=' is dropped. Changes apply
// after the inherited variables, so they win.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                         const std::string& input) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends from outliving exec; the dup2 copies on 0, 1 and 2 do not carry
  // the flag and survive.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    result.err = "pipe failed";
    return result;
  }
  // The arrays are built before fork, so the child only has to call dup2 and execve.
  std::vector<std::string> env_strings = BuildEnvironment(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // A failed execve shows up as status 127.
    _exit(127);
  }
  // The parent must close the child's ends, or its reads would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The parent ignores SIGPIPE for the whole process, so writing to a child that closed stdin
  // returns an error instead of killing the test.
  signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, stdin closes at once and the child reads end of file.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int open_outputs = 2;
  while (open_outputs > 0 || in_fd >= 0) {
    // An fd of -1 makes poll ignore that entry, which is how closed streams drop out of the loop.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write ends the input early; whatever the child already read stays delivered.
      if (n < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // For example, a child killed by SIGKILL (9) yields 137.
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

ProcessResult RunUlvane(const std::vector<std::string>& args, const EnvChanges& env,
                        const std::string& input) {
  std::vector<std::string> argv = {UlvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env, input);
}

std::string UlvaneBinary() { return ULVANE_BIN; }
std::string PqtoolBinary() { return PQTOOL_BIN; }
std::string VectorsDir() {
  const char* v = std::getenv("ULVANE_VECTORS");
  // An empty ULVANE_VECTORS counts as unset.
  return v && *v ? v : ULVANE_VECTORS_DIR;
}

long ProcessStatusField(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace testing_support
