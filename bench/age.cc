// age payload throughput to one hybrid recipient, side by side with its two
// yardsticks in the same run:
//   Raw*      OpenSSL's ChaCha20-Poly1305 over the same bytes in 64 KiB chunks,
//             one context keyed once: the limit for any age implementation;
//   Command*  Debian's `age` command with an X25519 recipient (the peer), as a
//             process reading a file and writing to /dev/null; its time is the
//             CPU time the process used, comparable with the others' CPU time
//             on a loaded machine.
// Header* measure the per-file cost alone: one encapsulation or decapsulation.
// Sizes are 2 MiB (a large letter) and 64 MiB. Buffers are allocated once per
// benchmark, so page faults count for none of them.
#include "crypto/age.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "util/random.h"

namespace {

using crypto::age::Decryptor;
using crypto::age::HybridIdentity;
using crypto::age::HybridRecipient;

constexpr size_t kChunk = 64 * 1024;

const HybridIdentity& Identity() {
  static const HybridIdentity id = HybridIdentity::Generate();
  return id;
}

const util::Bytes& Plaintext(size_t n) {
  static util::Bytes data = util::RandomBytes(64 << 20);
  static util::Bytes small(data.begin(), data.begin() + (2 << 20));
  return n == data.size() ? data : small;
}

void BM_AgeEncrypt(benchmark::State& state) {
  const util::Bytes& in = Plaintext(state.range(0));
  HybridRecipient to = Identity().Recipient();
  std::vector<uint8_t> out(crypto::age::EncryptedSize(in.size()));
  for (auto _ : state) {
    if (!crypto::age::EncryptTo(to, in, out)) state.SkipWithError("encrypt failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_AgeDecrypt(benchmark::State& state) {
  const util::Bytes& in = Plaintext(state.range(0));
  util::Bytes file = crypto::age::Encrypt(Identity().Recipient(), in).value();
  std::vector<uint8_t> out(in.size() + 1);
  for (auto _ : state) {
    auto d = Decryptor::Open(file, Identity());
    size_t got = 0;
    while (d) {
      auto n = d->Read(std::span(out).subspan(got));
      if (!n) state.SkipWithError("decrypt failed");
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != in.size()) state.SkipWithError("short plaintext");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

// The STREAM loop with nothing around it.
void RawChaCha(benchmark::State& state, bool seal) {
  const util::Bytes& in = Plaintext(state.range(0));
  size_t chunks = (in.size() + kChunk - 1) / kChunk;
  util::Bytes key = util::RandomBytes(32);
  std::vector<uint8_t> sealed(in.size() + chunks * 16), out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto run = [&](bool encrypt, const uint8_t* src, uint8_t* dst) {
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt);
    bool ok = true;
    for (size_t i = 0; i < chunks; ++i) {
      size_t n = std::min(kChunk, in.size() - i * kChunk);
      uint8_t nonce[12] = {};
      for (int b = 0; b < 8; ++b) nonce[10 - b] = static_cast<uint8_t>(i >> (8 * b));
      nonce[11] = i + 1 == chunks;
      int len = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt);
      const uint8_t* c = encrypt ? src + i * kChunk : src + i * (kChunk + 16);
      uint8_t* p = encrypt ? dst + i * (kChunk + 16) : dst + i * kChunk;
      if (!encrypt)
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(c + n));
      EVP_CipherUpdate(ctx, p, &len, c, static_cast<int>(n));
      ok &= EVP_CipherFinal_ex(ctx, p + len, &len) == 1;
      if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, p + n);
    }
    return ok;
  };
  run(true, in.data(), sealed.data());
  for (auto _ : state) {
    bool ok = seal ? run(true, in.data(), sealed.data()) : run(false, sealed.data(), out.data());
    if (!ok) state.SkipWithError("raw ChaCha20-Poly1305 failed");
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * in.size());
}
void BM_RawSeal(benchmark::State& state) { RawChaCha(state, true); }
void BM_RawOpen(benchmark::State& state) { RawChaCha(state, false); }

// Runs a program to completion, standard output to /dev/null.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Files for the age command: a key, its recipient, the plaintext and the
// file encrypted to it, in a private temporary folder.
struct CommandFiles {
  std::string dir, key, recipient, plain, sealed;
};

const CommandFiles* Files(size_t n) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/bench-age-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  static CommandFiles small, large;
  CommandFiles& f = n == (2u << 20) ? small : large;
  if (!f.dir.empty()) return &f;
  f.dir = dir;
  f.key = dir + "/key";
  f.plain = dir + "/plain" + std::to_string(n);
  f.sealed = f.plain + ".age";
  if (access("/usr/bin/age", X_OK) != 0) return nullptr;
  if (access(f.key.c_str(), R_OK) != 0 && !Run({"/usr/bin/age-keygen", "-o", f.key})) {
    return nullptr;
  }
  std::ifstream key_file(f.key);
  for (std::string line; std::getline(key_file, line);) {
    if (line.starts_with("# public key: ")) f.recipient = line.substr(14);
  }
  const util::Bytes& in = Plaintext(n);
  std::ofstream(f.plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), in.size());
  if (!Run({"/usr/bin/age", "-r", f.recipient, "-o", f.sealed, f.plain})) return nullptr;
  return &f;
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RunCommand(benchmark::State& state, bool encrypt) {
  const CommandFiles* f = Files(state.range(0));
  if (f == nullptr) return state.SkipWithError("the age command is not available");
  for (auto _ : state) {
    double before = ChildrenCpuSeconds();
    bool ok = encrypt ? Run({"/usr/bin/age", "-r", f->recipient, f->plain})
                      : Run({"/usr/bin/age", "-d", "-i", f->key, f->sealed});
    if (!ok) state.SkipWithError("age failed");
    state.SetIterationTime(ChildrenCpuSeconds() - before);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_CommandEncrypt(benchmark::State& state) { RunCommand(state, true); }
void BM_CommandDecrypt(benchmark::State& state) { RunCommand(state, false); }

void BM_HeaderEncaps(benchmark::State& state) {
  HybridRecipient to = Identity().Recipient();
  std::vector<uint8_t> out(crypto::age::EncryptedSize(0));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::age::EncryptTo(to, {}, out));
}

void BM_HeaderDecaps(benchmark::State& state) {
  util::Bytes file = crypto::age::Encrypt(Identity().Recipient(), {}).value();
  for (auto _ : state) benchmark::DoNotOptimize(Decryptor::Open(file, Identity()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(2 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RawSeal)->Apply(Sizes);
BENCHMARK(BM_AgeEncrypt)->Apply(Sizes);
BENCHMARK(BM_CommandEncrypt)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_RawOpen)->Apply(Sizes);
BENCHMARK(BM_AgeDecrypt)->Apply(Sizes);
BENCHMARK(BM_CommandDecrypt)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_HeaderEncaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeaderDecaps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
