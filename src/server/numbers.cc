#include "server/numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "util/files.h"

namespace server {
namespace {

// Replaces the file's value, flushed with its folder.
util::Status WriteReserved(const std::string& db_path, int64_t value) {
  std::string path = NumbersPath(db_path);
  if (auto st = util::ReplaceFile(path, std::to_string(value) + "\n"); !st) return st;
  return util::SyncFolder(std::filesystem::path(path).parent_path().string());
}

}  // namespace

std::string NumbersPath(const std::string& db_path) { return db_path + ".numbers"; }

util::Result<int64_t> ReservedNumber(const std::string& db_path) {
  std::string path = NumbersPath(db_path);
  auto text = util::ReadFile(path, 64);
  if (!text) {
    if (Is(text.error(), util::ErrNotExist)) return int64_t{0};
    return util::Fail(text.error());
  }
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value < 0)
    return util::Fail("файл " + path + " повреждён: в нём не номер письма");
  return value;
}

util::Status NumberReserve::Cover(int64_t number) {
  util::MutexLock lock(mu_);
  if (number <= reserved_) return util::Ok();
  // Another process on the same file may have reserved further meanwhile.
  auto stored = ReservedNumber(db_path_);
  if (!stored) return util::Fail(stored.error());
  reserved_ = std::max(reserved_, *stored);
  if (number <= reserved_) return util::Ok();
  int64_t next = (number / kStep + 1) * kStep;
  if (auto st = WriteReserved(db_path_, next); !st) return st;
  reserved_ = next;
  return util::Ok();
}

util::Status NumberReserve::GiveBack(int64_t used) {
  util::MutexLock lock(mu_);
  // Only what this process reserved and only down to what was used: a
  // reservation it never made, or numbers handed out, are not its to give.
  if (reserved_ <= used) return util::Ok();
  auto stored = ReservedNumber(db_path_);
  if (!stored) return util::Fail(stored.error());
  if (*stored != reserved_) return util::Ok();
  if (auto st = WriteReserved(db_path_, used); !st) return st;
  reserved_ = used;
  return util::Ok();
}

}  // namespace server
