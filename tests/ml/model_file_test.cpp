/*
 * Tests the model-file layer from the cipher up: single-block and CBC use of CRijndael, the length
 * rules of DecryptModelBuffer, building and wiping the key from its integer list, and
 * ReadModelFile on plain and encrypted files of edge sizes and on paths that are no regular file.
 * Encrypted fixtures are made with EncryptModelBuffer under the configured key, written into the
 * per-process scratch folder and read back. ExpectConsistent checks the rule that a fault and a
 * content block never come together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/model_file.h"
#include "ml_test_support.h"
#include "ostrik_settings.h"

namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped, and std::stoi throws on a
// non-hex pair.
std::vector<unsigned char> Hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const std::vector<unsigned char> kKey = Hex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe");
const std::vector<unsigned char> kPlain = Hex("3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8");
const std::vector<unsigned char> kCipher = Hex("a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a");

// Expects the configured list to build exactly 32 bytes, then copies them out before the struct is
// wiped.
std::vector<unsigned char> ConfiguredKey() {
  ModelKeyString key;
  EXPECT_EQ(BuildKeyString(&key, ModelFileKey, ModelFileKeyCount), 32);
  std::vector<unsigned char> bytes(key.bytes, key.bytes + 32);
  SecureClearString(&key);
  return bytes;
}

// The IV is 32 copies of ivByte. The output is sized by EncryptedModelSize, and the call must fill
// all of it: 70 plain bytes become 128, which is a 32-byte IV plus three blocks.
std::vector<unsigned char> Encrypt(const std::vector<unsigned char>& plain, const std::vector<unsigned char>& key,
                                   unsigned char ivByte = 0x5c) {
  std::vector<unsigned char> iv(32, ivByte);
  std::vector<unsigned char> out(static_cast<size_t>(EncryptedModelSize(static_cast<int64_t>(plain.size()))));
  EXPECT_EQ(EncryptModelBuffer(plain.data(), static_cast<int64_t>(plain.size()), iv.data(), out.data(),
                               static_cast<int64_t>(out.size()), key.data()),
            static_cast<int64_t>(out.size()));
  return out;
}

// Turns faults into names so that EXPECT_STREQ prints readable values; any value outside the enum
// gives "?".
const char* FaultName(DefinitionFault fault) {
  switch (fault) {
    case DefinitionFault::none: return "none";
    case DefinitionFault::bad_argument: return "bad_argument";
    case DefinitionFault::unreadable: return "unreadable";
    case DefinitionFault::too_large: return "too_large";
    case DefinitionFault::out_of_memory: return "out_of_memory";
    case DefinitionFault::not_ciphertext: return "not_ciphertext";
    case DefinitionFault::no_key: return "no_key";
    case DefinitionFault::cipher_error: return "cipher_error";
  }
  return "?";
}

// A fault never comes with a block, and content always does.
void ExpectConsistent(const DefinitionContent& content, const std::string& what) {
  // The pointer and the bool conversion are checked apart, so either one can disagree with the
  // fault on its own.
  EXPECT_EQ(content.bytes != nullptr, content.fault == DefinitionFault::none) << what;
  EXPECT_EQ(static_cast<bool>(content), content.fault == DefinitionFault::none) << what;
}

TEST(Rijndael, KnownAnswerFor256BitBlockAndKey) {
  CRijndael cipher;
  std::vector<unsigned char> iv(32, 0);
  cipher.SetKey(kKey.data(), iv.data(), 32, 32);
  unsigned char out[32];
  cipher.EncryptBlock(kPlain.data(), out);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 32), kCipher);
  cipher.DecryptBlock(kCipher.data(), out);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 32), kPlain);

  // A file whose IV is zero and whose one block is the known ciphertext decrypts to the plaintext.
  std::vector<unsigned char> file(64, 0);
  // The buffer is laid out as an all-zero 32-byte IV followed by one cipher block, 64 bytes in
  // all.
  std::copy(kCipher.begin(), kCipher.end(), file.begin() + 32);
  // The output is prefilled with 0xee, so any byte the decryption leaves unwritten shows up as a
  // mismatch.
  std::vector<unsigned char> plain(32, 0xee);
  ASSERT_EQ(DecryptModelBuffer(file.data(), plain.data(), 64, 32, kKey.data()), DefinitionFault::none);
  EXPECT_EQ(plain, kPlain);
}

TEST(Rijndael, CbcChainsBlocksAndRoundTripsInPlace) {
  std::vector<unsigned char> text(32 * 5);
  // The bytes differ from index to index, so no two of the five blocks are equal.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>(i * 7 + 3);
  std::vector<unsigned char> iv(32);
  for (int i = 0; i < 32; ++i) iv[i] = static_cast<unsigned char>(200 - i);

  std::vector<unsigned char> cipherText(text.size());
  {
    CRijndael c;
    c.SetKey(kKey.data(), iv.data(), 32, 32);
    c.EncryptCbc(text.data(), cipherText.data(), text.size());
  }
  // Identical plaintext blocks must not give identical ciphertext blocks (the chain is used).
  std::vector<unsigned char> same(64, 0x41), sameOut(64);
  {
    CRijndael c;
    c.SetKey(kKey.data(), iv.data(), 32, 32);
    c.EncryptCbc(same.data(), sameOut.data(), 64);
  }
  // The two ciphertext halves must differ even though the plaintext halves match.
  EXPECT_NE(std::memcmp(sameOut.data(), sameOut.data() + 32, 32), 0);

  // P_i = D(C_i) xor C_(i-1), checked block by block against the single-block decryption.
  CRijndael single;
  single.SetKey(kKey.data(), iv.data(), 32, 32);
  for (int b = 0; b < 5; ++b) {
    unsigned char d[32];
    single.DecryptBlock(cipherText.data() + 32 * b, d);
    // Block 0 chains to the IV; every later block chains to the ciphertext block before it.
    const unsigned char* prev = b ? cipherText.data() + 32 * (b - 1) : iv.data();
    for (int i = 0; i < 32; ++i) ASSERT_EQ(d[i] ^ prev[i], text[32 * b + i]) << "block " << b;
  }

  std::vector<unsigned char> buffer = cipherText;
  CRijndael c;
  c.SetKey(kKey.data(), iv.data(), 32, 32);
  // Input and output are the same pointer, so in-place CBC decryption is what gets checked.
  c.DecryptCbc(buffer.data(), buffer.data(), buffer.size());
  EXPECT_EQ(buffer, text);
}

TEST(Rijndael, CbcErrorsCarryTheirText) {
  std::vector<unsigned char> data(64), out(64), iv(32, 0);
  struct Case {
    bool keyed;
    size_t length;
    const char* text;
  } cases[] = {
      {true, 0, "Data not multiple of Block Size"},
      {true, 33, "Data not multiple of Block Size"},
      {true, 16, "Data not multiple of Block Size"},
      {false, 32, "Object not Initialized"},
  };
  // Length 0 is refused even though it is a multiple of 32. An object with no key fails with its
  // own text even when the length is valid.
  for (const Case& k : cases) {
    CRijndael c;
    if (k.keyed) c.SetKey(kKey.data(), iv.data(), 32, 32);
    try {
      c.DecryptCbc(data.data(), out.data(), k.length);
      ADD_FAILURE() << "no error for length " << k.length;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  CRijndael c;
  // SetKey with the size arguments 16 and 32 must throw.
  EXPECT_THROW(c.SetKey(kKey.data(), iv.data(), 16, 32), std::exception);
}

TEST(DecryptModelBuffer, RefusesShortOrPartialInputAndSmallOutput) {
  std::vector<unsigned char> in(256, 1), out(256);
  const unsigned char* key = kKey.data();
  constexpr DefinitionFault kOk = DefinitionFault::none, kRefused = DefinitionFault::not_ciphertext;
  // A length passes only if it is a multiple of 32 and at least 64 (IV plus one block), and only
  // if the capacity holds length - 32. So 64/32 and 96/64 pass, while 96/63, 65/256 and -64/256
  // are refused.
  struct Case {
    int32_t length, capacity;
    DefinitionFault fault;
  } cases[] = {{32, 256, kRefused}, {48, 256, kRefused}, {63, 256, kRefused}, {65, 256, kRefused},
               {64, 31, kRefused},  {64, 32, kOk},       {96, 64, kOk},       {96, 63, kRefused},
               {-64, 256, kRefused}};
  for (const Case& k : cases)
    EXPECT_STREQ(FaultName(DecryptModelBuffer(in.data(), out.data(), k.length, k.capacity, key)), FaultName(k.fault))
        << k.length << "/" << k.capacity;
  // Each null pointer on its own gives bad_argument.
  EXPECT_EQ(DecryptModelBuffer(nullptr, out.data(), 64, 32, key), DefinitionFault::bad_argument);
  EXPECT_EQ(DecryptModelBuffer(in.data(), nullptr, 64, 32, key), DefinitionFault::bad_argument);
  EXPECT_EQ(DecryptModelBuffer(in.data(), out.data(), 64, 32, nullptr), DefinitionFault::bad_argument);
}

TEST(ModelKey, BuildsTheConfiguredKeyAndWipesIt) {
  // The integers decode to the key the build was configured with.
  EXPECT_EQ(ConfiguredKey(), Hex(OSTRIK_TEST_MODEL_FILE_KEY_HEX));
  // The list has 33 entries while the key built from it is 32 bytes long.
  EXPECT_EQ(ModelFileKeyCount, 33u);

  ModelKeyString key;
  // Each entry is 128 plus a byte, and a bare 128 ends the list. Here 'c' is never reached and the
  // length is 2.
  const int shortList[] = {128 + 'a', 128 + 'b', 128, 128 + 'c'};
  EXPECT_EQ(BuildKeyString(&key, shortList, 4), 2);
  EXPECT_EQ(std::memcmp(key.bytes, "ab", 2), 0);
  // SecureClearString returns the length it cleared and leaves both the length and every byte at
  // zero.
  EXPECT_EQ(SecureClearString(&key), 2);
  EXPECT_EQ(key.length, 0);
  for (unsigned char b : key.bytes) ASSERT_EQ(b, 0);

  // Low byte only; 0x180 ends the list like 128.
  const int wrapped[] = {0x1234500 + 0x81, 0x180};
  // The low byte of the first entry is 0x81, which gives 0x81 - 128 = 1. The low byte of 0x180 is
  // 0x80, which is the end marker.
  EXPECT_EQ(BuildKeyString(&key, wrapped, 2), 1);
  EXPECT_EQ(key.bytes[0], 1);

  // Longer than the buffer, or no end marker: refused and wiped.
  std::vector<int> longList(40, 128 + 7);
  // 40 key entries before the marker: the list is refused with -1 and the struct is left wiped.
  longList.push_back(128);
  EXPECT_EQ(BuildKeyString(&key, longList.data(), longList.size()), -1);
  EXPECT_EQ(key.length, 0);
  for (unsigned char b : key.bytes) ASSERT_EQ(b, 0);
  const int noMarker[] = {129, 130, 131};
  EXPECT_EQ(BuildKeyString(&key, noMarker, 3), -1);
  // A null target returns 0 rather than -1.
  EXPECT_EQ(BuildKeyString(nullptr, noMarker, 3), 0);
  EXPECT_EQ(SecureClearString(nullptr), 0);
}

TEST(ReadModelFile, PlainAndEncryptedFilesOfEveryBoundarySize) {
  const auto dir = mltest::Scratch();
  const std::vector<unsigned char> key = ConfiguredKey();
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    bool encrypted;
    DefinitionFault fault;
    int64_t size;
  };
  // The content bytes run from 1 to 70 and none is zero, so the zero-terminator checks below
  // cannot pass by chance.
  std::vector<unsigned char> content(70);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i + 1);
  // Encrypted files that are shorter than 64 bytes or not a multiple of 32 are refused. A 64-byte
  // file of 9s decrypts to 32 bytes; the size counts the ciphertext without its IV.
  std::vector<Case> cases = {
      {"empty.bin", {}, false, DefinitionFault::none, 0},
      {"plain.bin", content, false, DefinitionFault::none, 70},
      {"enc32.bin", std::vector<unsigned char>(32, 9), true, DefinitionFault::not_ciphertext, 0},
      {"enc48.bin", std::vector<unsigned char>(48, 9), true, DefinitionFault::not_ciphertext, 0},
      {"enc63.bin", std::vector<unsigned char>(63, 9), true, DefinitionFault::not_ciphertext, 0},
      {"enc20.bin", std::vector<unsigned char>(20, 9), true, DefinitionFault::not_ciphertext, 0},
      {"enc64.bin", std::vector<unsigned char>(64, 9), true, DefinitionFault::none, 32},
      {"enc.bin", Encrypt(content, key), true, DefinitionFault::none, 96},
  };
  for (const Case& c : cases) {
    mltest::WriteBytes(dir / c.name, c.file.data(), c.file.size());
    const DefinitionContent b = ReadModelFile(mltest::Wide(dir / c.name).c_str(), c.encrypted);
    ExpectConsistent(b, c.name);
    ASSERT_STREQ(FaultName(b.fault), FaultName(c.fault)) << c.name;
    // A failed read has no block, so its size and terminator are not looked at.
    if (!b) continue;
    EXPECT_EQ(b.size, c.size) << c.name;
    // Reads one byte past size: each block is expected to carry a trailing zero.
    EXPECT_EQ(b.bytes.get()[b.size], 0) << c.name;
  }

  const DefinitionContent plain = ReadModelFile(mltest::Wide(dir / "plain.bin").c_str(), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<unsigned char>(plain.bytes.get(), plain.bytes.get() + 70), content);

  // 70 bytes of content fill three blocks; the last 26 bytes are the zero padding.
  const DefinitionContent dec = ReadModelFile(mltest::Wide(dir / "enc.bin").c_str(), true);
  ASSERT_TRUE(dec);
  EXPECT_EQ(std::vector<unsigned char>(dec.bytes.get(), dec.bytes.get() + 70), content);
  // Bytes 70..95 are the padding and byte 96 is the terminator, hence the inclusive bound.
  for (int64_t i = 70; i <= 96; ++i) ASSERT_EQ(dec.bytes.get()[i], 0) << i;

  // Files of 2^31 bytes or more are refused before anything is read, also when their length
  // would look small in 32 bits. Sparse, so nothing is written to disk.
  for (uintmax_t length : {uintmax_t(1) << 31, (uintmax_t(1) << 32) + 64}) {
    const auto huge = dir / "huge.bin";
    // Writing no bytes truncates or creates an empty file, which resize_file then extends.
    mltest::WriteBytes(huge, nullptr, 0);
    std::filesystem::resize_file(huge, length);
    for (bool encrypted : {false, true}) {
      const DefinitionContent b = ReadModelFile(mltest::Wide(huge).c_str(), encrypted);
      EXPECT_EQ(b.fault, DefinitionFault::too_large) << length << (encrypted ? " encrypted" : " plain");
      EXPECT_EQ(b.bytes, nullptr);
    }
    std::filesystem::remove(huge);
  }

  const DefinitionContent missing = ReadModelFile(mltest::Wide(dir / "no-such-file.bin").c_str(), false);
  ExpectConsistent(missing, "missing");
  EXPECT_EQ(missing.fault, DefinitionFault::unreadable);
  // A null path gives bad_argument, not unreadable.
  EXPECT_EQ(ReadModelFile(nullptr, false).fault, DefinitionFault::bad_argument);
}

// Decrypting under the wrong key is not reported. The read succeeds with the right size and
// different bytes.
TEST(ReadModelFile, AnotherKeyGivesOtherBytesOfTheSameLength) {
  const auto dir = mltest::Scratch();
  std::vector<unsigned char> content(96, 0x33);
  std::vector<unsigned char> other = kKey;  // not the configured key
  // 96 content bytes encrypt to 128 bytes, all of which are written.
  mltest::WriteBytes(dir / "otherkey.bin", Encrypt(content, other).data(), 128);
  const DefinitionContent b = ReadModelFile(mltest::Wide(dir / "otherkey.bin").c_str(), true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.size, 96);
  EXPECT_NE(std::vector<unsigned char>(b.bytes.get(), b.bytes.get() + 96), content);
}

TEST(DefinitionTool, EncryptedDefinitionsReadBackAsTheirPlainContent) {
  // The build encrypts the generated definitions with ostrik-defcrypt.
  for (const char* name : {"static.onnx", "static.cfg", "script.onnx"}) {
    // Inserts "_enc" before the first dot, so "static.onnx" becomes "static_enc.onnx".
    const std::string encName = std::string(name).insert(std::string(name).find('.'), "_enc");
    const std::vector<unsigned char> plain = mltest::ReadBytes(mltest::ModelDir() / name);
    const std::vector<unsigned char> enc = mltest::ReadBytes(mltest::ModelDir() / encName);
    ASSERT_EQ(enc.size() % 32, 0u) << encName;
    // The IV plus the plaintext rounded up to whole blocks: 70 bytes would give 32 + 96 = 128.
    ASSERT_EQ(enc.size(), 32 + (plain.size() + 31) / 32 * 32) << encName;
    const DefinitionContent b = ReadModelFile(mltest::Wide(mltest::ModelDir() / encName).c_str(), true);
    ASSERT_TRUE(b);
    ASSERT_EQ(b.size, static_cast<int64_t>(enc.size()) - 32);
    // Only the plaintext's own length is compared; the zero padding after it is left out.
    EXPECT_EQ(std::memcmp(b.bytes.get(), plain.data(), plain.size()), 0) << encName;
  }
}

}  // namespace

// Paths that name no regular file fail at once, also a FIFO that no one ever writes to; so do
// files of 2^31 bytes and more, also those whose size only a 32-bit position would wrap.
TEST(ReadModelFile, OnlyRegularFilesOfUnder2GiB) {
  const auto dir = mltest::Scratch() / "notregular";
  std::filesystem::create_directories(dir / "directory");
  const auto fifo = dir / "fifo";
#ifndef _WIN32
  // The FIFO is only made off Windows. There the path stays missing and still has to read as
  // unreadable.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
  std::error_code ignored;
  // Link errors are ignored. If the link cannot be made, "device" is simply a missing path, which
  // is unreadable all the same.
  std::filesystem::create_symlink("/dev/zero", dir / "device", ignored);
  for (const char* name : {"huge", "wraps"}) {
    std::ofstream(dir / name, std::ios::binary).close();
  }
  // Only the two sparse files expect too_large; every other name, plain or encrypted, expects
  // unreadable.
  std::filesystem::resize_file(dir / "huge", (uint64_t(1) << 31));
  std::filesystem::resize_file(dir / "wraps", (uint64_t(1) << 32) + 64);
  for (const char* name : {"directory", "fifo", "device", "huge", "wraps", "missing"}) {
    for (bool encrypted : {false, true}) {
      const DefinitionContent content = ReadModelFile(mltest::Wide(dir / name).c_str(), encrypted);
      ExpectConsistent(content, name);
      const bool large = std::string(name) == "huge" || std::string(name) == "wraps";
      EXPECT_EQ(content.fault, large ? DefinitionFault::too_large : DefinitionFault::unreadable)
          << name << (encrypted ? " encrypted" : "");
    }
  }
  // The large files go before the link part, so they do not outlive the test.
  std::filesystem::remove(dir / "huge");
  std::filesystem::remove(dir / "wraps");
  // A regular file reached through a link still reads.
  mltest::WriteText(dir / "real", "content");
  std::error_code linked;
  std::filesystem::create_symlink(dir / "real", dir / "link", linked);
#ifdef _WIN32
  if (linked) return;  // symbolic links need a privilege on Windows
#endif
  ASSERT_FALSE(linked);
  const DefinitionContent linkedContent = ReadModelFile(mltest::Wide(dir / "link").c_str(), false);
  ASSERT_TRUE(linkedContent);
  // "content" is 7 bytes, so the size comes from the target file and not from the link.
  EXPECT_EQ(linkedContent.size, 7);
}
