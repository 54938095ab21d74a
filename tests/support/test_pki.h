// A test CA and a certificate for localhost signed by it, made with the
// openssl command at test time, so that no key is kept in the tree. Tests
// and benchmarks that serve TLS on loopback share it.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/error.h"

namespace testing_support {

struct TestCert {
  std::string ca;      // the CA certificate, the only root a client need trust
  std::string cert;    // leaf for localhost and 127.0.0.1, signed by the CA
  std::string key;     // the leaf's key
  std::string ca_key;  // the CA's key, for tests that sign more certificates
};

// The openssl command, found on PATH.
std::string OpensslBinary();

// Runs `openssl <args>`; the error carries its message.
util::Status RunOpenssl(std::vector<std::string> args);

// Makes ca.pem, ca.key, leaf.pem and leaf.key in dir (P-256 keys, valid for
// two days).
util::Result<TestCert> MakeTestCert(const std::string& dir);

// A self-signed CA certificate <name>.pem with its key <name>.key in dir,
// its subject /CN=<common_name>; alone, a root that signed nothing.
util::Status MakeTestCa(const std::string& dir, const std::string& name,
                        const std::string& common_name);

// The test CA and leaf in a temporary folder of their own, with a second CA
// ("other.pem", subject /CN=other) that signed nothing.
class TestPki {
 public:
  TestPki();
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  std::string CaFile() const { return Path("ca.pem"); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace testing_support
