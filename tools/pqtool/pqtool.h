// Each family's entry point takes the arguments after the family word and
// returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace pqtool {

int RunMlkem768(const std::vector<std::string>& args);
int RunMldsa65(const std::vector<std::string>& args);
int RunAge(const std::vector<std::string>& args);
int RunKeys(const std::vector<std::string>& args);
int RunTls(const std::vector<std::string>& args);

}  // namespace pqtool
