// The admin command: a signed one-time link to the server's admin page, and
// the browser opener it shares with the ui command.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "client/client.h"
#include "cmd/browser.h"
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"
#include "util/files.h"
#include "web/template.h"

// Passed to posix_spawnp so the opener inherits this process's environment.
extern char** environ;

namespace cmd {
namespace {

// Sweep removes only files whose names carry this prefix and suffix.
constexpr std::string_view kOpenerPrefix = "ulvane-open-";
constexpr std::string_view kOpenerSuffix = ".html";

// A file URL for an absolute path, each byte outside the unreserved set and
// "/" percent-escaped.
std::string FileURL(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space, byte 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::filesystem::path TempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the temporary directory cannot be determined.
  return ec ? std::filesystem::path("/tmp") : dir;
}

// Removes opener files last changed more than 120 seconds ago; errors are
// ignored.
void Sweep(const std::filesystem::path& dir) {
  std::error_code ec;
  std::time_t now = std::time(nullptr);
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kOpenerPrefix) || !name.ends_with(kOpenerSuffix) ||
        name.size() < kOpenerPrefix.size() + kOpenerSuffix.size())
      continue;
    struct stat st {};
    // lstat does not follow links, so a symlink with an opener name is skipped, not removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > 120) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Writes the link into a small HTML file that redirects to it, has xdg-open open that file, and
// returns a function that deletes it. A file left behind is removed by a later call's Sweep once
// it is older than 120 seconds.
util::Result<std::function<void()>> OpenBrowser(const std::string& link) {
  std::filesystem::path dir = TempDir();
  Sweep(dir);
  std::string pattern =
      (dir / (std::string(kOpenerPrefix) + "XXXXXX" + std::string(kOpenerSuffix))).string();
  // mkstemps fills in the six X's in place, keeps the five-byte suffix, and creates the file
  // exclusively.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(kOpenerSuffix.size()));
  if (fd < 0) return util::Fail(util::SystemError("create", pattern, errno));
  std::string path = pattern;
  auto remove = [path] { ::unlink(path.c_str()); };
  std::string content =
      "<!doctype html><meta charset=utf-8><meta http-equiv=\"refresh\" content=\"0;url=" +
      web::EscapeHtml(link) + "\">";
  std::string_view rest = content;
  // write may take only part of the buffer or be interrupted, so the loop writes the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      remove();
      return util::Fail(util::SystemError("write", path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int err = errno;
    remove();
    return util::Fail(util::SystemError("close", path, err));
  }
  std::string url = FileURL(path);
  const char* opener = "xdg-open";
  char* argv[] = {const_cast<char*>(opener), url.data(), nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ); err != 0) {
    remove();
    return util::Fail(util::SystemError("start", opener, err));
  }
  // A detached thread waits on the child so it does not linger as a zombie. Its exit status is not
  // checked, so success means only that the opener started.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::function<void()>(remove);
}

util::Status CmdAdmin(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = ClientFlagSet("admin", client);
  fs.Bool(&print, "print", false,
          Tr("only print the link, do not open the browser",
             "только напечатать ссылку, браузер не открывать"));
  auto used = fs.Parse(args);
  if (!used) return util::Fail(used.error());
  // The flags must use up every argument, so any positional argument is refused.
  if (*used != args.size())
    return util::Fail(
        Tr("admin takes no arguments, only flags", "admin не принимает параметров, только флаги"));
  auto c = client::Client::New(client.server, client.key, client.ca);
  if (!c) return util::Fail(c.error());
  auto link = c->AdminURL();
  if (!link) return util::Fail(link.error());
  // On success the returned remover is discarded, so the opener file stays until a later Sweep
  // removes it.
  if (!print && !OpenBrowser(*link)) {
    std::puts(Tr("Could not open the browser, open the link yourself.",
                 "Браузер открыть не удалось, откройте ссылку сами.")
                  .c_str());
  }
  // The link is printed in every case, also after the browser was opened.
  std::printf("%s\n", link->c_str());
  std::puts(Tr("The link works for 2 minutes and only once; the sign-in lasts an hour.\n"
               "The server lets you in only if your mailbox is in --admins.",
               "Ссылка действует 2 минуты и один раз; вход длится час.\n"
               "Сервер пустит, только если ваш ящик в --admins.")
                .c_str());
  return util::Ok();
}

}  // namespace cmd
