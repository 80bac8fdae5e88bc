#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/win32.h"

namespace {

using Bytes = std::vector<UCHAR>;

Bytes Hex(const char* s) {
  Bytes out;
  for (; s[0] && s[1]; s += 2) {
    unsigned v;
    std::sscanf(s, "%2x", &v);
    out.push_back(static_cast<UCHAR>(v));
  }
  return out;
}

// SP 800-38A F.2.5 (CBC-AES256.Encrypt).
const Bytes kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = Hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// Opens AES-CBC and a key the way the bus does: named provider, chaining mode set with a size
// that counts the NUL, a caller-owned 768-byte key object.
class AesCbc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), 0);
    ASSERT_EQ(BCryptSetProperty(alg_, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CBC,
                                sizeof(BCRYPT_CHAIN_MODE_CBC), 0),
              0);
    DWORD objectLength = 0;
    ULONG got = 0;
    ASSERT_EQ(BCryptGetProperty(alg_, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof objectLength, &got, 0), 0);
    ASSERT_LE(objectLength, sizeof keyObject_);
    Bytes key = kKey;
    ASSERT_EQ(BCryptGenerateSymmetricKey(alg_, &key_, keyObject_, sizeof keyObject_, key.data(), 32, 0), 0);
  }
  void TearDown() override {
    if (key_) {
      EXPECT_EQ(BCryptDestroyKey(key_), 0);
    }
    if (alg_) {
      EXPECT_EQ(BCryptCloseAlgorithmProvider(alg_, 0), 0);
    }
  }

  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  UCHAR keyObject_[768];
};

TEST_F(AesCbc, KnownAnswerAndIvAdvance) {
  Bytes in = kPlain, out(64), iv = kIv;
  ULONG n = 0;
  ASSERT_EQ(BCryptEncrypt(key_, in.data(), 64, nullptr, iv.data(), 16, out.data(), 64, &n, 0), 0);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(out, kCipher);
  // CNG leaves the last ciphertext block in the IV buffer.
  EXPECT_EQ(iv, Bytes(kCipher.end() - 16, kCipher.end()));

  Bytes back(64);
  iv = kIv;
  ASSERT_EQ(BCryptDecrypt(key_, out.data(), 64, nullptr, iv.data(), 16, back.data(), 64, &n, 0), 0);
  EXPECT_EQ(back, kPlain);
  EXPECT_EQ(iv, Bytes(kCipher.end() - 16, kCipher.end()));

  // With padding a whole extra block follows the same 64 bytes.
  Bytes padded(80);
  iv = kIv;
  ASSERT_EQ(BCryptEncrypt(key_, in.data(), 64, nullptr, iv.data(), 16, padded.data(), 80, &n, BCRYPT_BLOCK_PADDING), 0);
  EXPECT_EQ(n, 80u);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 64), kCipher);
}

TEST_F(AesCbc, PaddingInPlaceRoundTrip) {
  // Sizes around block boundaries; every one gains 1 to 16 bytes.
  for (ULONG len : {1u, 15u, 16u, 17u, 42u, 48u, 1000u}) {
    SCOPED_TRACE(len);
    Bytes buf(len + 16);
    for (ULONG i = 0; i < len; ++i) buf[i] = static_cast<UCHAR>(i * 7 + 1);
    const Bytes original(buf.begin(), buf.begin() + len);
    ULONG need = 0;
    Bytes iv = kIv;
    ASSERT_EQ(BCryptEncrypt(key_, buf.data(), len, nullptr, iv.data(), 16, nullptr, 0, &need, BCRYPT_BLOCK_PADDING), 0);
    EXPECT_EQ(need, (len / 16 + 1) * 16);
    ULONG n = 0;
    ASSERT_EQ(BCryptEncrypt(key_, buf.data(), len, nullptr, iv.data(), 16, buf.data(), (ULONG)buf.size(), &n,
                            BCRYPT_BLOCK_PADDING),
              0);
    EXPECT_EQ(n, need);
    iv = kIv;
    ULONG m = 0;
    ASSERT_EQ(BCryptDecrypt(key_, buf.data(), n, nullptr, iv.data(), 16, buf.data(), n, &m, BCRYPT_BLOCK_PADDING), 0);
    EXPECT_EQ(m, len);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), original);
  }
}

TEST_F(AesCbc, FailuresAreNegativeStatuses) {
  Bytes in = kCipher, out(128), iv = kIv;
  ULONG n = 0;
  // Not a whole number of blocks.
  NTSTATUS s = BCryptDecrypt(key_, in.data(), 63, nullptr, iv.data(), 16, out.data(), 128, &n, BCRYPT_BLOCK_PADDING);
  EXPECT_LT(s, 0);
  EXPECT_EQ(s, STATUS_INVALID_BUFFER_SIZE);
  // The vector's last plaintext byte is 0x10, but the block is not sixteen 0x10 bytes: bad padding.
  iv = kIv;
  s = BCryptDecrypt(key_, in.data(), 64, nullptr, iv.data(), 16, out.data(), 128, &n, BCRYPT_BLOCK_PADDING);
  EXPECT_LT(s, 0);
  EXPECT_EQ(iv, kIv) << "a failed call leaves the IV";
  // Output too small for the padded ciphertext.
  Bytes plain = kPlain;
  s = BCryptEncrypt(key_, plain.data(), 64, nullptr, iv.data(), 16, out.data(), 64, &n, BCRYPT_BLOCK_PADDING);
  EXPECT_EQ(s, STATUS_BUFFER_TOO_SMALL);
  // Without padding the input must be whole blocks.
  s = BCryptEncrypt(key_, plain.data(), 10, nullptr, iv.data(), 16, out.data(), 128, &n, 0);
  EXPECT_LT(s, 0);
}

TEST(Cng, RefusedArguments) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_LT(BCryptOpenAlgorithmProvider(&alg, L"NoSuchAlgorithm", nullptr, 0), 0);
  EXPECT_LT(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, L"Other Provider", 0), 0);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), 0);
  BCRYPT_KEY_HANDLE key = nullptr;
  UCHAR object[768], secret[32] = {};
  EXPECT_LT(BCryptGenerateSymmetricKey(alg, &key, object, sizeof object, secret, 20, 0), 0);
  EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, object, 16, secret, 32, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_LT(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)L"ChainingModeXYZ", sizeof(L"ChainingModeXYZ"), 0), 0);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), 0);
  EXPECT_LT(BCryptDestroyKey(nullptr), 0);
}

TEST(Cng, SystemRandom) {
  UCHAR a[32] = {}, b[32] = {};
  ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
  ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Without the flag a provider handle is needed.
  EXPECT_LT(BCryptGenRandom(nullptr, a, sizeof a, 0), 0);
}

#ifndef _WIN32
// Small requests come from bytes fetched ahead: a forked child must not hand out the ones its
// parent hands out next (two processes sending with the same IVs).
TEST(Cng, ForkedChildDrawsOtherRandomBytes) {
  UCHAR before[16];
  ASSERT_EQ(BCryptGenRandom(nullptr, before, sizeof before, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UCHAR drawn[16];
    bool ok = BCryptGenRandom(nullptr, drawn, sizeof drawn, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 &&
              write(fds[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  UCHAR parent[16], fromChild[16];
  ASSERT_EQ(BCryptGenRandom(nullptr, parent, sizeof parent, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
  ssize_t got = read(fds[0], fromChild, sizeof fromChild);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof fromChild));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(parent, fromChild, sizeof parent), 0);
  EXPECT_NE(std::memcmp(before, parent, sizeof parent), 0);
}
#endif

}  // namespace
