// Owner-only files. Secrets are created exclusively with mode 0600 inside
// 0700 folders; files that are rewritten are replaced through a temporary
// file in the same folder and a rename, so readers see the old or the new
// contents, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Creates the folder and any missing parents; the ones it creates get mode 0700.
Status MakePrivateDir(const std::string& path);

// Creates path, failing if it exists, and writes data to it.
Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Writes data to a temporary file beside path, syncs it, and renames it over path.
Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Flushes a folder, so that the names created, renamed or removed in it so
// far are on disk.
Status SyncFolder(const std::string& path);

// Reads a whole file; more than max_bytes is an error.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = SIZE_MAX);

// The identities of errors about a file or folder that does not exist (ENOENT)
// or already exists (EEXIST), so that callers can tell these from other
// failures: Is(err, util::ErrNotExist).
extern const Error ErrNotExist;
extern const Error ErrExist;

// The error text of errno in the form "op path: reason"; ENOENT and EEXIST
// carry the identities of ErrNotExist and ErrExist.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace util
