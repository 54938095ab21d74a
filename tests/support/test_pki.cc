/*
 * Builds a throwaway PKI by running the openssl command line. OpensslBinary searches PATH, and
 * RunOpenssl puts that binary before the arguments and turns a nonzero exit into an error naming
 * the subcommand. MakeTestCa makes a self-signed P-256 root. MakeTestCert chains a CA, a leaf key
 * and request, an extensions file and a signing step, stopping at the first failure. TestPki runs
 * both in its own TempDir, which is built before the constructor body runs, so the files last as
 * long as the object.
 */
#include "support/test_pki.h"

#include <unistd.h>

#include <cstdlib>

#include "support/process.h"
#include "util/files.h"

namespace testing_support {

std::string OpensslBinary() {
  const char* env = std::getenv("PATH");
  // With PATH unset, /usr/bin and /bin are searched in that order; the last segment runs to the
  // end of the string because find yields npos there.
  std::string path = env != nullptr ? env : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Used when no PATH entry holds an executable openssl.
  return "/usr/bin/openssl";
}

util::Status RunOpenssl(std::vector<std::string> args) {
  // The subcommand, such as req or x509, is taken before the binary is inserted at the front, so
  // the error message names the step that failed.
  std::string step = args.empty() ? std::string() : args.front();
  args.insert(args.begin(), OpensslBinary());
  auto r = RunProcess(args);
  if (r.status != 0) return util::Fail("openssl " + step + ": " + r.err);
  return util::Ok();
}

util::Status MakeTestCa(const std::string& dir, const std::string& name,
                        const std::string& common_name) {
  return RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                     dir + "/" + name + ".pem", "-subj", "/CN=" + common_name, "-days", "2",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign"});
}

util::Result<TestCert> MakeTestCert(const std::string& dir) {
  // Fills ca, cert, key and ca_key in field order; the fields must match the names the openssl
  // steps below write.
  TestCert c{dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key", dir + "/ca.key"};
  std::string csr = dir + "/leaf.csr", ext = dir + "/leaf.ext";
  // The CA is written as ca.pem and ca.key, which are the names c.ca and c.ca_key expect.
  if (auto s = MakeTestCa(dir, "ca", "ulvane test CA"); !s) return std::unexpected(s.error());
  if (auto s = RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", c.key, "-out", csr, "-subj", "/CN=localhost"});
      !s)
    return std::unexpected(s.error());
  if (auto s = util::WriteNewFile(ext,
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      !s)
    return std::unexpected(s.error());
  // -CAcreateserial writes a serial file beside the CA, so each run in a fresh folder needs no
  // existing serial.
  if (auto s = RunOpenssl({"x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", c.ca_key,
                           "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext});
      !s)
    return std::unexpected(s.error());
  return c;
}

TestPki::TestPki() {
  auto cert = MakeTestCert(dir_.path());
  auto other = MakeTestCa(dir_.path(), "other", "other");
  // ok_ is true only when both the leaf chain and the second CA were made; callers must check ok()
  // before using the files.
  ok_ = cert.has_value() && other.has_value();
}

}  // namespace testing_support
