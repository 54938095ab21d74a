/*
 * Keeps the first sight of each letter, keyed by the SHA-256 of its passport's signed text, in
 * memory and in the key folder's opened file. Load reads the file once. Find and HasNumber answer
 * from the loaded map, and Note adds new sights to both entries_ and noted_. Save is the only
 * writer: under the key folder's lock it re-reads and merges, prunes, rewrites the file and then
 * adopts the merged map.
 */
#include "client/record.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "client/key_folder.h"
#include "client/senders.h"
#include "keys/keys.h"
#include "util/files.h"

namespace client {
namespace {

constexpr std::string_view kOpened = "opened";
// A line is at most about a hundred bytes.
constexpr size_t kMaxFile = LetterRecord::kMostLetters * 128;
// How long a passport opens after its date: the longest letter lifetime
// and the allowance for a sender's clock running ahead.
constexpr int64_t kPassportLife = 30 * 24 * 3600 + 120;

std::string DigestOf(const seal::Passport& passport) {
  return keys::BodySHA256(util::AsBytes(passport.signed_text));
}

// Succeeds only if the whole text is one decimal integer in range: "12x" stops early and fails the
// end check, and an empty field fails with an error code.
bool ParseNumber(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

util::Result<LetterRecord::Entries> LetterRecord::Read(const std::string& path) {
  Entries entries;
  auto text = util::ReadFile(path, kMaxFile);
  if (!text) {
    if (Is(text.error(), util::ErrNotExist)) return entries;
    return util::Fail(text.error());
  }
  ForEachLine(*text, [&](std::string_view line) {
    // Splits off four space-separated fields, and whatever is left after the fourth must be empty.
    // Missing fields stay empty and a double space makes an empty field, so both fail ParseNumber.
    std::string_view fields[4];
    for (std::string_view& field : fields) {
      size_t space = line.find(' ');
      field = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    Entry e;
    // A line the person spoilt records nothing.
    if (fields[0].size() != 64 || !line.empty() || !ParseNumber(fields[1], e.sight.id) ||
        !ParseNumber(fields[2], e.sight.seen) || !ParseNumber(fields[3], e.until))
      return;
    // On a repeated digest emplace keeps the earlier line.
    entries.emplace(std::string(fields[0]), e);
  });
  return entries;
}

util::Result<LetterRecord> LetterRecord::Load(const std::string& dir) {
  auto entries = Read(dir + "/" + std::string(kOpened));
  if (!entries) return util::Fail(entries.error());
  return LetterRecord(dir, std::move(*entries));
}

std::optional<FirstSight> LetterRecord::Find(const seal::Passport& passport) const {
  auto it = entries_.find(DigestOf(passport));
  if (it == entries_.end()) return std::nullopt;
  return it->second.sight;
}

bool LetterRecord::HasNumber(int64_t id) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const auto& entry) { return entry.second.sight.id == id; });
}

FirstSight LetterRecord::Note(const seal::Passport& passport, int64_t id, int64_t now) {
  std::string digest = DigestOf(passport);
  // An existing sight wins, and id and now are then ignored.
  if (auto it = entries_.find(digest); it != entries_.end()) return it->second.sight;
  int64_t date =
      std::chrono::duration_cast<std::chrono::seconds>(passport.date.time_since_epoch()).count();
  // until comes from the passport's own date, not from now.
  Entry e{FirstSight{id, now}, date + kPassportLife};
  entries_.emplace(digest, e);
  noted_.emplace(std::move(digest), e);
  return e.sight;
}

util::Status LetterRecord::Save(int64_t now) {
  if (noted_.empty()) return util::Ok();
  auto lock = KeyFolderLock::Take(dir_);
  if (!lock) return util::Fail(lock.error());
  std::string path = dir_ + "/" + std::string(kOpened);
  // Another run of the client may have written since this one loaded.
  auto current = Read(path);
  if (!current) return util::Fail(current.error());
  lock->AfterRead(path);
  // emplace does not overwrite, so a digest already in the re-read file keeps its sight.
  for (auto& [digest, e] : noted_) current->emplace(digest, e);
  std::vector<std::pair<const std::string*, const Entry*>> kept;
  for (const auto& [digest, e] : *current)
    if (e.until >= now) kept.emplace_back(&digest, &e);
  if (kept.size() > kMostLetters) {
    // nth_element puts the smallest seen values before cut, and erasing them keeps the newest
    // kMostLetters. With 100,005 kept, cut is index 5 and the five oldest go. Ties fall
    // arbitrarily.
    auto cut = kept.end() - static_cast<ptrdiff_t>(kMostLetters);
    std::nth_element(kept.begin(), cut, kept.end(), [](const auto& a, const auto& b) {
      return a.second->sight.seen < b.second->sight.seen;
    });
    kept.erase(kept.begin(), cut);
  }
  std::string text;
  text.reserve(kept.size() * 100);
  for (const auto& [digest, e] : kept) {
    text += *digest + " " + std::to_string(e->sight.id) + " " + std::to_string(e->sight.seen) +
            " " + std::to_string(e->until) + "\n";
  }
  // A failed write returns before entries_ and noted_ change, so a later Save retries the same
  // notes.
  if (auto s = util::ReplaceFile(path, text, 0600); !s) return s;
  // The merged map, including entries pruned from the file, becomes the in-memory record.
  entries_ = std::move(*current);
  noted_.clear();
  return util::Ok();
}

}  // namespace client
