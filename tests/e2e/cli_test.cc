// The command line as a user meets it: the real ulvane binary, its output
// streams and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using testing_support::EnvChanges;
using testing_support::ProcessResult;
using testing_support::RunUlvane;

// The exact opening of the English help text. Help tests match it as a prefix, so its punctuation
// and the blank line between the title and the first section both count.
const std::string kTitleEN = "ulvane — secure mail for AI assistants\n\nOn a person's computer:\n";
// The Russian form of the same opening, expected whenever the Languages cases pick Russian.
const std::string kTitleRU =
    "ulvane — защищённая почта для ИИ-помощников\n\nНа компьютере человека:\n";
// The shared tail of every size error. Cases build a full message as "size \"X\"" + kNumber; for
// "0" that gives size "0": a number of bytes or 100MB, 512KB is needed.
const std::string kNumber = ": a number of bytes or 100MB, 512KB is needed";

// Runs build/ulvane: English unless a case says otherwise, no ULVANE_ variables from outside, and
// no home folder with a real key in it.
ProcessResult Ulvane(const std::vector<std::string>& args, EnvChanges env = {}) {
  // Each locale and ULVANE_ variable is cleared and HOME points to a missing folder, so results do
  // not depend on the shell that runs the tests.
  EnvChanges all = {{"LC_ALL", std::nullopt},
                    {"LC_MESSAGES", std::nullopt},
                    {"LANG", std::nullopt},
                    {"ULVANE_BOX_LIMIT", std::nullopt},
                    {"ULVANE_BOX_LETTERS", std::nullopt},
                    {"ULVANE_TTL", std::nullopt},
                    {"ULVANE_DB", std::nullopt},
                    {"ULVANE_PRINT", std::nullopt},
                    {"HOME", "/nonexistent/ulvane-test-home"}};
  // Caller entries replace the defaults by name. For example, {"LANG", "ru_RU.UTF-8"} takes the
  // place of the cleared LANG, while HOME stays fake.
  for (auto& [name, value] : env) all[name] = value;
  return RunUlvane(args, all);
}

// Returns the last line without its newline. One trailing newline is dropped first, so "a\nb\n"
// yields "b". With no newline at all, rfind gives npos, npos + 1 wraps to 0, and the whole text
// comes back.
std::string LastLine(const std::string& text) {
  std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return body.substr(body.rfind('\n') + 1);
}

// Counts newline characters, so a final line without one is not counted: "x\ny\n" gives 2, "x\ny"
// gives 1.
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The three version spellings and the four help spellings must each write only to stdout and exit
// with status 0.
TEST(Cli, VersionAndHelp) {
  for (std::string word : {"version", "-version", "--version"}) {
    ProcessResult r = Ulvane({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "ulvane 0.3.0\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  for (std::string word : {"help", "-help", "--help", "-h"}) {
    ProcessResult r = Ulvane({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_TRUE(r.out.starts_with(kTitleEN)) << word;
    EXPECT_TRUE(r.out.ends_with("  ulvane help                        this text\n")) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // One help run serves two checks: the line searches below and the comparison with the
  // no-argument run.
  ProcessResult help = Ulvane({"help"});
  for (std::string line :
       {"  ulvane version, ulvane --version   show the version\n",
        "  ulvane user add <key.pub|-> --name example.org [--db ulvane.db]\n",
        "  ulvane user list [--db ulvane.db]\n", "  ulvane user del <address> [--db ulvane.db]\n",
        "  ulvane backup /path/to/copy.db [--db ulvane.db]\n",
        "  ulvane import /path/to/ulvane.db --db postgres://…\n",
        "\nAny flag of serve, user, backup and import can be set by the ULVANE_<NAME> "
        "variable, e.g. ULVANE_BOX_LIMIT.\n\n"}) {
    // Each line is searched anywhere in the output, so only its presence is checked, not its
    // position.
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }

  // With no command, the same help text goes to stderr instead, with usage status 2.
  ProcessResult none = Ulvane({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, help.out);
}

// Commands match exactly and by case, so "Help", "serve2", "ui " and the empty string are all
// unknown. The trailing "-h" shows that the unknown command is reported before any flag is read.
TEST(Cli, UnknownCommands) {
  for (std::string word : {"Help", "HELP", "Serve", "-v", "--h", "", "serve2", "ui "}) {
    ProcessResult r = Ulvane({word, "-h"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "Unknown command: " + word + "\nHelp: ulvane help\n") << word;
  }
}

// The flags of each command in the order the listing must show them. Entries without a type, such
// as print and confirm, are boolean flags.
TEST(Cli, EveryCommandListsItsFlags) {
  struct Case {
    std::string command;
    std::vector<std::string> flags;
  } cases[] = {
      {"serve",
       {"acme-ca string", "acme-directory string", "admins string", "box-letters int",
        "box-limit value", "cert string", "certs string", "db string", "db-connections int",
        "domain string",
        "key string", "letter-limit value", "listen string", "name string", "request-limit value",
        "ttl duration"}},
      {"user", {"db string", "db-connections int", "name string"}},
      {"backup", {"db string", "db-connections int"}},
      {"import", {"db string"}},
      {"join", {"ca string", "key string", "print", "server string"}},
      {"trust", {"ca string", "key string", "server string"}},
      {"verify", {"ca string", "confirm", "key string", "server string"}},
      {"admin", {"ca string", "key string", "print", "server string"}},
      {"ui", {"ca string", "key string", "print", "server string"}},
      {"mcp", {"ca string", "key string", "server string"}},
  };
  for (const auto& c : cases) {
    for (std::string help : {"-h", "--help"}) {
      SCOPED_TRACE(c.command + " " + help);
      ProcessResult r = Ulvane({c.command, help});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      // Asking for a command's flags is not an error, so no "ulvane:" line may appear in the
      // listing.
      EXPECT_EQ(r.err.find("ulvane:"), std::string::npos) << r.err;
      // The flags in lexical order, each with its help text on the next line.
      std::string expected = "Usage of " + c.command + ":\n";
      // The search position carries forward, so each flag must appear after the one before it. A
      // flag listed out of order makes find return npos.
      size_t at = 0;
      ASSERT_TRUE(r.err.starts_with(expected)) << r.err;
      for (const std::string& flag : c.flags) {
        at = r.err.find("\n  -" + flag + "\n    \t", at);
        ASSERT_NE(at, std::string::npos) << flag << " in\n" << r.err;
      }
      // One "Usage of" line plus two per flag. Backup, with two flags, must print exactly 5 lines,
      // so an extra flag or a multi-line help text fails here.
      EXPECT_EQ(CountLines(r.err), 1 + 2 * static_cast<int>(c.flags.size()));
    }
  }
  // Spot checks of defaults. For box-limit, the help text's own "(default 100MB)" and the parser's
  // byte value 104857600 must both appear.
  ProcessResult serve = Ulvane({"serve", "-h"});
  for (std::string part :
       {"database: a file, or a PostgreSQL URL postgres://… (password in ~/.pgpass, not in the "
        "URL) (default \"ulvane.db\")",
        "largest number of PostgreSQL connections this process opens (default 8)",
        "(default \":443\")", "(default 720h0m0s)",
        "mailbox size limit (default 100MB) (default 104857600)", "(default 10000)",
        "(default 2097152)", "(default 4194304)"}) {
    EXPECT_NE(serve.err.find(part), std::string::npos) << part;
  }
}

// The cases encode precedence: LC_ALL over LC_MESSAGES over LANG, with an empty LC_ALL counting as
// unset. Values such as "RU", "rus" and "Ru" choose Russian, while "C", "en_US" and "uk_UA.UTF-8"
// stay English.
TEST(Cli, Languages) {
  const std::string kEN = "Unknown command: Help\nHelp: ulvane help\n";
  const std::string kRU = "Неизвестная команда: Help\nСправка: ulvane help\n";
  struct Case {
    EnvChanges env;
    bool russian;
  } cases[] = {
      {{}, false},
      {{{"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "C"}}, false},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", ""}}, true},
      {{{"LANG", "ru_RU"}, {"LC_MESSAGES", "en_US"}}, false},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "Ru"}}, true},
      {{{"LANG", "RU"}}, true},
      {{{"LANG", "rus"}}, true},
      {{{"LANG", "uk_UA.UTF-8"}}, false},
  };
  // Each case is checked twice: the unknown-command message on stderr and the help title on
  // stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    ProcessResult unknown = Ulvane({"Help"}, c.env);
    EXPECT_EQ(unknown.err, c.russian ? kRU : kEN);
    ProcessResult help = Ulvane({"help"}, c.env);
    EXPECT_TRUE(help.out.starts_with(c.russian ? kTitleRU : kTitleEN)) << help.out;
  }
  EnvChanges ru = {{"LANG", "ru_RU.UTF-8"}};
  ProcessResult help = Ulvane({"help"}, ru);
  EXPECT_NE(help.out.find("\nНа сервере:\n"), std::string::npos);
  EXPECT_NE(help.out.find("\nЛюбой флаг serve, user, backup и import можно задать переменной "
                          "ULVANE_<ИМЯ>, например ULVANE_BOX_LIMIT.\n"),
            std::string::npos);
  // Flag help text is translated, but the parser's "(default …)" suffix stays in English.
  EXPECT_NE(Ulvane({"serve", "-h"}, ru)
                .err.find("\n    \tбаза: файл или адрес PostgreSQL postgres://… (пароль — в "
                          "~/.pgpass, не в адресе) (default \"ulvane.db\")\n"),
            std::string::npos);
  // The parser's frame "invalid value … for flag" stays English and only the size message inside
  // it is translated. LastLine picks the final "ulvane:" line after the listing.
  EXPECT_EQ(LastLine(Ulvane({"serve", "--box-limit", "0"}, ru).err),
            "ulvane: invalid value \"0\" for flag -box-limit: размер \"0\": нужно число байт или "
            "100MB, 512KB");
}

// A run whose flags were all accepted: the command then fails for a reason of
// its own, in one "ulvane:" line that is not about flags.
void ExpectFlagsAccepted(const ProcessResult& r) {
  // Status 1 with exactly one stderr line that starts "ulvane: ". None of the listed words may
  // appear, so any flag, size, duration or environment error fails this check.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountLines(r.err), 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("ulvane: ")) << r.err;
  for (std::string about : {"flag", "ULVANE_", "size", "размер", "duration"}) {
    EXPECT_EQ(r.err.find(about), std::string::npos) << r.err;
  }
}

// A run that the flag parser refused: its message and the listing, then the
// same message as the "ulvane:" line.
void ExpectFlagError(const ProcessResult& r, const std::string& command,
                     const std::string& message) {
  // A refused flag gives: the bare message, the command's usage listing, and finally the same
  // message prefixed with "ulvane: ".
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(message + "\nUsage of " + command + ":\n")) << r.err;
  EXPECT_EQ(LastLine(r.err), "ulvane: " + message);
}

TEST(Cli, Sizes) {
  // Accepted forms: a lowercase unit, spaces around and inside the value, a bare byte count, the
  // int64 maximum 9223372036854775807 and 2GB. Each is tried both as a separate argument and after
  // "=".
  for (std::string good : {"512kb", " 100 MB ", "7", "9223372036854775807", "2GB"}) {
    SCOPED_TRACE(good);
    ExpectFlagsAccepted(Ulvane({"serve", "--box-limit", good}));
    ExpectFlagsAccepted(Ulvane({"serve", "--letter-limit=" + good}));
  }
  struct Case {
    std::string text, error;
  } bad[] = {
      {"0", "size \"0\"" + kNumber},         {"-5", "size \"-5\"" + kNumber},
      {"1.5MB", "size \"1.5MB\"" + kNumber}, {"5 B", "size \"5 B\"" + kNumber},
      {"", "size \"\"" + kNumber},           {"9000000000GB", "size \"9000000000GB\" is too large"},
  };
  // Zero, negative, fractional, a "B" unit and empty values all get the kNumber message.
  // 9000000000GB overflows and gets its own "is too large" message instead.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    ExpectFlagError(Ulvane({"serve", "--request-limit", c.text}), "serve",
                    "invalid value \"" + c.text + "\" for flag -request-limit: " + c.error);
  }
}

// Environment values are checked before the command line. A bad ULVANE_BOX_LIMIT fails even when
// --box-limit is given, and before --bogus is noticed. With several bad variables, only the
// ULVANE_BOX_LETTERS error is reported. An empty ULVANE_DB is accepted.
TEST(Cli, EnvironmentLayer) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"serve", "--box-limit", "5MB"},
       {{"ULVANE_BOX_LIMIT", "abc"}},
       "ULVANE_BOX_LIMIT: size \"abc\"" + kNumber},
      {{"serve", "--bogus"},
       {{"ULVANE_BOX_LIMIT", "abc"}},
       "ULVANE_BOX_LIMIT: size \"abc\"" + kNumber},
      {{"serve"},
       {{"ULVANE_BOX_LIMIT", "abc"}, {"ULVANE_BOX_LETTERS", "many"}, {"ULVANE_TTL", "x"}},
       "ULVANE_BOX_LETTERS: parse error"},
      {{"serve"}, {{"ULVANE_BOX_LIMIT", ""}}, "ULVANE_BOX_LIMIT: size \"\"" + kNumber},
      {{"serve"}, {{"ULVANE_TTL", ""}}, "ULVANE_TTL: time: invalid duration \"\""},
      {{"serve", "--ttl", "1h"},
       {{"ULVANE_TTL", "30"}},
       "ULVANE_TTL: time: missing unit in duration \"30\""},
      {{"backup", "x.db"}, {{"ULVANE_DB", ""}}, ""},
      {{"serve"}, {{"ULVANE_DB", ""}, {"ULVANE_TTL", "1h30m"}, {"ULVANE_BOX_LIMIT", "1gb"}}, ""},
      {{"user", "list"}, {{"ULVANE_DB", "other.db"}}, ""},
      // The commands on a person's computer read no environment for their flags.
      {{"ui"}, {{"ULVANE_PRINT", "maybe"}}, ""},
      {{"admin"}, {{"ULVANE_PRINT", "maybe"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
    // Each run either ends in a one-line environment error or must fail later for a reason of its
    // own.
    ProcessResult r = Ulvane(c.args, c.env);
    if (c.error.empty()) {
      ExpectFlagsAccepted(r);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "ulvane: " + c.error + "\n");  // no listing: the parser never ran
    }
  }
}

// Server commands read flags anywhere among their positional arguments until "--", after which
// "--bogus" is positional. A second "--", as in the fourth case, is read as a flag again, so
// "--bogus2" is refused. Errors for "---db" and a "--db" with no value come from the same parser.
TEST(Cli, FlagsAmongPositionalArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"serve", "a", "--box-limit=abc", "b"},
       "invalid value \"abc\" for flag -box-limit: size \"abc\"" + kNumber},
      {{"serve", "--db", "x.db", "a", "b", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"serve", "a", "--", "--bogus"}, ""},
      {{"serve", "--", "--bogus", "b", "--bogus2"}, "flag provided but not defined: -bogus2"},
      {{"serve", "-", "--db"}, "flag needs an argument: -db"},
      {{"serve", "a", "---db", "x"}, "bad flag syntax: ---db"},
      {{"user", "add", "key.pub", "--name", "example.org", "--db=x.db"}, ""},
      {{"user", "--name", "example.org", "add", "key.pub", "-x"},
       "flag provided but not defined: -x"},
      {{"backup", "copy.db", "--ttl", "1h"}, "flag provided but not defined: -ttl"},
      // Client commands stop at the first positional argument, except for
      // an address that comes first.
      // (anna@localhost has no domain, so join stops before it makes a key)
      {{"join", "anna@localhost", "--print", "--key", "/nonexistent/k"}, ""},
      {{"join", "anna@example.org", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"mcp", "x", "--bogus"}, ""},
      {{"verify", "--confirm=maybe", "anna@example.org"},
       "invalid boolean value \"maybe\" for -confirm: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = Ulvane(c.args);
    // An empty error means every flag was taken, so the command must fail for a reason of its own.
    if (c.error.empty()) {
      ExpectFlagsAccepted(r);
    } else {
      // The command name is the first argument; it names the "Usage of" line that must follow the
      // message.
      ExpectFlagError(r, c.args[0], c.error);
    }
  }
}

}  // namespace
