// Byte strings, and a container for secrets that wipes itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Overwrites memory in a way the compiler may not optimise away.
void Wipe(void* p, size_t n);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Secret bytes: wiped on destruction and on reassignment, never copied
// implicitly, never printed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  explicit SecretBytes(ByteView b) : data_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  SecretBytes Clone() const { return SecretBytes(View()); }
  void Clear() {
    Wipe(data_.data(), data_.size());
    data_.clear();
  }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteView View() const { return {data_.data(), data_.size()}; }
  std::span<uint8_t> Span() { return {data_.data(), data_.size()}; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace util
