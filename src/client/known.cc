// Known keys and trust: the pinned keys in `known`, the person's
// confirmations in `verified`, the sender resolver of a listing, and the
// dialogues of the trust and verify commands.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "client/key_folder.h"
#include "client/senders.h"
#include "util/files.h"
#include "util/text.h"

namespace client {
namespace {

// The largest key-folder file read, 8 MiB; ReadKeyFile answers a larger file with advice to
// shorten it.
constexpr size_t kMaxFile = 8388608;
// How many unpinned senders one Senders may look up on the server; beyond that, their letters fail
// with unknown_sender.
constexpr int kMaxNewSenders = 20;
constexpr std::string_view kKnown = "known";
// Lines "address fingerprint": the fingerprint of the key that was pinned when the person
// confirmed it.
constexpr std::string_view kVerified = "verified";
// Senders whose key was seen changed: "address seen fingerprint-of-the-pinned-key".
constexpr std::string_view kChanged = "changed";
// Keys the person replaced: "address seen key", one line each.
constexpr std::string_view kReplaced = "replaced";

using Table = std::map<std::string, std::string>;

// The key of a line: the trimmed line up to its first space.
std::string_view LineKey(std::string_view trimmed) { return trimmed.substr(0, trimmed.find(' ')); }

std::string PathOf(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The text of the key-folder file at path; a file that does not exist reads
// as empty.
util::Result<std::string> ReadKeyFile(const std::string& path) {
  auto text = util::ReadFile(path, kMaxFile);
  if (text) return text;
  // A missing file reads as empty, and its first update creates it.
  if (Is(text.error(), util::ErrNotExist)) return std::string();
  struct stat st {};
  // After a failed read, stat tells an oversized file apart so the person gets an actionable
  // message; every other failure passes through unchanged.
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kMaxFile)
    return util::Fail("файл " + path + " больше 8 МиБ: удалите из него лишние строки");
  return util::Fail(text.error());
}

// Lines "key value"; a line without a space says nothing, a later line wins.
Table ParseTable(std::string_view text) {
  Table table;
  ForEachLine(text, [&](std::string_view line) {
    // The split is at the first space, so a value may hold spaces, as the lines of `changed` and
    // `replaced` do.
    size_t space = line.find(' ');
    if (space != std::string_view::npos)
      table[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
  });
  return table;
}

// The text old with updates applied: the person's lines stay where they are
// (except blank ones and those an update replaces), then come the updates in
// key order.
std::string Rewritten(std::string_view old, const Table& updates) {
  std::string out;
  while (!old.empty()) {
    size_t nl = old.find('\n');
    std::string_view line = old.substr(0, nl);
    old = nl == std::string_view::npos ? std::string_view() : old.substr(nl + 1);
    std::string_view trimmed = util::TrimSpace(line);
    // Blank lines and lines whose key is being updated are dropped. For example, "a K1\n\nb K2\n"
    // with the update {a: K3} becomes "b K2\na K3\n".
    if (trimmed.empty() || updates.contains(std::string(LineKey(trimmed)))) continue;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    out.append(line);
    out += '\n';
  }
  // Updated entries go to the end in the map's key order, not where their old lines stood.
  for (const auto& [key, value] : updates) out += key + " " + value + "\n";
  return out;
}

// Updates the key-folder file at path under lock: change gets the file's
// entries as they are now and returns the entries to write over them (none:
// the file stays as it is).
template <class Change>
util::Status UpdateTable(const KeyFolderLock& lock, const std::string& path, Change change) {
  // The caller holds the folder lock, so no other process can change the file between this read
  // and the write below.
  auto text = ReadKeyFile(path);
  if (!text) return util::Fail(text.error());
  lock.AfterRead(path);
  // change sees the entries of the text just read, never an older copy. A failure of change aborts
  // the update without writing.
  util::Result<Table> updates = change(ParseTable(*text));
  if (!updates) return util::Fail(updates.error());
  // No entries to write: the file is left untouched, and no new file is written or renamed.
  if (updates->empty()) return util::Ok();
  return util::ReplaceFile(path, Rewritten(*text, *updates), 0600);
}

// Pins the keys of the addresses that are not pinned yet. An address pinned
// meanwhile, by another process, keeps its pin; those pinned with another
// key than the one given are returned with the pinned key.
util::Result<Table> PinNew(const KeyFolderLock& lock, const std::string& dir, const Table& keys) {
  // Filled by the lambda by reference while the table is rewritten.
  Table overtaken;
  auto pinned = UpdateTable(lock, PathOf(dir, kKnown), [&](const Table& known) {
    Table added;
    for (const auto& [address, key] : keys) {
      auto it = known.find(address);
      // An unpinned address is added. A pin with the same key needs nothing, and a pin with a
      // different key is kept and reported.
      if (it == known.end())
        added.emplace(address, key);
      else if (it->second != key)
        overtaken.emplace(address, it->second);
    }
    return util::Result<Table>(std::move(added));
  });
  if (!pinned) return util::Fail(pinned.error());
  // Empty when every given key was added or already pinned as given.
  return overtaken;
}

std::string Normalise(std::string_view address) {
  // Surrounding spaces and ASCII case do not matter in a typed address.
  return util::ToLowerAscii(util::TrimSpace(address));
}

// Keeps old_key, the pinned key of address that a new one is about to
// replace, in `replaced` with the moment its change was first seen (recorded
// by a listing or reading in `changed`), or now when none saw it.
util::Status KeepReplacedKey(const KeyFolderLock& lock, const Client& c, std::string_view address,
                             std::string_view old_key) {
  // Runs inside AcceptKey's update and under its folder lock, so `changed` and `replaced` are read
  // and written while `known` is locked too.
  auto changed = c.LoadFile(kChanged);
  if (!changed) return util::Fail(changed.error());
  // Now, unless a recorded sighting says the change was seen earlier.
  int64_t seen = UnixNow();
  // "seen fingerprint": the first sight counts only for the key it replaced.
  if (auto it = changed->find(std::string(address)); it != changed->end()) {
    std::string_view entry = it->second;
    size_t space = entry.find(' ');
    int64_t recorded = 0;
    // The sighting counts only when it was recorded for this same old key, so a sighting of an
    // earlier change does not backdate this one.
    if (space != std::string_view::npos && entry.substr(space + 1) == keys::Fingerprint(old_key)) {
      auto [end, ec] = std::from_chars(entry.data(), entry.data() + space, recorded);
      // The number must fill the whole field. An unreadable time, or one not before now, leaves
      // now.
      if (ec == std::errc() && end == entry.data() + space && recorded < seen) seen = recorded;
    }
  }
  std::string path = PathOf(c.Dir(), kReplaced);
  auto text = ReadKeyFile(path);
  if (!text) return util::Fail(text.error());
  lock.AfterRead(path);
  // `replaced` only grows: each replacement is a new line, even for an address already listed. A
  // last line left without its line feed gets one first.
  if (!text->empty() && text->back() != '\n') *text += '\n';
  *text += std::string(address) + " " + std::to_string(seen) + " " + std::string(old_key) + "\n";
  return util::ReplaceFile(path, *text, 0600);
}

// Pins key_text for address because the person accepted it, keeping the key
// it replaces (whatever is pinned by the time the lock is ours).
util::Status AcceptKey(const Client& c, const std::string& address, const std::string& key_text) {
  auto lock = KeyFolderLock::Take(c.Dir());
  if (!lock) return util::Fail(lock.error());
  // Reading `known`, keeping the replaced key and writing the new pin all happen under one lock,
  // so the key kept is whatever is pinned at that moment.
  return UpdateTable(*lock, PathOf(c.Dir(), kKnown),
                     [&](const Table& known) -> util::Result<Table> {
                       auto it = known.find(address);
                       if (it != known.end()) {
                         // Already pinned with this key: nothing is written, not even to
                         // `replaced`.
                         if (it->second == key_text) return Table();
                         // `replaced` is written before `known`; if keeping the old key fails,
                         // `known` stays as it was.
                         if (auto kept = KeepReplacedKey(*lock, c, address, it->second); !kept)
                           return util::Fail(kept.error());
                       }
                       return Table{{address, key_text}};
                     });
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on from where it stopped and retries
    // after EINTR.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line from fd, up to a line feed or the end of input, trimmed.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line feed is taken from the descriptor. End of
    // input or an error ends the line, and an empty answer never matches "да".
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return std::string(util::TrimSpace(line));
}

bool Interactive(const Terminal& term) {
  // Both ends must be terminals: piped input or piped output refuses the dialogue.
  return ::isatty(term.in_fd) == 1 && ::isatty(term.out_fd) == 1;
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Error BadResponse() {
  return util::Error("Сервер почты прислал непонятный ответ", std::string(kBadResponse));
}

util::Result<std::map<std::string, std::string>> Client::LoadFile(std::string_view name) const {
  auto text = ReadKeyFile(PathOf(dir_, name));
  if (!text) return util::Fail(text.error());
  return ParseTable(*text);
}

util::Status Client::WriteFile(std::string_view name,
                               const std::map<std::string, std::string>& updates) const {
  // The updates overwrite their entries whatever the file holds now; the lambda ignores the
  // current table.
  auto lock = KeyFolderLock::Take(dir_);
  if (!lock) return util::Fail(lock.error());
  return UpdateTable(*lock, PathOf(dir_, name),
                     [&](const Table&) { return util::Result<Table>(updates); });
}

util::Result<std::optional<std::string>> Client::Known(std::string_view address) const {
  // Each call reads the whole `known` file again.
  auto table = LoadFile(kKnown);
  if (!table) return util::Fail(table.error());
  auto it = table->find(std::string(address));
  if (it == table->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

util::Result<std::pair<std::string, keys::Public>> Client::Resolve(
    std::string_view address, const std::optional<std::string>& pinned) const {
  // The server is always asked first, even when a pin exists.
  auto server = ServerKey(address);
  if (!server) {
    // The server has no such recipient but a key is pinned: the pinned key is parsed and returned
    // instead.
    if (pinned && server.error().Code() == kNoRecipient) {
      auto key = keys::ParsePublic(*pinned);
      if (!key) return util::Fail(key.error());
      return std::pair<std::string, keys::Public>(*pinned, std::move(*key));
    }
    return util::Fail(server.error());
  }
  // A server key that differs from the pin, byte for byte, is a key change. Without a pin, the
  // server's key is returned as it is, and the caller decides whether to pin it.
  if (pinned && server->first != *pinned) return util::Fail(KeyChangedError(address));
  return server;
}

util::Result<std::pair<std::string, keys::Public>> Client::PeerLine(
    std::string_view address) const {
  // The own address touches neither the network nor `known`.
  if (address == address_) {
    keys::Public own = secret_.Public();
    std::string text = own.String();
    return std::pair<std::string, keys::Public>(std::move(text), std::move(own));
  }
  auto pinned = Known(address);
  if (!pinned) return util::Fail(pinned.error());
  auto key = Resolve(address, *pinned);
  if (!key) return util::Fail(key.error());
  // First sight: the key is pinned after the network call, taking the lock only for the file
  // update.
  if (!*pinned) {
    auto lock = KeyFolderLock::Take(dir_);
    if (!lock) return util::Fail(lock.error());
    auto overtaken = PinNew(*lock, dir_, {{std::string(address), key->first}});
    if (!overtaken) return util::Fail(overtaken.error());
    // Another process pinned a different key between the Known read and taking the lock; that
    // counts as a key change.
    if (!overtaken->empty()) return util::Fail(KeyChangedError(address));
  }
  return key;
}

util::Result<EarlierKeys> LoadEarlierKeys(const Client& c) {
  EarlierKeys out;
  // Read without the folder lock. Lines are "address seen key".
  std::string path = c.Dir() + "/" + std::string(kReplaced);
  auto text = util::ReadFile(path, kMaxFile);
  if (!text) {
    if (Is(text.error(), util::ErrNotExist)) return out;
    return util::Fail(text.error());
  }
  ForEachLine(*text, [&](std::string_view line) {
    size_t first = line.find(' ');
    // Lines with fewer than two spaces are skipped.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    int64_t seen = 0;
    std::string_view number = line.substr(first + 1, second - first - 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seen);
    // The seen time must be a whole decimal number.
    if (ec != std::errc() || end != number.data() + number.size()) return;
    auto key = keys::ParsePublic(line.substr(second + 1));
    if (!key) return;  // a line the person spoilt holds no key
    // Several replaced keys of one address accumulate in file order.
    out[std::string(line.substr(0, first))].push_back(EarlierKey{seen, std::move(*key)});
  });
  return out;
}

util::Result<Senders> Senders::New(const Client& c) {
  // `known` is read once here. Pins made later by other processes are noticed only by Flush,
  // through PinNew.
  auto known = c.LoadFile(kKnown);
  if (!known) return util::Fail(known.error());
  return Senders(c, std::move(*known));
}

util::Result<keys::Public> Senders::KeyFor(std::string_view address) {
  // An address this client could never have a key for makes the letter count as forged.
  if (address.size() > 254 || !api::MatchesAddressPattern(address) ||
      api::ServerName(address) != c_->server_)
    return util::Fail(seal::ErrBadSignature);
  if (address == c_->address_) return c_->secret_.Public();
  util::MutexLock lock(sync_->mu);
  // A cached result, success or failure, is returned at once. While another thread is resolving
  // the same address, this one waits and looks again.
  for (;;) {
    if (auto it = cache_.find(address); it != cache_.end()) return it->second;
    if (!inflight_.contains(address)) break;
    lock.Wait(sync_->looked_up);
  }
  std::optional<std::string> pinned;
  if (auto it = known_.find(std::string(address)); it != known_.end()) pinned = it->second;
  // Only unpinned senders count toward the limit. The limit failure is neither cached nor undone,
  // and lookups_ never decreases, so every later new sender fails the same way.
  if (!pinned) {
    if (lookups_ >= kMaxNewSenders)
      return util::Fail("Отправитель " + std::string(address) +
                            " не проверен: слишком много новых отправителей сразу, письмо не "
                            "показано",
                        std::string(kUnknownSender));
    ++lookups_;
  }
  // Marked in flight, then the mutex is released for the network call so that other threads can
  // resolve other senders meanwhile.
  inflight_.emplace(address);
  lock.Unlock();
  auto key = c_->Resolve(address, pinned);
  // An unpinned sender the server does not know becomes unknown_sender. Every other failure passes
  // through unchanged, key_changed among them.
  util::Result<keys::Public> result =
      key ? util::Result<keys::Public>(std::move(key->second))
      : !pinned && key.error().Code() == kNoRecipient
          ? util::Fail("Отправитель " + std::string(address) +
                           " неизвестен: его ключа нет ни на сервере, ни среди запомненных, "
                           "письмо не показано",
                       std::string(kUnknownSender))
          : util::Fail(key.error());
  lock.Lock();
  // A new sender's key waits in pending_; it is pinned only after Confirm and Flush.
  if (key && !pinned) pending_[std::string(address)] = key->first;
  // Records the pinned key's fingerprint so that Flush can note the change in `changed`.
  if (!key && pinned && key.error().Code() == kKeyChanged)
    changed_[std::string(address)] = keys::Fingerprint(*pinned);
  // The result is cached, the in-flight mark removed and the waiting threads woken, in that order
  // under the mutex.
  cache_.emplace(std::string(address), result);
  inflight_.erase(inflight_.find(address));
  sync_->looked_up.notify_all();
  return result;
}

bool Senders::IsNew(std::string_view address) const {
  // False for every address that KeyFor rejects, answers without a lookup, or finds already
  // pinned.
  if (address.size() > 254 || !api::MatchesAddressPattern(address) ||
      api::ServerName(address) != c_->server_ || address == c_->address_ ||
      known_.contains(std::string(address)))
    return false;
  util::MutexLock lock(sync_->mu);
  // An address already looked up, or being looked up, is no longer new.
  return !cache_.contains(address) && !inflight_.contains(address);
}

void Senders::Confirm(std::string_view address) {
  util::MutexLock lock(sync_->mu);
  auto it = pending_.find(address);
  // Only an address whose key is pending can be confirmed; any other address is ignored.
  if (it != pending_.end()) confirmed_[it->first] = it->second;
}

util::Result<std::vector<std::string>> Senders::Flush() {
  // The mutex is held through the whole flush, file writes included, so KeyFor callers wait until
  // it ends.
  util::MutexLock lock(sync_->mu);
  std::vector<std::string> overtaken;
  // Nothing to record: the folder lock is not even taken.
  if (confirmed_.empty() && changed_.empty()) return overtaken;
  auto folder = KeyFolderLock::Take(c_->dir_);
  if (!folder) return util::Fail(folder.error());
  if (!confirmed_.empty()) {
    auto pinned = PinNew(*folder, c_->dir_, confirmed_);
    if (!pinned) return util::Fail(pinned.error());
    // Another process pinned a key other than the one these letters were
    // checked with: the sender's key changed, as far as this listing goes.
    for (const auto& [address, key_text] : *pinned) {
      // The key pinned by the other process goes into `changed`, as the pinned key of the change.
      changed_[address] = keys::Fingerprint(key_text);
      overtaken.push_back(address);
    }
  }
  if (changed_.empty()) return overtaken;
  auto noted = UpdateTable(*folder, PathOf(c_->dir_, kChanged), [&](const Table& recorded) {
    sync_->mu.AssertHeld();  // called right here, under the lock taken above
    Table first_sights;
    for (const auto& [address, fingerprint] : changed_) {
      auto it = recorded.find(address);
      // A sighting already recorded for the same pinned fingerprint keeps its first time: "100 F"
      // stays when F is seen again.
      if (it != recorded.end() && it->second.ends_with(" " + fingerprint)) continue;
      // A new address, or a new pinned fingerprint, is stamped with now.
      first_sights[address] = std::to_string(UnixNow()) + " " + fingerprint;
    }
    return util::Result<Table>(std::move(first_sights));
  });
  if (!noted) return util::Fail(noted.error());
  return overtaken;
}

util::Status Client::Trust(std::string_view address_text, Terminal term) const {
  if (!Interactive(term))
    return util::Fail(
        "команду trust нужно запускать самому в терминале: принять новый ключ может только "
        "человек");
  std::string address = Normalise(address_text);
  // The address is normalised and must belong to this client's own server.
  if (!api::MatchesAddressPattern(address) || api::ServerName(address) != server_)
    return util::Fail("неверный адрес " + util::Quote(address) + ": нужен адрес вида имя@" +
                      server_);
  if (address == address_) {
    std::string fp = keys::Fingerprint(secret_.Public().String());
    WriteAll(term.out_fd, "Это ваш собственный адрес, ключ берётся из файла: " + fp + "\n");
    return util::Ok();
  }
  // The server's key is fetched before the pin is read, and outside the lock.
  auto server = ServerKey(address);
  if (!server) return util::Fail(server.error());
  auto pinned = Known(address);
  if (!pinned) return util::Fail(pinned.error());
  std::string new_fp = keys::Fingerprint(server->first);
  // The pin already equals the server's key: nothing is asked and nothing is written.
  if (*pinned && **pinned == server->first) {
    WriteAll(term.out_fd, "Ключ " + address + " не менялся: " + new_fp + "\n");
    return util::Ok();
  }
  std::string old_fp = *pinned ? keys::Fingerprint(**pinned) : "нет (адрес ещё не встречался)";
  WriteAll(term.out_fd, "Адрес: " + address + "\nСтарый отпечаток: " + old_fp +
                            "\nНовый отпечаток:  " + new_fp +
                            "\nСверьте новый отпечаток с владельцем лично. Принять новый ключ? "
                            "Введите «да»: ");
  // Only "да" exactly, after trimming, accepts; anything else, end of input included, refuses.
  if (ReadLine(term.in_fd) != "да") return util::Fail("ключ не принят");
  // AcceptKey reads `known` again under the lock and keeps in `replaced` whatever is pinned by
  // then, not necessarily the key shown above.
  if (auto s = AcceptKey(*this, address, server->first); !s) return s;
  WriteAll(term.out_fd, "Новый ключ принят.\n");
  return util::Ok();
}

util::Status Client::Verify(std::string_view address_text, bool confirm, Terminal term) const {
  std::string address = Normalise(address_text);
  if (!api::MatchesAddressPattern(address) || api::ServerName(address) != server_)
    return util::Fail("неверный адрес " + util::Quote(address) + ": нужен адрес вида имя@" +
                      server_);
  if (address == address_)
    return util::Fail("это ваш собственный адрес: сверять нужно ключи с коллегами");
  // Without --confirm the command only shows the code, so it also runs without a terminal.
  if (confirm && !Interactive(term))
    return util::Fail(
        "команду verify --confirm нужно запускать самому в терминале: отметить ключ сверенным "
        "может только человек");
  // PeerLine pins an unpinned colleague on first sight, and fails with key_changed when the
  // server's key differs from the pin.
  auto peer = PeerLine(address);
  if (!peer) return util::Fail(peer.error());
  auto verified = LoadFile(kVerified);
  if (!verified) return util::Fail(verified.error());
  std::string own = secret_.Public().String();
  std::string fp = keys::Fingerprint(peer->first);
  WriteAll(term.out_fd, "Адрес: " + address + "\nКод сверки: " +
                            keys::VerifyCode(own, peer->first) + "\nОтпечаток коллеги: " + fp +
                            "\nВаш отпечаток:     " + keys::Fingerprint(own) + "\n");
  // Only a mark for the current fingerprint counts; a mark left for an older key is confirmed
  // again.
  if (auto it = verified->find(address); it != verified->end() && it->second == fp) {
    WriteAll(term.out_fd, "Этот ключ уже отмечен как сверенный.\n");
    return util::Ok();
  }
  if (!confirm) {
    WriteAll(term.out_fd, "Сравните код с коллегой голосом или лично. Если совпал: ulvane verify " +
                              address + " --confirm\n");
    return util::Ok();
  }
  WriteAll(term.out_fd, "Код совпал с кодом коллеги? Введите «да»: ");
  if (ReadLine(term.in_fd) != "да") return util::Fail("ключ не отмечен сверенным");
  // Stores the fingerprint that was shown, the one of the key PeerLine returned.
  if (auto s = WriteFile(kVerified, {{address, fp}}); !s) return s;
  WriteAll(term.out_fd, "Ключ отмечен как сверенный.\n");
  return util::Ok();
}

util::Result<std::string> Client::TrustAddress(std::string_view address_text) const {
  std::string address = Normalise(address_text);
  // The errors carry codes for the page to react to.
  if (!api::MatchesAddressPattern(address))
    return util::Fail("bad address", std::string(kBadAddress));
  std::string server = api::ServerName(address);
  if (server != server_)
    return util::Fail(
        "Адрес @" + server + " не на этом сервере. Отправьте через подключение к серверу " + server,
        std::string(kOtherServer));
  if (address == address_) return util::Fail("own address", std::string(kBadAddress));
  return address;
}

util::Result<client::KeyChange> Client::KeyChange(std::string_view address_text) const {
  // Only reads; nothing is pinned or written.
  auto address = TrustAddress(address_text);
  if (!address) return util::Fail(address.error());
  auto server = ServerKey(*address);
  if (!server) return util::Fail(server.error());
  auto pinned = Known(*address);
  if (!pinned) return util::Fail(pinned.error());
  client::KeyChange change;
  change.address = *address;
  change.has_old = pinned->has_value();
  if (change.has_old) change.old_fp = keys::Fingerprint(**pinned);
  change.new_fp = keys::Fingerprint(server->first);
  // Also true when nothing is pinned.
  change.changed = !(change.has_old && **pinned == server->first);
  return change;
}

std::string FpSig(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, "AB12-cd 34" becomes "ab12cd34".
    if (c != '-' && c != ' ') out += c;
  }
  return util::ToLowerAscii(out);
}

util::Status Client::TrustKey(std::string_view address_text, std::string_view typed_text,
                              std::string_view shown) const {
  std::string typed = FpSig(typed_text);
  // Checked before any network call.
  if (typed.size() < kTypedFingerprint)
    return util::Fail("fingerprint too short", std::string(kBadFingerprint));
  auto address = TrustAddress(address_text);
  if (!address) return util::Fail(address.error());
  auto server = ServerKey(*address);
  if (!server) return util::Fail(server.error());
  std::string fp = FpSig(keys::Fingerprint(server->first));
  // shown must equal the full fingerprint, and typed must be a prefix of it of at least 20 hex
  // digits; a longer typed prefix passes too.
  if (FpSig(shown) != fp || !fp.starts_with(typed))
    return util::Fail("fingerprint differs", std::string(kBadFingerprint));
  // The key pinned is the server's current key, whose fingerprint was just compared with shown and
  // typed.
  return AcceptKey(*this, *address, server->first);
}

util::Result<std::set<std::string, std::less<>>> Client::VerifiedSenders() const {
  auto known_table = LoadFile(kKnown);
  if (!known_table) return util::Fail(known_table.error());
  auto verified = LoadFile(kVerified);
  if (!verified) return util::Fail(verified.error());
  std::set<std::string, std::less<>> out;
  for (const auto& [address, fingerprint] : *verified) {
    auto pinned = known_table->find(address);
    // A mark counts only while it matches the current pin, so accepting a new key ends the old
    // verification.
    if (pinned != known_table->end() && fingerprint == keys::Fingerprint(pinned->second))
      out.insert(address);
  }
  return out;
}

bool Client::IsVerified(std::string_view address) const {
  auto verified = VerifiedSenders();
  // Any file error answers false.
  return verified && verified->contains(address);
}

util::Status Client::MarkVerified(std::string_view address_text) const {
  auto address = TrustAddress(address_text);
  if (!address) return util::Fail(address.error());
  auto pinned = Known(*address);
  if (!pinned) return util::Fail(pinned.error());
  // Marks the current pin without a dialogue; an unpinned colleague fails with no_recipient.
  if (!*pinned) return util::Fail("unknown colleague", std::string(kNoRecipient));
  return WriteFile(kVerified, {{*address, keys::Fingerprint(**pinned)}});
}

util::Result<std::vector<Contact>> Client::Contacts() const {
  auto known_table = LoadFile(kKnown);
  if (!known_table) return util::Fail(known_table.error());
  auto verified = LoadFile(kVerified);
  if (!verified) return util::Fail(verified.error());
  std::string own = secret_.Public().String();
  std::vector<Contact> contacts;
  for (const auto& [address, text] : *known_table) {
    Contact c;
    c.address = address;
    c.fingerprint = keys::Fingerprint(text);
    c.code = keys::VerifyCode(own, text);
    auto mark = verified->find(address);
    // Verified only when the mark holds the fingerprint of the pinned key.
    c.verified = mark != verified->end() && mark->second == c.fingerprint;
    contacts.push_back(std::move(c));
  }
  return contacts;  // std::map keeps byte order
}

}  // namespace client
