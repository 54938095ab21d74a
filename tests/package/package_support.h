// Small helpers of the package tests: finding programs and reading files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "util/files.h"

namespace package_support {

// A program's path, found on PATH as a shell finds it, and then in the sbin
// folders (ldconfig), which a user's PATH may lack.
inline std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not on PATH";
  return name;
}

// The file's text; a failure to read it fails the test and gives "".
inline std::string Read(const std::string& path) {
  auto text = util::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace package_support
