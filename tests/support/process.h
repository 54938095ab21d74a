// Runs a program to completion with chosen arguments, environment and input,
// and collects its exit status and both output streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// env changes apply on top of this process's environment: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
                         const std::string& input = {});

// Runs build/ulvane with the given arguments.
ProcessResult RunUlvane(const std::vector<std::string>& args, const EnvChanges& env = {},
                        const std::string& input = {});

// A number field of /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB,
// "Threads"); -1 when the process or the field is not there.
long ProcessStatusField(int pid, const std::string& field);

// Paths of the built programs and the shared vectors.
std::string UlvaneBinary();
std::string PqtoolBinary();
std::string VectorsDir();

}  // namespace testing_support
