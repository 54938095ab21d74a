// The ui command: the local mail page on 127.0.0.1.
#include "cmd/ui.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "client/client.h"
#include "cmd/browser.h"
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"
#include "util/interrupt.h"

namespace cmd {
namespace {

// Shown only in the link message. The idle exit itself is left to ui::Serve.
constexpr int kIdleMinutes = 30;
// The number of stable ports tried, which UiPort's attempt argument counts through (0 to 9).
constexpr int kAttempts = 10;

// Ctrl-C requests a stop of the source for as long as this object lives.
class InterruptStops {
 public:
  // When the interrupt pipe cannot be opened, no watcher is started. Ctrl-C then does not reach
  // stop, and the destructor returns at once because watcher_ is not joinable.
  explicit InterruptStops(std::stop_source stop) {
    auto pipe = util::InterruptPipe::Open();
    if (!pipe) return;
    pipe_ = std::move(*pipe);
    // The thread reads a single byte, retrying reads cut short by signals. Only the kInterrupt
    // byte requests the stop. Any other byte, end of file or a read error ends the thread quietly.
    watcher_ = std::thread([fd = pipe_->ReadFd(), stop]() mutable {
      char c;
      ssize_t n;
      while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && c == util::InterruptPipe::kInterrupt) stop.request_stop();
    });
  }
  ~InterruptStops() {
    if (!watcher_.joinable()) return;
    // Wake unblocks the watcher's read so that join can return.
    pipe_->Wake();
    watcher_.join();
  }
  InterruptStops(const InterruptStops&) = delete;
  InterruptStops& operator=(const InterruptStops&) = delete;

 private:
  std::unique_ptr<util::InterruptPipe> pipe_;
  std::thread watcher_;
};

}  // namespace

// Port = 20000 + (h % 40000 + attempt) % 40000, which always lies in 20000 to 59999 and fits in
// uint16_t. For example, with h % 40000 = 39995 and attempt 7, (39995 + 7) % 40000 = 2 gives port
// 20002.
uint16_t UiPort(std::string_view address, int attempt) {
  uint32_t h = 2166136261u;
  for (unsigned char byte : address) h = (h ^ byte) * 16777619u;
  return static_cast<uint16_t>(20000 + (h % 40000 + static_cast<uint32_t>(attempt)) % 40000);
}

// Tries the stable ports in order and drops the errors of busy ones. Only the error of the final
// Listen(0) is returned.
util::Result<std::pair<ui::Listener, bool>> ListenStable(std::string_view address) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto listener = ui::Listener::Listen(UiPort(address, attempt));
    if (listener) return std::pair<ui::Listener, bool>(std::move(*listener), true);
  }
  auto any = ui::Listener::Listen(0);
  if (!any) return util::Fail(any.error());
  return std::pair<ui::Listener, bool>(std::move(*any), false);
}

util::Status CmdUI(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = ClientFlagSet("ui", client);
  fs.Bool(&print, "print", false,
          Tr("only print the link, do not open the browser",
             "только напечатать ссылку, браузер не открывать"));
  auto used = fs.Parse(args);
  if (!used) return util::Fail(used.error());
  // Parse returns how many arguments it used, so anything left over is a positional argument.
  if (*used != args.size())
    return util::Fail(
        Tr("ui takes no arguments, only flags", "ui не принимает параметров, только флаги"));
  auto c = client::Client::New(client.server, client.key, client.ca);
  if (!c) return util::Fail(c.error());
  auto listening = ListenStable(c->Address());
  if (!listening) return util::Fail(listening.error());
  // On the fallback port the browser keys its read marks to a different host and port, so they are
  // lost; the user is warned.
  if (!listening->second) {
    std::fputs(Tr("Warning: the stable port is busy, read marks will not be kept between runs.\n",
                  "Внимание: постоянный порт занят, отметки прочитанного не сохранятся между "
                  "запусками.\n")
                   .c_str(),
               stderr);
  }

  std::stop_source stop;
  // Lives until CmdUI returns, so Ctrl-C during Serve requests a stop through stop's token.
  InterruptStops interrupts(stop);
  std::function<void()> clean_up;
  // Captures print and clean_up by reference; both are locals that outlive the Serve call that
  // invokes this.
  auto on_link = [&](const std::string& link) {
    if (!print) {
      auto opened = OpenBrowser(link);
      if (!opened) {
        std::puts(Tr("Could not open the browser, open the link yourself.",
                     "Браузер открыть не удалось, откройте ссылку сами.")
                      .c_str());
      } else {
        // Kept so the remover also runs when Serve returns within the two minutes. The detached
        // thread holds its own copy, independent of clean_up.
        clean_up = *opened;
        std::thread([remove = *opened] {
          // 120 seconds matches the "2 minutes" the message below gives for the link.
          std::this_thread::sleep_for(std::chrono::seconds(120));
          remove();
        }).detach();
      }
    }
    std::printf("%s\n", link.c_str());
    std::string minutes = std::to_string(kIdleMinutes);
    std::fputs(Tr("The link works for 2 minutes; the page works while this command runs (Ctrl-C "
                  "to quit; it quits by itself after " +
                      minutes + " minutes without activity)\n",
                  "Ссылка действует 2 минуты; страница работает, пока запущена эта команда "
                  "(Ctrl-C — выйти; " +
                      minutes + " минут без действий — выйдет сама)\n")
                   .c_str(),
               stdout);
    // Flushed so the link shows at once even when stdout is a pipe or file.
    std::fflush(stdout);
  };
  util::Status result = ui::Serve(stop.get_token(), *c, std::move(listening->first), on_link);
  if (clean_up) clean_up();
  return result;
}

}  // namespace cmd
