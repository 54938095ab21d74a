// The manual page, the bash completion and the server's settings file agree
// with the program: every command and flag that `ulvane help` and each
// command's `-h` listing name is documented and completed, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "package/package_support.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {

using package_support::Lines;
using package_support::Read;
using package_support::Which;

using testing_support::RunProcess;
using testing_support::RunUlvane;
using Flags = std::set<std::string>;

const std::string kPackaging = ULVANE_PACKAGING_DIR;

// Every match of the first group of pattern in text, in order.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The usage text of `ulvane help`.
std::string Usage() {
  auto help = RunUlvane({"help"}, {{"LC_ALL", "C"}});
  EXPECT_EQ(help.status, 0) << help.err;
  return help.out;
}

// The command words of the usage text's lines "  ulvane <command> ...".
std::vector<std::string> UsageCommands() {
  std::vector<std::string> commands;
  for (const std::string& c : Matches(Usage(), R"((?:^|\n)  ulvane ([a-z]+))")) {
    if (std::find(commands.begin(), commands.end(), c) == commands.end()) commands.push_back(c);
  }
  return commands;
}

// The flags of a command as its `-h` listing gives them, without the dash.
Flags HelpFlags(const std::string& command) {
  auto listing = RunUlvane({command, "-h"}, {{"LC_ALL", "C"}});
  EXPECT_EQ(listing.status, 0) << command << ": " << listing.err;
  EXPECT_THAT(listing.err, testing::StartsWith("Usage of " + command + ":\n"));
  auto names = Matches(listing.err, R"(\n  -([a-z][a-z-]*))");
  return Flags(names.begin(), names.end());
}

// The commands whose flags the program lists with -h (version and help have
// none).
std::vector<std::string> CommandsWithFlags() {
  std::vector<std::string> out;
  for (const std::string& c : UsageCommands()) {
    if (c != "version" && c != "help") out.push_back(c);
  }
  return out;
}

// A roff line as read: font changes and the zero-width escapes dropped, "\-"
// a minus sign, "\e" a backslash, the quotes of a macro argument dropped.
std::string Plain(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    char c = roff[i];
    if (c == '"') continue;
    if (c != '\\' || i + 1 == roff.size()) {
      out += c;
      continue;
    }
    char e = roff[++i];
    if (e == 'f') {
      ++i;  // the font's one-letter name
    } else if (e == 'e') {
      out += '\\';
    } else if (e != '%' && e != '&') {
      out += e;
    }
  }
  return out;
}

// What the manual page documents: each command's section, the flags tagged
// (.TP) in the section or in a "Flags of a, b and c" section that names it,
// and the text of each top-level section.
struct ManPage {
  std::map<std::string, Flags> flags;
  std::map<std::string, std::string> sections;
  std::string roff;
};

ManPage ParseManPage(const std::string& roff) {
  ManPage page;
  page.roff = roff;
  std::string section;
  std::vector<std::string> commands;
  bool tag_next = false;
  for (const std::string& line : Lines(roff)) {
    if (line.starts_with(".SH ")) {
      section = Plain(line.substr(4));
      commands.clear();
      continue;
    }
    page.sections[section] += Plain(line) + "\n";
    if (line.starts_with(".SS ")) {
      std::string heading = Plain(line.substr(4));
      commands.clear();
      if (heading.starts_with("ulvane ")) {
        std::string word = heading.substr(7, heading.find_first_of(" |[", 7) - 7);
        commands.push_back(word);
        page.flags[word];
      } else if (heading.starts_with("Flags of ")) {
        commands = Matches(heading, R"(([a-z]+)(?:,| and|$))");
      }
      continue;
    }
    if (line.starts_with(".TP")) {
      tag_next = true;
      continue;
    }
    if (tag_next && section.find("COMMANDS") != std::string::npos) {
      auto flag = Matches(Plain(line), R"(^\.BI? --([a-z][a-z-]*))");
      for (const std::string& c : commands) {
        if (!flag.empty()) page.flags[c].insert(flag[0]);
      }
    }
    tag_next = false;
  }
  return page;
}

ManPage TheManPage() { return ParseManPage(Read(ULVANE_MAN_PAGE)); }

TEST(ManPage, HasASectionForEveryCommandOfTheUsage) {
  ManPage page = TheManPage();
  std::vector<std::string> commands = UsageCommands();
  ASSERT_THAT(commands,
              testing::IsSupersetOf({"join", "serve", "user", "backup", "import", "version"}));
  for (const std::string& c : commands) EXPECT_TRUE(page.flags.contains(c)) << c;
}

TEST(ManPage, DocumentsExactlyTheFlagsOfEachCommand) {
  ManPage page = TheManPage();
  for (const std::string& command : CommandsWithFlags()) {
    EXPECT_EQ(page.flags[command], HelpFlags(command)) << "ulvane " << command;
  }
  EXPECT_EQ(page.flags["version"], Flags{});
  EXPECT_EQ(page.flags["help"], Flags{});
}

TEST(ManPage, NamesEveryFlagOfTheUsage) {
  std::string text = Plain(TheManPage().roff);
  for (const std::string& flag : Matches(Usage(), R"((--[a-z][a-z-]*))")) {
    EXPECT_THAT(text, testing::HasSubstr(flag));
  }
}

// serve, user, backup and import read each flag from ULVANE_<NAME> as well.
std::string Variable(const std::string& flag) {
  std::string v = "ULVANE_";
  for (char c : flag) v += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return v;
}

TEST(ManPage, NamesTheVariableOfEveryServerFlag) {
  ManPage page = TheManPage();
  const std::string& environment = page.sections["ENVIRONMENT"];
  for (const std::string command : {"serve", "user", "backup", "import"}) {
    for (const std::string& flag : HelpFlags(command)) {
      std::string line = "\n.B ";
      line += Variable(flag);
      line += "\n";
      EXPECT_THAT(environment, testing::HasSubstr(line)) << command;
    }
  }
}

TEST(ManPage, NamesThisVersionAndRendersWithoutWarnings) {
  auto version = RunUlvane({"version"});
  ASSERT_EQ(version.status, 0);
  std::string roff = Read(ULVANE_MAN_PAGE);
  EXPECT_THAT(roff, testing::HasSubstr(version.out.substr(0, version.out.size() - 1)));
  EXPECT_FALSE(std::regex_search(roff, std::regex("@[A-Z_]+@"))) << "a placeholder is left";

  auto groff = RunProcess({Which("groff"), "-man", "-Tutf8", "-ww", "-z", ULVANE_MAN_PAGE});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
}

// Every flag of serve has its variable in the service's settings file,
// set or shown commented out with an example.
TEST(SettingsFile, ShowsEveryServeFlag) {
  std::string settings = Read(kPackaging + "/ulvane.default");
  for (const std::string& flag : HelpFlags("serve")) {
    EXPECT_THAT(settings, testing::ContainsRegex("\n#?" + Variable(flag) + "=")) << flag;
  }
}

// What the completion function offers for the words typed, the last one
// being completed, in a shell whose working folder is dir.
std::set<std::string> Complete(const std::vector<std::string>& words,
                               const std::string& dir = "/") {
  std::vector<std::string> argv{Which("bash"),
                                "--norc",
                                "--noprofile",
                                "-c",
                                R"(source "$1" || exit 3; cd "$2" || exit 4; shift 2
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_ulvane 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}")",
                                "complete",
                                kPackaging + "/ulvane.bash-completion",
                                dir};
  argv.insert(argv.end(), words.begin(), words.end());
  auto run = RunProcess(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::set<std::string> out;
  for (const std::string& line : Lines(run.out)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

TEST(Completion, OffersTheCommandsOfTheUsage) {
  std::vector<std::string> commands = UsageCommands();
  EXPECT_EQ(Complete({"ulvane", ""}), std::set<std::string>(commands.begin(), commands.end()));
  EXPECT_EQ(Complete({"ulvane", "se"}), std::set<std::string>{"serve"});
}

TEST(Completion, OffersExactlyTheFlagsOfEachCommand) {
  for (const std::string& command : CommandsWithFlags()) {
    std::set<std::string> want;
    for (const std::string& flag : HelpFlags(command)) want.insert("--" + flag);
    EXPECT_EQ(Complete({"ulvane", command, "--"}), want) << command;
  }
  EXPECT_EQ(Complete({"ulvane", "serve", "--box-l"}),
            (std::set<std::string>{"--box-letters", "--box-limit"}));
}

TEST(Completion, OffersFilesActionsAndNothingForFreeText) {
  testing_support::TempDir dir;
  ASSERT_TRUE(util::WriteNewFile(dir.Join("anna.pub"), "x"));
  ASSERT_TRUE(util::MakePrivateDir(dir.Join("state")));
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {{"ulvane", "user", ""}, {"add", "list", "del"}},
      {{"ulvane", "user", "--db", "x.db", "l"}, {"list"}},
      {{"ulvane", "user", "add", "an"}, {"anna.pub"}},
      {{"ulvane", "user", "list", ""}, {}},
      {{"ulvane", "backup", "--db", "=", "an"}, {"anna.pub"}},
      {{"ulvane", "backup", "-db", "an"}, {"anna.pub"}},
      {{"ulvane", "import", "an"}, {"anna.pub"}},
      {{"ulvane", "import", "--db", "x", "an"}, {"anna.pub"}},
      {{"ulvane", "serve", "--cert", "an"}, {"anna.pub"}},
      {{"ulvane", "serve", "--certs", ""}, {"state"}},
      {{"ulvane", "serve", "--name", ""}, {}},
      {{"ulvane", "join", "--key", "an"}, {"anna.pub"}},
      {{"ulvane", "join", "--print", "--s"}, {"--server"}},
      {{"ulvane", "version", ""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Complete(c.words, dir.path()), c.want) << testing::PrintToString(c.words);
  }
}

TEST(Completion, PassesShellcheck) {
  auto check =
      RunProcess({Which("shellcheck"), "--shell=bash", kPackaging + "/ulvane.bash-completion"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
