/*
 * Wraps POSIX file calls and turns each failure into an Error from SystemError, so ENOENT and
 * EEXIST keep identities callers can test. WriteNewFile creates with O_EXCL and hands the
 * descriptor to WriteAndClose, which writes, fsyncs and closes. ReplaceFile writes a randomly
 * named sibling through WriteNewFile and renames it over the target. MakePrivateDir creates
 * parents first by recursion, and ReadFile reads into one string bounded by max_bytes.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/encoding.h"
#include "util/random.h"

namespace util {
namespace {

// Loops because write may accept fewer bytes than asked; on EINTR it retries the same slice.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteAndClose(int fd, std::string_view data, const std::string& path) {
  Status st = WriteAll(fd, data, path);
  if (st && ::fsync(fd) != 0) st = Fail(SystemError("sync", path, errno));
  // Close runs even after a failure, so the descriptor never leaks. Its error is reported only
  // when nothing failed earlier, so the first failure wins.
  if (::close(fd) != 0 && st) st = Fail(SystemError("close", path, errno));
  return st;
}

}  // namespace

const Error ErrNotExist = Error::Sentinel("no such file or directory");
const Error ErrExist = Error::Sentinel("file exists");

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  if (errnum == ENOENT) return ErrNotExist.Wrap(std::string(op) + " " + std::string(path));
  if (errnum == EEXIST) return ErrExist.Wrap(std::string(op) + " " + std::string(path));
  std::string reason = std::strerror(errnum);
  // Lowercases a capitalised first letter so the reason reads on after "op path: ".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

Status MakePrivateDir(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // slash > 0 stops the recursion at the root: for "/a" the parent would be empty.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakePrivateDir(path.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted because the folder may appear between the stat and the mkdir. Folders that
  // already exist keep their mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", path, errno));
  }
  return Ok();
}

Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  Status st = WriteAndClose(fd, data, path);
  // This call created the file (O_EXCL), so removing a partial write cannot delete another file.
  if (!st) ::unlink(path.c_str());
  return st;
}

Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string temp = path + ".tmp-" + HexEncode(RandomBytes(6));
  if (auto st = WriteNewFile(temp, data, mode); !st) return st;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemError("rename", path, err));
  }
  return Ok();
}

Status SyncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("sync", path, err));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // Read straight into the result, sized from the file up front, so that a
  // secret file leaves no stray copies in buffers or in freed memory.
  struct stat st;
  size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  const size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;  // one byte tells "too large"
  // One byte beyond the expected size lets the read that hits end of file land without a resize.
  // For example, a 4-byte file with max_bytes 10 gets 5 bytes, reads 4, then reads 0 and stops.
  std::string out(std::min(expected, max_bytes) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The loop stops without further reads once more than max_bytes are in; with max_bytes 10
      // the buffer never grows past 11.
      if (used > max_bytes) break;
      out.resize(std::min(out.size() * 2, cap));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (used > max_bytes) {
    Wipe(out.data(), out.size());
    return Fail("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  out.resize(used);
  return out;
}

}  // namespace util
