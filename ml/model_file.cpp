/*
 * Reads model definition files and, for encrypted ones, decrypts them with a Rijndael cipher of
 * 32-byte key and 32-byte block in CBC mode; EncryptModelBuffer writes the same layout. That
 * layout is a 32-byte chain block followed by the ciphertext, with the plaintext padded with zero
 * bytes to whole blocks. The cipher's tables are computed at compile time; CRijndael needs SetKey
 * before any block call, expands both round-key sets there, and keeps the CBC chain across calls.
 * ReadModelFile builds the key from the settings integers, decrypts and wipes the key;
 * ReadDefinitionModel then trims the trailing zero bytes.
 */
#include "ml/model_file.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ostrik_settings.h"
#include "platform/regular_file.h"
#include "platform/win32.h"

// The settings array is used as raw integers; BuildKeyString turns it into key bytes at each read.
const int* const ModelFileKey = ostrik_settings::kModelFileKeyInts;
// Counted with sizeof, so this holds only while kModelFileKeyInts is an array.
const size_t ModelFileKeyCount = sizeof(ostrik_settings::kModelFileKeyInts) / sizeof(int);

namespace {

// Multiplies by x in GF(2^8), reducing by 0x1b when the top bit falls out: 0x57 gives 0xae, 0x80
// gives 0x1b.
constexpr uint8_t XTime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: each set bit of b adds a times that power of x.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t GfInverse(uint8_t a) {
  // a^254 is the multiplicative inverse in GF(2^8); 0 maps to 0.
  uint8_t result = 1, base = a;
  // Square-and-multiply over the bits of 254.
  for (int e = 254; e; e >>= 1) {
    if (e & 1) result = GfMul(result, base);
    base = GfMul(base, base);
  }
  return a ? result : 0;
}

// n must stay within 1 to 7 here and 1 to 31 for Ror32, which is why the tables skip the rotation
// for k = 0.
constexpr uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }
constexpr uint32_t Ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Lookup tables shared by the whole cipher, filled once at compile time.
struct Tables {
  uint8_t sbox[256]{};
  uint8_t inverseSbox[256]{};
  uint32_t te[4][256]{};
  uint32_t td[4][256]{};
  uint8_t rcon[16]{};

  constexpr Tables() {
    for (int i = 0; i < 256; ++i) {
      uint8_t b = GfInverse(static_cast<uint8_t>(i));
      // Affine transform of the inverse; for i = 0 the inverse is 0, so sbox[0] is 0x63.
      uint8_t s = static_cast<uint8_t>(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
      sbox[i] = s;
      inverseSbox[s] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {
      uint8_t s = sbox[i];
      // te holds the column (2s, s, s, 3s) of sub-byte plus MixColumns, and td holds (14v, 9v,
      // 13v, 11v) of inverse sub-byte plus InvMixColumns.
      uint32_t e = (uint32_t(GfMul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | GfMul(s, 3);
      uint8_t v = inverseSbox[i];
      uint32_t d = (uint32_t(GfMul(v, 14)) << 24) | (uint32_t(GfMul(v, 9)) << 16) |
                   (uint32_t(GfMul(v, 13)) << 8) | GfMul(v, 11);
      for (int k = 0; k < 4; ++k) {
        // te[k] and td[k] are the same word turned right by 8k bits, so one lookup serves each
        // byte position of a column.
        te[k][i] = k ? Ror32(e, 8 * k) : e;
        td[k][i] = k ? Ror32(d, 8 * k) : d;
      }
    }
    // rcon[1] is 1 and each next one is the previous times x; rcon[0] stays unused.
    uint8_t r = 1;
    for (int i = 1; i < 16; ++i) {
      rcon[i] = r;
      r = XTime(r);
    }
  }
};

constexpr Tables kTables;
// These assertions check the generated tables against known values at compile time.
static_assert(kTables.sbox[0] == 0x63 && kTables.sbox[0x53] == 0xed, "Rijndael S-box");
static_assert(kTables.rcon[10] == 0x36 && kTables.rcon[14] == 0x4d, "Rijndael round constants");

// Words are big-endian: bytes 01 02 03 04 load as 0x01020304.
inline uint32_t LoadWord(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void StoreWord(unsigned char* p, uint32_t w) {
  p[0] = static_cast<unsigned char>(w >> 24);
  p[1] = static_cast<unsigned char>(w >> 16);
  p[2] = static_cast<unsigned char>(w >> 8);
  p[3] = static_cast<unsigned char>(w);
}
inline uint32_t B0(uint32_t w) { return w >> 24; }
inline uint32_t B1(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B3(uint32_t w) { return w & 0xff; }

// Substitutes each of the word's four bytes through the S-box.
uint32_t SubWord(uint32_t w) {
  const uint8_t* s = kTables.sbox;
  return (uint32_t(s[B0(w)]) << 24) | (uint32_t(s[B1(w)]) << 16) | (uint32_t(s[B2(w)]) << 8) | s[B3(w)];
}

// Row shifts for Nb = 8: rows 1, 2, 3 move by 1, 3 and 4 columns.
constexpr int kShift1 = 1, kShift2 = 3, kShift3 = 4;

}  // namespace

// Each integer gives one byte: its low byte minus 128, modulo 256, and a low byte of 128 ends the
// key. {130, 255, 128} gives bytes 2 and 127 and returns 2. Without an end within kCapacity bytes,
// or with null integers, the buffer is wiped and -1 returned.
int BuildKeyString(ModelKeyString* target, const int* integers, size_t count) {
  if (!target) return 0;
  target->length = 0;
  if (integers) {
    for (size_t i = 0; i < count; ++i) {
      unsigned b = static_cast<unsigned>(integers[i]) & 0xff;
      if (b == 128) return target->length;
      // A key longer than the buffer is refused as a whole, not cut short.
      if (target->length >= ModelKeyString::kCapacity) break;
      target->bytes[target->length++] = static_cast<unsigned char>((b - 128) & 0xff);
    }
  }
  SecureClearString(target);
  return -1;
}

// Returns the length that was in use, clamped to kCapacity when it is out of range.
int SecureClearString(ModelKeyString* target) {
  if (!target) return 0;
  int cleared = target->length;
  if (cleared < 0 || cleared > ModelKeyString::kCapacity) cleared = ModelKeyString::kCapacity;
  // The whole buffer, not just the used part: a shorter key may follow a longer one.
  SecureZeroMemory(target->bytes, sizeof(target->bytes));
  target->length = 0;
  return cleared;
}

// Everything starts zeroed and uninitialized, so a block call throws until SetKey has run.
CRijndael::CRijndael()
    : keyInitialized(false), encryptRoundKeys{}, decryptRoundKeys{}, keyLength(0), blockSize(0), rounds(0),
      initialChain{}, chain{}, work{} {}

// Wipes the key schedule, the chain and the scratch state so that no key material stays in freed
// memory.
CRijndael::~CRijndael() {
  SecureZeroMemory(initialChain, sizeof(initialChain));
  SecureZeroMemory(chain, sizeof(chain));
  SecureZeroMemory(encryptRoundKeys, sizeof(encryptRoundKeys));
  SecureZeroMemory(decryptRoundKeys, sizeof(decryptRoundKeys));
  SecureZeroMemory(work, sizeof(work));
  keyInitialized = false;
  keyLength = 0;
  blockSize = 0;
  rounds = 0;
}

// Only a 32-byte key with a kBlockBytes block is accepted; any other length throws
// invalid_argument.
void CRijndael::SetKey(const unsigned char* key, const unsigned char* chainBlock, int keyLengthBytes,
                       int blockSizeBytes) {
  if (!key || !chainBlock) throw std::invalid_argument("Empty key");
  if (keyLengthBytes != 32 || blockSizeBytes != kBlockBytes) throw std::invalid_argument("Incorrect key or block length");
  keyLength = keyLengthBytes;
  blockSize = blockSizeBytes;
  rounds = kMaxRounds;

  constexpr int nk = 8, nb = 8;
  const int total = nb * (kMaxRounds + 1);
  uint32_t* w = &encryptRoundKeys[0][0];
  // The first eight words are the key itself, loaded big-endian.
  for (int i = 0; i < nk; ++i) w[i] = LoadWord(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    // Every eighth word rotates by one byte, passes the S-box and takes a round constant; the word
    // four places later passes the S-box alone.
    if (i % nk == 0)
      temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t(kTables.rcon[i / nk]) << 24);
    else if (i % nk == 4)
      temp = SubWord(temp);
    w[i] = w[i - nk] ^ temp;
  }

  // Equivalent inverse cipher: round keys in reverse order, inner ones through InvMixColumns.
  for (int r = 0; r <= kMaxRounds; ++r) {
    for (int c = 0; c < nb; ++c) {
      uint32_t k = encryptRoundKeys[kMaxRounds - r][c];
      if (r != 0 && r != kMaxRounds) {
        const uint8_t* s = kTables.sbox;
        k = kTables.td[0][s[B0(k)]] ^ kTables.td[1][s[B1(k)]] ^ kTables.td[2][s[B2(k)]] ^ kTables.td[3][s[B3(k)]];
      }
      decryptRoundKeys[r][c] = k;
    }
  }
  // Both copies start equal; only chain moves as blocks are processed.
  std::memcpy(initialChain, chainBlock, kBlockBytes);
  std::memcpy(chain, chainBlock, kBlockBytes);
  keyInitialized = true;
}

// One round-key addition, rounds - 1 full rounds, then a final round without MixColumns.
void CRijndael::EncryptBlock(const unsigned char* in, unsigned char* out) {
  if (!keyInitialized) throw std::runtime_error("Object not Initialized");
  uint32_t* s = work[0];
  uint32_t* t = work[1];
  for (int c = 0; c < 8; ++c) s[c] = LoadWord(in + 4 * c) ^ encryptRoundKeys[0][c];
  // State word c takes its bytes from columns c, c+1, c+3 and c+4, modulo 8: column 6 draws on 6,
  // 7, 1 and 2.
  for (int r = 1; r < rounds; ++r) {
    for (int c = 0; c < 8; ++c)
      t[c] = kTables.te[0][B0(s[c])] ^ kTables.te[1][B1(s[(c + kShift1) & 7])] ^
             kTables.te[2][B2(s[(c + kShift2) & 7])] ^ kTables.te[3][B3(s[(c + kShift3) & 7])] ^
             encryptRoundKeys[r][c];
    // Copied back only after all eight words are made, since every new word reads four old ones.
    std::memcpy(s, t, 8 * sizeof(uint32_t));
  }
  const uint8_t* sb = kTables.sbox;
  for (int c = 0; c < 8; ++c) {
    uint32_t v = (uint32_t(sb[B0(s[c])]) << 24) | (uint32_t(sb[B1(s[(c + kShift1) & 7])]) << 16) |
                 (uint32_t(sb[B2(s[(c + kShift2) & 7])]) << 8) | sb[B3(s[(c + kShift3) & 7])];
    StoreWord(out + 4 * c, v ^ encryptRoundKeys[rounds][c]);
  }
}

// Mirrors EncryptBlock with the inverse tables and decryptRoundKeys.
void CRijndael::DecryptBlock(const unsigned char* in, unsigned char* out) {
  if (!keyInitialized) throw std::runtime_error("Object not Initialized");
  uint32_t* s = work[0];
  uint32_t* t = work[1];
  for (int c = 0; c < 8; ++c) s[c] = LoadWord(in + 4 * c) ^ decryptRoundKeys[0][c];
  for (int r = 1; r < rounds; ++r) {
    // Bytes come from columns c, c+7, c+5 and c+4, modulo 8, undoing the encrypt shifts.
    for (int c = 0; c < 8; ++c)
      t[c] = kTables.td[0][B0(s[c])] ^ kTables.td[1][B1(s[(c + 8 - kShift1) & 7])] ^
             kTables.td[2][B2(s[(c + 8 - kShift2) & 7])] ^ kTables.td[3][B3(s[(c + 8 - kShift3) & 7])] ^
             decryptRoundKeys[r][c];
    std::memcpy(s, t, 8 * sizeof(uint32_t));
  }
  const uint8_t* ib = kTables.inverseSbox;
  for (int c = 0; c < 8; ++c) {
    uint32_t v = (uint32_t(ib[B0(s[c])]) << 24) | (uint32_t(ib[B1(s[(c + 8 - kShift1) & 7])]) << 16) |
                 (uint32_t(ib[B2(s[(c + 8 - kShift2) & 7])]) << 8) | ib[B3(s[(c + 8 - kShift3) & 7])];
    StoreWord(out + 4 * c, v ^ decryptRoundKeys[rounds][c]);
  }
}

// Length must be a non-zero multiple of the block; chain carries on from the previous call.
void CRijndael::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length) {
  if (length == 0 || length % static_cast<size_t>(kBlockBytes) != 0 || (blockSize && length % blockSize != 0))
    throw std::runtime_error("Data not multiple of Block Size");
  // The XOR goes into scratch first, so in and out may be the same buffer, as EncryptModelBuffer
  // passes them.
  unsigned char* block = reinterpret_cast<unsigned char*>(work[2]);
  for (size_t pos = 0; pos < length; pos += kBlockBytes) {
    if (!keyInitialized) throw std::runtime_error("Object not Initialized");
    for (int i = 0; i < kBlockBytes; ++i) block[i] = in[pos + i] ^ chain[i];
    EncryptBlock(block, out + pos);
    // The ciphertext just written becomes the chain for the next block.
    std::memcpy(chain, out + pos, kBlockBytes);
  }
}

// Same length rule as EncryptCbc; chain carries on from the previous call.
void CRijndael::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length) {
  if (length == 0 || length % static_cast<size_t>(kBlockBytes) != 0 || (blockSize && length % blockSize != 0))
    throw std::runtime_error("Data not multiple of Block Size");
  unsigned char* cipher = reinterpret_cast<unsigned char*>(work[2]);
  for (size_t pos = 0; pos < length; pos += kBlockBytes) {
    if (!keyInitialized) throw std::runtime_error("Object not Initialized");
    std::memcpy(cipher, in + pos, kBlockBytes);  // in and out may overlap
    DecryptBlock(cipher, out + pos);
    // The plaintext is the decrypted block XOR the previous ciphertext, or the chain block for the
    // first one.
    for (int i = 0; i < kBlockBytes; ++i) out[pos + i] ^= chain[i];
    // The saved copy is used, since out may already have overwritten the input block.
    std::memcpy(chain, cipher, kBlockBytes);
  }
}

// The first 32 bytes of input are the chain block and the rest is ciphertext: a 96-byte input
// gives 64 bytes and needs outputCapacity of at least 64.
DefinitionFault DecryptModelBuffer(const unsigned char* input, unsigned char* output, int32_t inputLength,
                                   int32_t outputCapacity, const unsigned char* key) {
  if (!input || !output || !key) return DefinitionFault::bad_argument;
  // At least one block after the chain block, and whole blocks only.
  if (inputLength < 64 || inputLength % 32 != 0 || outputCapacity < inputLength - 32)
    return DefinitionFault::not_ciphertext;
  // The cipher reports by exception; none of them leaves here, and the cipher wipes itself.
  try {
    CRijndael cipher;
    cipher.SetKey(key, input, 32, 32);
    cipher.DecryptCbc(input + 32, output, static_cast<size_t>(inputLength - 32));
    return DefinitionFault::none;
  } catch (const std::exception&) {
    return DefinitionFault::cipher_error;
  }
}

// Always at least one block, plus the 32-byte chain block: 0 gives 64, 64 gives 96, and 70 gives 3
// blocks and 128.
int64_t EncryptedModelSize(int64_t inputLength) {
  if (inputLength < 0) return -1;
  int64_t blocks = inputLength / 32 + (inputLength % 32 ? 1 : 0);
  if (blocks == 0) blocks = 1;
  return 32 + blocks * 32;
}

int64_t EncryptModelBuffer(const unsigned char* input, int64_t inputLength, const unsigned char* iv,
                           unsigned char* output, int64_t outputCapacity, const unsigned char* key) {
  // Null input is allowed only for an empty buffer.
  if ((!input && inputLength) || !iv || !output || !key || inputLength < 0) return -1;
  const int64_t total = EncryptedModelSize(inputLength);
  if (outputCapacity < total) return -1;
  std::memcpy(output, iv, 32);
  // The padding is zeroed before encryption, so the plaintext's last block ends in zeros.
  std::memset(output + 32, 0, static_cast<size_t>(total - 32));
  if (inputLength) std::memcpy(output + 32, input, static_cast<size_t>(inputLength));
  try {
    CRijndael cipher;
    cipher.SetKey(key, iv, 32, 32);
    // Encrypted in place after the chain block, which stays in clear.
    cipher.EncryptCbc(output + 32, output + 32, static_cast<size_t>(total - 32));
  } catch (const std::exception&) {
    return -1;
  }
  return total;
}

namespace {

// A result holding only the fault, with no bytes.
DefinitionContent Fault(DefinitionFault fault) {
  DefinitionContent content;
  content.fault = fault;
  return content;
}

}  // namespace

DefinitionContent ReadModelFile(const wchar_t* path, bool encrypted) {
  if (!path) return Fault(DefinitionFault::bad_argument);
  // The path comes from a request: a FIFO or a device there would block the load, and with it
  // the server's lock, for good.
  FILE* file = platform::OpenRegularFileForReading(path);
  if (!file) return Fault(DefinitionFault::unreadable);
  // Measured in 64 bits on every build: a 32-bit position would wrap for files of 4 GiB and
  // more and let one of 2^32 + 64 bytes pass as 64 bytes.
  const int64_t position = platform::FileSize64(file);
  if (position < 0 || position > INT32_MAX) {
    std::fclose(file);
    return Fault(position < 0 ? DefinitionFault::unreadable : DefinitionFault::too_large);
  }
  const int32_t n = static_cast<int32_t>(position);
  DefinitionContent raw;
  // One extra zero byte after the content, which also keeps an empty file from needing a zero-byte
  // allocation.
  raw.bytes.reset(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n) + 1, 1)));
  if (!raw.bytes) {
    std::fclose(file);
    return Fault(DefinitionFault::out_of_memory);
  }
  // An empty file skips the read and is returned with size 0 when not encrypted.
  const size_t got = n ? std::fread(raw.bytes.get(), 1, static_cast<size_t>(n), file) : 0;
  std::fclose(file);
  if (got != static_cast<size_t>(n)) return Fault(DefinitionFault::unreadable);
  raw.size = n;
  if (!encrypted) return raw;

  // Shorter than the chain block; lengths from 32 to 63 are refused later, by DecryptModelBuffer.
  if (n - 32 < 0) return Fault(DefinitionFault::not_ciphertext);
  DefinitionContent plain;
  // The plaintext size plus one zero byte after it.
  plain.bytes.reset(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n - 31), 1)));
  if (!plain.bytes) return Fault(DefinitionFault::out_of_memory);
  plain.size = n - 32;
  ModelKeyString key;
  key.length = 0;
  // Stays no_key unless the key string ends after exactly kCapacity bytes.
  plain.fault = DefinitionFault::no_key;
  if (BuildKeyString(&key, ModelFileKey, ModelFileKeyCount) == ModelKeyString::kCapacity)
    plain.fault = DecryptModelBuffer(raw.bytes.get(), plain.bytes.get(), n, n - 32, key.bytes);
  // The key is wiped whatever the decryption's outcome.
  SecureClearString(&key);
  // On any fault the partly decrypted buffer is not returned; the content carries only the fault.
  if (plain.fault != DefinitionFault::none) return Fault(plain.fault);
  return plain;
}

DefinitionContent ReadDefinitionModel(const std::wstring& path, bool encrypted) {
  // A failed read is passed on unchanged.
  DefinitionContent model = ReadModelFile(path.c_str(), encrypted);
  if (!model) return model;
  // An encrypted model ends in the zero bytes that fill its last block.
  int64_t trimmed = model.size;
  while (trimmed > 0 && model.bytes.get()[trimmed - 1] == 0) --trimmed;
  // Trailing zeros are trimmed for plain models too: a 96-byte model ending in ten zero bytes
  // keeps 86. When every byte is zero, the size stays as read.
  if (trimmed > 0) model.size = trimmed;
  return model;
}
