/*
 * Tests FlagSet, which binds string, boolean, integer, duration and custom flags to variables and
 * parses them in single- or double-dash style. It also tests ParseFlags, which sets flags from
 * ULVANE_ environment variables before parsing a command line where flags and positional arguments
 * mix. Each case builds a fresh set that writes into a string, then checks the values set, the
 * arguments used or returned, the error message and the printed text.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cmd/size.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;

// One flag of every kind, writing its messages into a string.
struct Flags {
  std::string s;
  bool b;
  int64_t n;
  std::chrono::nanoseconds d;
  Size z;
  std::ostringstream out;
  FlagSet fs{"test"};

  // Each registration gives the set a pointer to a member for Parse to write through. The default
  // "def" tells an untouched string from one set to empty.
  Flags() {
    fs.String(&s, "s", "def", "a string");
    fs.Bool(&b, "b", false, "a boolean");
    fs.Int(&n, "n", 0, "an integer");
    fs.Duration(&d, "d", 0ns, "a duration");
    fs.Var(&z, "z", "a size");
    fs.SetOutput(out);
  }
};

// Sets environment variables for one test and removes them afterwards.
class Env {
 public:
  // Any existing value is overwritten, and the destructor unsets each name rather than restoring
  // it.
  explicit Env(std::initializer_list<std::pair<std::string, std::string>> vars) : vars_(vars) {
    for (const auto& [name, value] : vars_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Copying is deleted so each variable is unset exactly once.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    for (const auto& [name, value] : vars_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(FlagSet, ParsesLikeGo) {
  struct Case {
    std::vector<std::string> args;
    // This counts the arguments consumed, including a "--" terminator, and parsing stops before
    // the first positional, "-" or empty argument. The defaults match those in Flags, so a case
    // lists only what it changes.
    size_t used;
    std::string s = "def";
    bool b = false;
    int64_t n = 0;
    std::chrono::nanoseconds d = 0ns;
  } cases[] = {
      {{"-s", "v"}, 2, "v"},
      {{"--s", "v"}, 2, "v"},
      {{"-s=v"}, 1, "v"},
      {{"--s=a=b"}, 1, "a=b"},
      {{"-s="}, 1, ""},
      {{"-s", "-b"}, 2, "-b"},  // a valued flag takes the next argument, whatever it is
      {{"-b"}, 1, "def", true},
      {{"--b=true"}, 1, "def", true},
      {{"-b=false"}, 1, "def", false},
      {{"-b", "false"}, 1, "def", true},  // a boolean never takes the next argument
      {{"-n", "42"}, 2, "def", false, 42},
      {{"-n=-0x1f"}, 1, "def", false, -31},
      {{"-n", "0o17"}, 2, "def", false, 15},
      {{"-n", "017"}, 2, "def", false, 15},
      {{"-n", "-9223372036854775808"}, 2, "def", false, INT64_MIN},
      {{"-d", "1h30m"}, 2, "def", false, 0, 90min},
      {{"pos", "-s", "v"}, 0},
      {{"-", "-s", "v"}, 0},
      {{"", "-s", "v"}, 0},
      {{"--", "-s", "v"}, 1},
      {{"-s", "v", "--", "-b"}, 3, "v"},
      {{"-b", "pos", "-s", "v"}, 1, "def", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    auto used = f.fs.Parse(c.args);
    ASSERT_TRUE(used) << used.error().Message();
    EXPECT_EQ(*used, c.used);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.out.str(), "");
  }
}

// Each failure returns the message and prints it before the listing. A flag is named with one dash
// whatever was typed, as "--x=1" shows. Three dashes or an empty name are bad syntax, and a tab in
// a value is shown as \t.
TEST(FlagSet, FailuresPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "-s"}, "flag needs an argument: -s"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=s"}, "bad flag syntax: -=s"},
      {{"--=s"}, "bad flag syntax: --=s"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1e3"}, "invalid value \"1e3\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: time: missing unit in duration \"5\""},
      {{"-z", "1.5MB"},
       "invalid value \"1.5MB\" for flag -z: size \"1.5MB\": a number of bytes or 100MB, 512KB "
       "is needed"},
      {{"-s", "v", "-z", "x\ty"},
       "invalid value \"x\\ty\" for flag -z: size \"x\\ty\": a number of bytes or 100MB, 512KB "
       "is needed"},
  };
  // Setting LC_ALL to C makes the messages come out in the wording the table holds.
  Env lang({{"LC_ALL", "C"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    auto used = f.fs.Parse(c.args);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().Message(), c.message);
    EXPECT_FALSE(Is(used.error(), ErrHelp));
    EXPECT_TRUE(f.out.str().starts_with(c.message + "\nUsage of test:\n")) << f.out.str();
  }
}

TEST(FlagSet, HelpPrintsOnlyTheListing) {
  // Help stops parsing, so the -x after it is never reported and no message line comes before the
  // listing.
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    Flags f;
    auto used = f.fs.Parse(std::vector<std::string>{"-s", "v", arg, "-x"});
    ASSERT_FALSE(used);
    EXPECT_TRUE(Is(used.error(), ErrHelp)) << arg;
    EXPECT_TRUE(f.out.str().starts_with("Usage of test:\n")) << f.out.str();
  }
  // A command's own flag named h wins over the help request.
  std::string h;
  FlagSet fs("own");
  fs.String(&h, "h", "", "");
  std::vector<std::string> args = {"-h", "x"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_EQ(h, "x");
}

// Flags are listed by name as "  -name type", with usage on lines starting with four spaces and a
// tab. A default is shown unless empty, zero or false, with strings quoted. Booleans have no type
// word, and a Var shows "value" and its value at registration, 100 << 20 = 104857600. The
// one-letter -v keeps its usage on its own line after a tab.
TEST(FlagSet, ListingLayout) {
  std::string name, empty, multi;
  bool v, print;
  int64_t count, zero;
  std::chrono::nanoseconds ttl;
  Size limit(100 << 20);
  std::ostringstream out;
  FlagSet fs("serve");
  fs.SetOutput(out);
  fs.String(&name, "name", "ulvane.db", "database file");
  fs.String(&empty, "empty", "", "no default shown");
  fs.String(&multi, "multi", "", "first line\nsecond line");
  fs.Bool(&v, "v", false, "one-letter boolean");
  fs.Bool(&print, "print", true, "on by default");
  fs.Int(&count, "count", 10000, "how many");
  fs.Int(&zero, "zero", 0, "zero is not shown");
  fs.Duration(&ttl, "ttl", std::chrono::hours(720), "lifetime");
  fs.Var(&limit, "box-limit", "mailbox size limit");
  fs.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of serve:\n"
            "  -box-limit value\n    \tmailbox size limit (default 104857600)\n"
            "  -count int\n    \thow many (default 10000)\n"
            "  -empty string\n    \tno default shown\n"
            "  -multi string\n    \tfirst line\n    \tsecond line\n"
            "  -name string\n    \tdatabase file (default \"ulvane.db\")\n"
            "  -print\n    \ton by default (default true)\n"
            "  -ttl duration\n    \tlifetime (default 720h0m0s)\n"
            "  -v\tone-letter boolean\n"
            "  -zero int\n    \tzero is not shown\n");
}

// The flags of a maintenance command, as ParseFlags sees them.
struct UserFlags {
  std::string name, db;
  int64_t box_letters;
  // This starts at 100 bytes, so a test can see whether ULVANE_BOX_LIMIT changed it.
  Size box_limit{100};
  std::ostringstream out;
  FlagSet fs{"user"};

  UserFlags() {
    fs.String(&name, "name", "", "server name");
    fs.String(&db, "db", "ulvane.db", "database file");
    fs.Int(&box_letters, "box-letters", 10000, "letters");
    fs.Var(&box_limit, "box-limit", "limit");
    fs.SetOutput(out);
  }
};

// Flags may come anywhere among positionals, a later setting wins, and a lone "-" is positional. A
// "--" makes only the next argument positional: "--name" is kept, "--db c.db" is still a flag, and
// a trailing "--" is dropped.
TEST(ParseFlags, FlagsAroundPositionalArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string name;
    std::string db = "ulvane.db";
  } cases[] = {
      {{"add", "key.pub", "--name", "example.org"}, {"add", "key.pub"}, "example.org"},
      {{"--name", "example.org", "add", "key.pub"}, {"add", "key.pub"}, "example.org"},
      {{"add", "--name=example.org", "key.pub"}, {"add", "key.pub"}, "example.org"},
      {{"-db", "a.db", "del", "-name", "x", "anna@x", "--db=b.db"}, {"del", "anna@x"}, "x", "b.db"},
      {{"add", "-", "--name", "x"}, {"add", "-"}, "x"},
      {{"add", "--", "--name", "--db", "c.db"}, {"add", "--name"}, "", "c.db"},
      {{"--", "--"}, {"--"}, ""},
      {{"list", "--"}, {"list"}, ""},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    UserFlags f;
    auto positional = ParseFlags(f.fs, c.args);
    ASSERT_TRUE(positional) << positional.error().Message();
    EXPECT_EQ(*positional, c.positional);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.db, c.db);
  }
  UserFlags f;
  auto failed = ParseFlags(f.fs, {"add", "key.pub", "--nam", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "flag provided but not defined: -nam");
}

TEST(ParseFlags, EnvironmentComesFirst) {
  // Each flag reads ULVANE_ plus its name in capitals with underscores for dashes. Unset variables
  // leave the default, and "2kb" gives 2048 bytes.
  Env env({{"ULVANE_NAME", "env.example.org"}, {"ULVANE_DB", ""}, {"ULVANE_BOX_LIMIT", "2kb"}});
  UserFlags f;
  auto positional = ParseFlags(f.fs, {"list", "--name", "cli.example.org"});
  ASSERT_TRUE(positional) << positional.error().Message();
  EXPECT_EQ(f.name, "cli.example.org");  // the command line overrides the environment
  EXPECT_EQ(f.db, "");                   // set but empty is a value
  EXPECT_EQ(f.box_limit.Bytes(), 2048);
  EXPECT_EQ(f.box_letters, 10000);
}

TEST(ParseFlags, FirstBadVariableStopsEverything) {
  Env lang({{"LC_ALL", "C"}});
  {
    // box-letters sorts before box-limit, and both before name.
    Env env({{"ULVANE_BOX_LETTERS", "many"}, {"ULVANE_BOX_LIMIT", "abc"}, {"ULVANE_NAME", "x"}});
    UserFlags f;
    // The command line is never parsed, so --bogus goes unreported, and variables sorting after
    // the bad one are not applied.
    auto positional = ParseFlags(f.fs, {"--name", "y", "--bogus"});
    ASSERT_FALSE(positional);
    EXPECT_EQ(positional.error().Message(), "ULVANE_BOX_LETTERS: parse error");
    EXPECT_EQ(f.box_limit.Bytes(), 100);
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.out.str(), "");  // the parser never ran, so it printed nothing
  }
  Env env({{"ULVANE_BOX_LIMIT", "abc"}});
  UserFlags f;
  // The bad variable fails even though the command line sets the same flag, and its message is the
  // variable name plus the value's own error.
  auto positional = ParseFlags(f.fs, {"--box-limit", "5MB"});
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error().Message(),
            "ULVANE_BOX_LIMIT: size \"abc\": a number of bytes or 100MB, 512KB is needed");
}

}  // namespace
}  // namespace cmd
