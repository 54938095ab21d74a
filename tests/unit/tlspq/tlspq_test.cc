/*
 * Tests the X25519MLKEM768 hybrid group that tlspq::Register makes available, both through
 * OpenSSL's generic KEM calls and in full TLS 1.3 handshakes. Each helper plays one part.
 * ClientKey makes the client's key pair. PeerKey turns a client share into a server-side key.
 * Encapsulate and Decapsulate run the two halves of the exchange, and EncodedPublic exports a
 * share. The tests check wire sizes, agreement of secrets, and the byte layout against separately
 * computed ML-KEM and X25519. They also check that malformed shares are refused and that
 * handshakes negotiate this group.
 */
#include "tlspq/tlspq.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mlkem768.h"
#include "support/test_pki.h"
#include "util/bytes.h"
#include "util/files.h"
#include "util/openssl.h"
#include "util/random.h"

namespace {

namespace mlkem = crypto::mlkem768;
using util::Bytes;

using Pkey = util::UniquePtr<EVP_PKEY>;
using PkeyCtx = util::UniquePtr<EVP_PKEY_CTX>;

class TlspqTest : public ::testing::Test {
 protected:
  // Every test starts by registering; if registration fails, that test stops here.
  void SetUp() override { ASSERT_TRUE(tlspq::Register()); }
};

// The client's side: a fresh key pair of the group.
Pkey ClientKey() {
  // A null library context and property query pick the default provider lookup, so whichever
  // provider registered the group is used.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519MLKEM768", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "X25519MLKEM768") != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return nullptr;
  return Pkey(key);
}

// The server's side: an empty key that takes the client's share.
Pkey PeerKey(util::ByteView share) {
  // paramgen yields a key of the group with no key material. The share is then loaded into it, and
  // a malformed share makes this function return null.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519MLKEM768", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "X25519MLKEM768") != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &key) != 1)
    return nullptr;
  Pkey pkey(key);
  if (EVP_PKEY_set1_encoded_public_key(pkey.get(), share.data(), share.size()) != 1) return nullptr;
  return pkey;
}

bool Encapsulate(EVP_PKEY* peer, Bytes* ct, Bytes* secret) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
  size_t ct_len = 0, secret_len = 0;
  // The first call has null output buffers, so it only reports the maximum ciphertext and secret
  // lengths.
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &secret_len) != 1)
    return false;
  ct->resize(ct_len);
  secret->resize(secret_len);
  if (EVP_PKEY_encapsulate(ctx.get(), ct->data(), &ct_len, secret->data(), &secret_len) != 1)
    return false;
  // The second call may write fewer bytes than the maximum, so the buffers are shrunk to the
  // actual lengths.
  ct->resize(ct_len);
  secret->resize(secret_len);
  return true;
}

bool Decapsulate(EVP_PKEY* own, util::ByteView ct, Bytes* secret) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  // As in Encapsulate, a sizing call with a null output comes first; a ciphertext of the wrong
  // length can already fail here.
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, ct.data(), ct.size()) != 1)
    return false;
  secret->resize(len);
  if (EVP_PKEY_decapsulate(ctx.get(), secret->data(), &len, ct.data(), ct.size()) != 1)
    return false;
  secret->resize(len);
  return true;
}

Bytes EncodedPublic(EVP_PKEY* key) {
  unsigned char* data = nullptr;
  // The buffer is allocated by OpenSSL for the caller and released with OPENSSL_free once it has
  // been copied.
  size_t len = EVP_PKEY_get1_encoded_public_key(key, &data);
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

TEST_F(TlspqTest, RegisterIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  // Eight threads call Register concurrently, and each must report success.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ok[i] = tlspq::Register() ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  // OpenSSL 3.0 lacks the group, so ours must be the one in use.
  if (OPENSSL_VERSION_NUMBER < 0x30500000L) {
    EXPECT_TRUE(tlspq::UsingOwnProvider());
  }
}

TEST_F(TlspqTest, SharesAndSecretHaveTheWireSizesAndAgree) {
  Pkey client = ClientKey();
  ASSERT_TRUE(client);
  Bytes share = EncodedPublic(client.get());
  ASSERT_EQ(share.size(), tlspq::kClientShareSize);
  Pkey peer = PeerKey(share);
  ASSERT_TRUE(peer);
  Bytes ct, server_secret, client_secret;
  ASSERT_TRUE(Encapsulate(peer.get(), &ct, &server_secret));
  EXPECT_EQ(ct.size(), tlspq::kServerShareSize);
  EXPECT_EQ(server_secret.size(), tlspq::kSecretSize);
  ASSERT_TRUE(Decapsulate(client.get(), ct, &client_secret));
  EXPECT_EQ(client_secret, server_secret);
}

// The server's share and secret, checked against ML-KEM and X25519 computed
// apart: ML-KEM comes first in both.
TEST_F(TlspqTest, ServerSideLayoutIsMlkemThenX25519) {
  // Builds a client share by hand: the ML-KEM encapsulation key followed by a 32-byte X25519
  // public key. PeerKey accepting it fixes that order.
  auto pair = mlkem::KeyGen(util::RandomBytes(mlkem::kSeedSize));
  ASSERT_TRUE(pair);
  Pkey x(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(x);
  uint8_t x_pub[32];
  size_t x_len = sizeof x_pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(x.get(), x_pub, &x_len), 1);
  Bytes share = pair->encapsulation_key;
  share.insert(share.end(), x_pub, x_pub + 32);

  Pkey peer = PeerKey(share);
  ASSERT_TRUE(peer);
  Bytes ct, secret;
  ASSERT_TRUE(Encapsulate(peer.get(), &ct, &secret));
  // 1120 bytes are a 1088-byte ML-KEM-768 ciphertext followed by a 32-byte X25519 public key.
  ASSERT_EQ(ct.size(), 1120u);

  // Independent ML-KEM decapsulation of the first 1088 bytes must give the first 32 bytes of the
  // combined secret.
  auto ss = mlkem::Decaps(pair->decapsulation_key.View(), util::ByteView(ct).first(1088));
  ASSERT_TRUE(ss);
  EXPECT_EQ(Bytes(secret.begin(), secret.begin() + 32),
            Bytes(ss->View().begin(), ss->View().end()));

  // The last 32 bytes of the server share are its ephemeral X25519 key. Deriving with the locally
  // made X25519 key must give the last 32 bytes of the secret.
  Pkey eph(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, ct.data() + 1088, 32));
  PkeyCtx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, x.get(), nullptr));
  uint8_t x_secret[32];
  size_t len = sizeof x_secret;
  ASSERT_EQ(EVP_PKEY_derive_init(dctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx.get(), eph.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive(dctx.get(), x_secret, &len), 1);
  EXPECT_EQ(Bytes(secret.begin() + 32, secret.end()), Bytes(x_secret, x_secret + 32));
}

TEST_F(TlspqTest, MalformedSharesAreRefused) {
  Pkey client = ClientKey();
  ASSERT_TRUE(client);
  Bytes share = EncodedPublic(client.get());

  // The mark lets the errors queued by the refusals below be popped at the end, so none reach
  // later tests.
  ERR_set_mark();
  // 1184 is the ML-KEM key alone; 1215 and 1217 are one byte either side of the full 1216-byte
  // share.
  for (size_t size : {size_t{0}, size_t{1184}, size_t{1215}, size_t{1217}}) {
    Bytes bad(share.begin(), share.begin() + std::min(size, share.size()));
    bad.resize(size, 0);
    EXPECT_FALSE(PeerKey(bad)) << "client share of " << size << " bytes";
  }
  // Encapsulation key coefficients of 4095 are not below q.
  Bytes unreduced = share;
  std::fill(unreduced.begin(), unreduced.begin() + 1152, 0xff);
  Pkey peer = PeerKey(unreduced);
  Bytes ct, secret;
  // The refusal may come from PeerKey or from Encapsulate; either one counts.
  EXPECT_FALSE(peer && Encapsulate(peer.get(), &ct, &secret));

  peer = PeerKey(share);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Encapsulate(peer.get(), &ct, &secret));
  Bytes out;
  // 1088 is the ML-KEM part alone, and 1119 and 1121 are one byte either side of the 1120-byte
  // server share.
  for (size_t size : {size_t{1088}, size_t{1119}, size_t{1121}}) {
    Bytes bad = ct;
    bad.resize(size, 0);
    EXPECT_FALSE(Decapsulate(client.get(), bad, &out)) << "server share of " << size << " bytes";
  }
  // An X25519 point of small order gives the all-zero secret.
  Bytes zero_point = ct;
  std::fill(zero_point.begin() + 1088, zero_point.end(), 0);
  EXPECT_FALSE(Decapsulate(client.get(), zero_point, &out));
  ERR_pop_to_mark();
}

// --- full handshakes in memory ----------------------------------------------

using SslCtx = util::UniquePtr<SSL_CTX>;

// Runs a handshake between two SSL objects over memory BIOs; returns whether
// both ends finished, and the group the client negotiated.
bool Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, int* group) {
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO *client_bio, *server_bio;
  // Zero sizes ask for the default buffer size of each end of the pair.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL takes ownership of its end of the pair, so SSL_free below releases the BIOs too.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false, failed = false;
  // The two ends take turns for at most 20 rounds. WANT_READ only means waiting for the other
  // side's bytes; any other error marks the handshake as failed.
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    if (!client_done) {
      int r = SSL_do_handshake(client);
      client_done = r == 1;
      failed |= r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
    }
    if (!server_done) {
      int r = SSL_do_handshake(server);
      server_done = r == 1;
      failed |= r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
    }
  }
  *group = SSL_get_negotiated_group(client) & 0xffff;
  SSL_free(client);
  SSL_free(server);
  // Clears errors left by a refused handshake so they do not show up in later checks.
  ERR_clear_error();
  return client_done && server_done && !failed;
}

TEST_F(TlspqTest, HandshakeUsesTheGroupAndRefusesOthers) {
  testing_support::TestPki pki;
  ASSERT_TRUE(pki.ok());
  SslCtx server(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server.get(), pki.Path("leaf.pem").c_str()), 1);
  ASSERT_EQ(
      SSL_CTX_use_PrivateKey_file(server.get(), pki.Path("leaf.key").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(server.get(), TLS1_3_VERSION), 1);
  // The server offers only the hybrid group, so a client that cannot use it has no common group.
  ASSERT_EQ(SSL_CTX_set1_groups_list(server.get(), "X25519MLKEM768"), 1);

  struct Case {
    const char* groups;
    bool ok;
  } cases[] = {{"X25519MLKEM768", true}, {"X25519:X25519MLKEM768", true}, {"X25519", false}};
  for (const Case& c : cases) {
    SslCtx client(SSL_CTX_new(TLS_client_method()));
    ASSERT_EQ(SSL_CTX_set1_groups_list(client.get(), c.groups), 1) << c.groups;
    int group = 0;
    EXPECT_EQ(Handshake(server.get(), client.get(), &group), c.ok) << c.groups;
    if (c.ok) {
      EXPECT_EQ(group, tlspq::kGroupId) << c.groups;
    }
  }
}

}  // namespace
