// Definition files: plain, or a 32-byte IV followed by Rijndael-256/256 CBC ciphertext under
// the model-file key. The key is a build setting and exists as bytes only for one decryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// The key bytes, held in a fixed buffer so that nothing of it is left in a freed heap block.
struct ModelKeyString {
  static constexpr int kCapacity = 32;
  unsigned char bytes[kCapacity];
  int length;
};

// The model-file key as integers: low byte = key byte + 128 (mod 256), then the end marker 128.
extern const int* const ModelFileKey;
extern const size_t ModelFileKeyCount;

// Replaces target with one byte per integer up to the end marker. Returns the length, or -1
// (target wiped and empty) when the list would overflow the buffer or has no end marker
// within count integers.
int BuildKeyString(ModelKeyString* target, const int* integers, size_t count);
// Overwrites target's bytes so that the compiler cannot drop the store, then empties it.
// Returns the number of bytes overwritten.
int SecureClearString(ModelKeyString* target);

// Rijndael with a 256-bit block and a 256-bit key (Nb = Nk = 8, 14 rounds).
class CRijndael {
 public:
  static constexpr int kBlockBytes = 32;
  static constexpr int kMaxRounds = 14;

  CRijndael();
  virtual ~CRijndael();
  CRijndael(const CRijndael&) = delete;
  CRijndael& operator=(const CRijndael&) = delete;

  // Only keyLength 32 and blockSize 32 are supported; anything else throws.
  void SetKey(const unsigned char* key, const unsigned char* chainBlock, int keyLength, int blockSize);
  void EncryptBlock(const unsigned char* in, unsigned char* out);
  void DecryptBlock(const unsigned char* in, unsigned char* out);
  // CBC over length bytes, continuing from the current chaining block. in and out may be the
  // same buffer. Throw std::runtime_error on a length that is not whole blocks or without a key.
  void EncryptCbc(const unsigned char* in, unsigned char* out, size_t length);
  void DecryptCbc(const unsigned char* in, unsigned char* out, size_t length);

 private:
  bool keyInitialized;
  uint32_t encryptRoundKeys[kMaxRounds + 1][8];
  uint32_t decryptRoundKeys[kMaxRounds + 1][8];
  int keyLength;
  int blockSize;
  int rounds;
  unsigned char initialChain[kBlockBytes];
  unsigned char chain[kBlockBytes];
  uint32_t work[3][8];
};

// Why reading or decrypting a definition file gave no content.
enum class DefinitionFault {
  none,
  bad_argument,    // an input, output, key or path missing
  unreadable,      // not a regular file that opens, or fewer bytes read than measured
  too_large,       // 2^31 bytes or more
  out_of_memory,
  not_ciphertext,  // encrypted, but no IV and whole 32-byte blocks, or the output too small
  no_key,          // the model-file key does not build to 32 bytes
  cipher_error,    // the cipher refused its key or data
};

// Decrypts a whole encrypted definition file held in memory; output receives inputLength - 32
// bytes. not_ciphertext for inputLength below 64 or not whole blocks and for a capacity too
// small, bad_argument for a missing argument, cipher_error when the cipher refuses.
DefinitionFault DecryptModelBuffer(const unsigned char* input, unsigned char* output, int32_t inputLength,
                                   int32_t outputCapacity, const unsigned char* key);
// The inverse, for whoever packages definitions: writes iv then the ciphertext of input padded
// with zero bytes to whole blocks (at least one block). Returns the number of bytes written,
// or -1 when outputCapacity is too small or an argument is missing.
int64_t EncryptModelBuffer(const unsigned char* input, int64_t inputLength, const unsigned char* iv,
                           unsigned char* output, int64_t outputCapacity, const unsigned char* key);
// Size that EncryptModelBuffer writes for inputLength bytes.
int64_t EncryptedModelSize(int64_t inputLength);

// The content of one definition file, or why there is none.
struct DefinitionContent {
  struct Free {
    void operator()(unsigned char* block) const { std::free(block); }
  };
  // A calloc block holding size bytes of content and one more zero byte; null on a fault.
  std::unique_ptr<unsigned char, Free> bytes;
  int64_t size = 0;
  DefinitionFault fault = DefinitionFault::none;

  explicit operator bool() const { return fault == DefinitionFault::none; }
  const char* text() const { return reinterpret_cast<const char*>(bytes.get()); }
};

// Reads one definition file whole, decrypting it with ModelFileKey when encrypted. Nothing is
// logged and, on a fault, nothing is left allocated.
DefinitionContent ReadModelFile(const wchar_t* path, bool encrypted);

// A definition's model file, its size without the zero bytes that fill an encrypted file's last
// block (the whole length when every byte is zero).
DefinitionContent ReadDefinitionModel(const std::wstring& path, bool encrypted);
