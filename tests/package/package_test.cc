// The Debian package as an administrator gets it: unpacked into a folder of
// its own, its files, modes and control data are checked, and the packaged
// service is started the way its unit starts it (the unit's command line and
// the settings file's variables), without systemd, on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "net/client.h"
#include "support/mail.h"
#include "package/package_support.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tlspq/tlspq.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using package_support::Lines;
using package_support::Read;
using package_support::Which;

using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::TempDir;

// The path of the built package, set at build time.
const std::string kDeb = ULVANE_DEB;
// The state folder the packaged unit and settings name; PackagedService moves paths under it into
// a test folder.
const std::string kStateDir = "/var/lib/ulvane";

// Runs a command that must succeed; its standard output.
std::string Output(const std::vector<std::string>& argv) {
  // EXPECT rather than ASSERT: a failed command is recorded, but its output, possibly empty, is
  // still returned and the test goes on. The message reads argv[1], so callers pass at least two
  // words.
  ProcessResult r = RunProcess(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  return r.out;
}

// getline keeps empty parts between separators but not one after the last: "a,,b," gives "a", "",
// "b", and "" gives nothing.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The package's names in a Depends field, without versions, alternatives
// each on their own.
std::map<std::string, std::string> Dependencies(const std::string& field) {
  std::map<std::string, std::string> out;
  // A name, an optional ":arch" qualifier that is dropped, and an optional parenthesised version
  // kept as m[2]; regex_match needs the whole alternative, spaces included. " libc6 (>= 2.34)"
  // gives libc6 → "(>= 2.34)". When a name repeats, its last version wins.
  std::regex item(R"(\s*([a-z0-9][a-z0-9.+-]*)(?::[a-z0-9]+)?\s*(\([^)]*\))?\s*)");
  for (const std::string& group : Split(field, ',')) {
    for (const std::string& alternative : Split(group, '|')) {
      std::smatch m;
      if (std::regex_match(alternative, m, item)) {
        out[m[1].str()] = m[2].str();
      } else {
        ADD_FAILURE() << "Depends item " << util::Quote(alternative);
      }
    }
  }
  return out;
}

// The package that holds a shared library of this system, by its soname.
std::string PackageOfLibrary(const std::string& soname) {
  // ldconfig runs once per test process. A line such as "libz.so.1 (libc6,x86-64) =>
  // /lib/x86_64-linux-gnu/libz.so.1" has the soname first and the path last; four or more words
  // requires the "=>" form, and the first match is taken.
  static const std::string cache = Output({Which("ldconfig"), "-p"});
  std::string path;
  for (const std::string& line : Lines(cache)) {
    auto words = Words(line);
    if (!words.empty() && words[0] == soname && words.size() >= 4 && words.back()[0] == '/') {
      path = words.back();
      break;
    }
  }
  if (path.empty()) {
    ADD_FAILURE() << soname << " is not a library of this system";
    return {};
  }
  // With /lib merged into /usr/lib, a package lists one of the two names.
  std::vector<std::string> names{path};
  // /usr/lib/x is also tried as /lib/x, and /lib/x as /usr/lib/x, since dpkg records only one of
  // the two.
  if (path.starts_with("/usr/")) names.push_back(path.substr(4));
  if (path.starts_with("/lib")) names.push_back("/usr" + path);
  for (const std::string& name : names) {
    // dpkg-query -S prints "package: path" or "a, b: path"; cutting at the first ':' or ',' keeps
    // the first package and drops an arch qualifier, so "libssl3:amd64: /usr/lib/…" gives libssl3.
    // Diversion lines are skipped.
    ProcessResult r = RunProcess({Which("dpkg-query"), "-S", name});
    if (r.status != 0) continue;
    for (const std::string& line : Lines(r.out)) {
      if (line.starts_with("diversion ")) continue;
      return line.substr(0, line.find_first_of(":,"));
    }
  }
  ADD_FAILURE() << "no package holds " << path;
  return {};
}

// A systemd unit's [Service] settings: each key's values in order.
std::map<std::string, std::vector<std::string>> ServiceSection(const std::string& unit) {
  // The section is the whole trimmed header line, compared exactly with "[Service]". A key that
  // repeats collects its values in order, and an empty value is kept as "".
  std::map<std::string, std::vector<std::string>> out;
  std::string section;
  for (std::string line : Lines(unit)) {
    line = std::string(util::TrimSpace(line));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    out[std::string(util::TrimSpace(line.substr(0, eq)))].push_back(
        std::string(util::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

// The variables of an environment file as systemd reads it: KEY=VALUE lines,
// "#" and ";" comments, a value in double or single quotes without them.
std::map<std::string, std::string> EnvironmentFile(const std::string& text) {
  // A later assignment of a key overwrites an earlier one. Quotes are removed only when the same
  // quote opens and closes the value. A line without '=' fails the test and is skipped.
  std::map<std::string, std::string> out;
  for (std::string line : Lines(text)) {
    line = std::string(util::TrimSpace(line));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "settings line without =: " << line;
      continue;
    }
    std::string value(util::TrimSpace(line.substr(eq + 1)));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    out[std::string(util::TrimSpace(line.substr(0, eq)))] = value;
  }
  return out;
}

// The package is unpacked once per suite into a TempDir held on the heap, so it outlives each test
// and is removed in TearDownTestSuite; Root, Control and Installed are valid only in between.
class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // -x extracts the data tree into root; -e puts the control files (conffiles and the maintainer
    // scripts) into control.
    ASSERT_EQ(RunProcess({Which("dpkg-deb"), "-x", kDeb, Root()}).status, 0) << kDeb;
    ASSERT_EQ(RunProcess({Which("dpkg-deb"), "-e", kDeb, Control()}).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The unpacked files, and the control files.
  static std::string Root() { return dir_->Join("root"); }
  static std::string Control() { return dir_->Join("control"); }
  // Installed("/usr/bin/ulvane") gives "<root>/usr/bin/ulvane".
  static std::string Installed(const std::string& path) { return Root() + path; }
  // The field is read straight from the .deb, with its trailing newline trimmed.
  static std::string Field(const std::string& name) {
    std::string value = Output({Which("dpkg-deb"), "-f", kDeb, name});
    return std::string(util::TrimSpace(value));
  }

  static TempDir* dir_;
};

TempDir* PackageTest::dir_ = nullptr;

TEST_F(PackageTest, HoldsTheProgramItsDocumentsAndTheServiceOwnedByRoot) {
  std::map<std::string, std::string> files;
  // Each listing line must have six words: mode, owner/group, size, date, time and path.
  // Directories must be 755, and the files are collected by path so that any extra or missing file
  // fails the comparison below.
  for (const std::string& line : Lines(Output({Which("dpkg-deb"), "-c", kDeb}))) {
    auto words = Words(line);
    ASSERT_EQ(words.size(), 6u) << line;
    EXPECT_EQ(words[1], "root/root") << line;
    if (words[0][0] == 'd') {
      EXPECT_EQ(words[0], "drwxr-xr-x") << line;
    } else {
      files[words[5]] = words[0];
    }
  }
  std::map<std::string, std::string> want{
      {"./usr/bin/ulvane", "-rwxr-xr-x"},
      {"./usr/share/man/man1/ulvane.1.gz", "-rw-r--r--"},
      {"./usr/share/bash-completion/completions/ulvane", "-rw-r--r--"},
      {"./lib/systemd/system/ulvane.service", "-rw-r--r--"},
      {"./etc/default/ulvane", "-rw-r--r--"},
  };
  EXPECT_EQ(files, want);
  // Checks that the compressed manual page is intact.
  EXPECT_EQ(RunProcess({Which("gzip"), "-t", Installed("/usr/share/man/man1/ulvane.1.gz")}).status,
            0);
  // Installed programs carry no symbol table.
  EXPECT_THAT(Output({Which("file"), "-b", Installed("/usr/bin/ulvane")}),
              testing::AllOf(testing::HasSubstr("ELF"), testing::HasSubstr(", stripped")));
}

TEST_F(PackageTest, InstalledProgramRunsAndIsThePackagesVersion) {
  ProcessResult version = RunProcess({Installed("/usr/bin/ulvane"), "version"});
  ASSERT_EQ(version.status, 0) << version.err;
  // The version text must be "ulvane <Version>\n", and the file name must follow
  // name_version_architecture.deb.
  EXPECT_EQ(version.out, "ulvane " + Field("Version") + "\n");
  EXPECT_THAT(kDeb, testing::EndsWith("/ulvane_" + Field("Version") + "_" + Field("Architecture") +
                                      ".deb"));
  EXPECT_EQ(Field("Package"), "ulvane");
  EXPECT_EQ(Field("Architecture"),
            std::string(util::TrimSpace(Output({Which("dpkg"), "--print-architecture"}))));
  EXPECT_THAT(Field("Maintainer"), testing::ContainsRegex("<[^>]+@[^>]+>"));
  EXPECT_THAT(Field("Description"), testing::HasSubstr("mail"));
}

// Depends names the package of every library the program links, with the
// least version its symbols need, and nothing else but adduser, which the
// maintainer script uses.
TEST_F(PackageTest, DependsOnThePackagesOfTheLinkedLibraries) {
  auto depends = Dependencies(Field("Depends"));
  std::set<std::string> linked;
  for (const std::string& line :
       Lines(Output({Which("objdump"), "-p", Installed("/usr/bin/ulvane")}))) {
    auto words = Words(line);
    // objdump's NEEDED lines name sonames; each one is mapped to the package holding it.
    if (words.size() == 2 && words[0] == "NEEDED") linked.insert(PackageOfLibrary(words[1]));
  }
  ASSERT_THAT(linked, testing::IsSupersetOf({"libc6", "libssl3", "libsqlite3-0", "libcurl4"}));
  std::set<std::string> named;
  for (const auto& [name, version] : depends) named.insert(name);
  // With adduser added, the comparison demands exactly the linked packages plus adduser.
  linked.insert("adduser");
  EXPECT_EQ(named, linked);
  // The versions must be lower bounds.
  EXPECT_THAT(depends["libc6"], testing::StartsWith("(>= "));
  EXPECT_THAT(depends["libssl3"], testing::StartsWith("(>= "));
}

TEST_F(PackageTest, SettingsFileIsAConffileAndInstallNeverStartsTheServer) {
  // The conffiles list must hold only the settings file.
  EXPECT_EQ(Read(Control() + "/conffiles"), "/etc/default/ulvane\n");
  for (const std::string name : {"postinst", "prerm", "postrm"}) {
    std::string path = Control() + "/" + name;
    // Each script must exist, have permission bits exactly 0755 once the file type is masked off,
    // and pass shellcheck as POSIX sh.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    ProcessResult check = RunProcess({Which("shellcheck"), "--shell=sh", path});
    EXPECT_EQ(check.status, 0) << name << ":\n" << check.out << check.err;
    // Commands only, without the comments that tell the administrator what
    // to run.
    std::string commands;
    // Trimmed lines starting with '#' are dropped, the shebang among them. The regex catches
    // "enable" as a word and "start" after any character but '-', so "--no-start" passes while
    // "invoke start" does not.
    for (const std::string& line : Lines(Read(path))) {
      std::string_view code = util::TrimSpace(line);
      if (!code.starts_with("#")) commands += std::string(code) + "\n";
    }
    EXPECT_THAT(commands, testing::Not(testing::ContainsRegex(R"(\benable\b|[^-]\bstart\b)")))
        << name;
  }
  std::string postinst = Read(Control() + "/postinst");
  EXPECT_THAT(postinst, testing::HasSubstr("adduser --system"));
  EXPECT_THAT(postinst, testing::HasSubstr(kStateDir));
}

TEST_F(PackageTest, UnitIsHardenedAndRunsAsItsOwnUser) {
  std::string unit = Installed("/lib/systemd/system/ulvane.service");
  // With --threshold=49, systemd-analyze fails when the unit's exposure is above 49; --offline
  // reads the unit file without a running systemd.
  ProcessResult security =
      RunProcess({Which("systemd-analyze"), "security", "--offline=true", "--threshold=49", unit});
  EXPECT_EQ(security.status, 0) << security.out << security.err;
  EXPECT_EQ(security.err, "") << "the unit has settings systemd does not know";
  EXPECT_THAT(security.out, testing::HasSubstr("Overall exposure level for ulvane.service"));
  // Prints the summary from the last "→" line; if there is none, rfind gives npos, npos + 1 is 0,
  // and the whole output is printed.
  std::cout << security.out.substr(security.out.rfind("\n→") + 1);

  auto service = ServiceSection(Read(unit));
  using V = std::vector<std::string>;
  // Each key must appear exactly once with this value.
  EXPECT_EQ(service["User"], V{"ulvane"});
  EXPECT_EQ(service["StateDirectory"], V{"ulvane"});
  EXPECT_EQ(service["AmbientCapabilities"], V{"CAP_NET_BIND_SERVICE"});
  EXPECT_EQ(service["CapabilityBoundingSet"], V{"CAP_NET_BIND_SERVICE"});
  EXPECT_EQ(service["Restart"], V{"on-failure"});
}

// The service's command and environment, read from the unpacked unit and
// settings file, with the packaged paths moved into this test's folders: the
// program into the unpacked root, /var/lib/ulvane into state.
struct Service {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// place moves kStateDir and paths below it into state: "/var/lib/ulvane/ulvane.db" becomes state +
// "/ulvane.db", while "/var/lib/ulvanex" stays, because of the "/" check.
Service PackagedService(const std::string& root, const std::string& state) {
  Service s;
  auto service = ServiceSection(Read(root + "/lib/systemd/system/ulvane.service"));
  auto place = [&](std::string value) {
    if (value == kStateDir || value.starts_with(kStateDir + "/"))
      value = state + value.substr(kStateDir.size());
    return value;
  };
  EXPECT_EQ(service["ExecStart"].size(), 1u);
  // ExecStart is split on spaces and must be exactly the program and serve; the program is then
  // moved under root.
  s.argv = Words(service["ExecStart"].empty() ? "" : service["ExecStart"][0]);
  EXPECT_THAT(s.argv, testing::ElementsAre("/usr/bin/ulvane", "serve"));
  if (!s.argv.empty()) s.argv[0] = root + s.argv[0];
  for (const std::string& line : service["Environment"]) {
    for (const std::string& item : Words(line)) {
      size_t eq = item.find('=');
      s.env[item.substr(0, eq)] = place(item.substr(eq + 1));
    }
  }
  EXPECT_EQ(service["EnvironmentFile"], std::vector<std::string>{"/etc/default/ulvane"});
  for (const std::string& file : service["EnvironmentFile"]) {
    // A leading "-" marks an optional file and is stripped. The file's values are applied after
    // Environment=, so they overwrite any of the same name, which is systemd's order.
    std::string path = file.starts_with("-") ? file.substr(1) : file;
    for (const auto& [name, value] : EnvironmentFile(Read(root + path))) s.env[name] = place(value);
  }
  return s;
}

// "NAME=value" strings in name order, as Background takes them.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The shipped settings leave the name and domain unset. The loop polls for up to 200 × 50 ms, 10
// s; the server must exit with 1 and that one log line, and it must create no database.
TEST_F(PackageTest, ServiceAsShippedRefusesToRunUntilNamed) {
  TempDir state;
  Service s = PackagedService(Root(), state.path());
  ASSERT_FALSE(s.argv.empty());
  s.env["LC_ALL"] = "C";
  serve_test::Background serve(s.argv, state.Join("serve.log"), EnvList(s.env));
  for (int i = 0; i < 200 && !serve.Exited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(serve.Exited()) << "the unnamed server runs";
  EXPECT_EQ(serve.Wait(), 1);
  EXPECT_EQ(serve.Log(), "ulvane: --name and --domain are required\n");
  EXPECT_FALSE(std::filesystem::exists(state.Join("ulvane.db")));
}

TEST_F(PackageTest, ServiceServesMailWithTheSettingsFile) {
  ASSERT_TRUE(tlspq::Register());
  TempDir state, home, certs;
  testing_support::TestCert cert = serve_test::MakeCert(certs.path());
  Service s = PackagedService(Root(), state.path());
  ASSERT_FALSE(s.argv.empty());
  // Where the packaged database and certificate folder are.
  EXPECT_EQ(s.env["ULVANE_DB"], state.Join("ulvane.db"));
  EXPECT_EQ(s.env["ULVANE_CERTS"], state.Join("certs"));

  // The administrator's settings: the examples of the settings file, and
  // this test's name, certificate and port.
  std::string settings = Read(Installed("/etc/default/ulvane"));
  std::string examples;
  // Commented example lines "#ULVANE_X=value" are uncommented; the regex needs a non-empty value,
  // so "#ULVANE_X=" is not taken. The examples overwrite the packaged values, and the test's own
  // settings below overwrite both.
  for (const std::string& line : Lines(settings)) {
    if (std::regex_match(line, std::regex("#ULVANE_[A-Z_]+=.+"))) examples += line.substr(1) + "\n";
  }
  EXPECT_THAT(examples, testing::HasSubstr("ULVANE_BOX_LIMIT="));
  for (const auto& [name, value] : EnvironmentFile(examples)) s.env[name] = value;
  int port = serve_test::FreePort();
  s.env["ULVANE_NAME"] = "example.org";
  s.env["ULVANE_DOMAIN"] = "localhost";
  s.env["ULVANE_CERT"] = cert.cert;
  s.env["ULVANE_KEY"] = cert.key;
  s.env["ULVANE_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  s.env["LC_ALL"] = "C";
  serve_test::Background serve(s.argv, state.Join("serve.log"), EnvList(s.env));
  ASSERT_TRUE(serve.WaitReady(port)) << serve.Log();
  EXPECT_THAT(serve.Log(), testing::HasSubstr("ulvane: server example.org on localhost\n"));
  EXPECT_TRUE(std::filesystem::exists(state.Join("ulvane.db")));

  // The client accepts only TLS 1.3 with the X25519MLKEM768 group and trusts only the test
  // certificate's CA.
  net::HttpClient client({.timeout = std::chrono::seconds(30),
                          .min_tls = net::TlsVersion::k13,
                          .groups = "X25519MLKEM768",
                          .ca_file = cert.ca});
  std::string url = "https://localhost:" + std::to_string(port);
  auto discovery = client.Do({.url = url + "/.well-known/ulvane"});
  ASSERT_TRUE(discovery) << discovery.error().Message();
  EXPECT_EQ(discovery->status, 200);
  // The discovery answer gives the server URL without the port.
  EXPECT_EQ(discovery->body, R"({"name":"example.org","server":"https://localhost"})"
                             "\n");

  // A mailbox made by the installed program and added as the administrator
  // adds it, with the database path of the settings file.
  const std::string ulvane = Installed("/usr/bin/ulvane");
  std::string key = home.Join("key");
  // HOME points at a temporary folder. The output of join --print is fed to "user add -" as its
  // standard input.
  ProcessResult join = RunProcess({ulvane, "join", "anna@example.org", "--key", key, "--print"},
                                  {{"HOME", home.path()}});
  ASSERT_EQ(join.status, 0) << join.err;
  // The database is the settings file's ULVANE_DB, the one the running server opened, so the new
  // mailbox is seen without a restart.
  ProcessResult add =
      RunProcess({ulvane, "user", "add", "-", "--name", "example.org", "--db", s.env["ULVANE_DB"]},
                 {{"LC_ALL", "C"}}, join.out);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_THAT(add.out, testing::StartsWith("mailbox anna@example.org created"));

  // The running server knows the new mailbox: a signed request of it is let in.
  testing_support::Box anna{"anna@example.org", testing_support::Must(keys::Load(key))};
  std::string target = "/api/key/anna@example.org";
  net::ClientRequest request{.url = url + target};
  request.headers =
      testing_support::SignedHeaders(anna, "localhost", std::time(nullptr), "GET", target, "");
  auto answer = client.Do(request);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_THAT(answer->body, testing::HasSubstr(anna.secret.Public().String()));
  // The server must still be running after serving these requests.
  EXPECT_FALSE(serve.Exited()) << serve.Log();
}

}  // namespace
