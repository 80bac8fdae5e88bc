// CNG's AES and RNG on OpenSSL's libcrypto and getrandom(2).
#include "platform/api/crypto.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

// AES always works on 16-byte blocks: encryption rounds padded sizes up to it, decryption rejects
// other multiples, and CheckIv requires a CBC IV of exactly this length.
constexpr ULONG kAesBlock = 16;
// What CNG reports for an AES key object; callers size their key-object buffer from it.
constexpr ULONG kAesKeyObjectLength = 654;

// Each handle's kind is fixed when it is opened. Only Aes handles accept properties and key
// generation, and only Rng handles may be passed to BCryptGenRandom without the system-preferred
// flag.
enum class AlgKind : uint32_t { Aes = 0x41455331u, Rng = 0x524E4731u };
enum class Chain { Cbc, Ecb };

// Tags stored first in each heap object. AsAlgorithm and AsKey accept a handle only when its tag
// matches, so an algorithm handle passed where a key is expected, or the reverse, fails with
// STATUS_INVALID_HANDLE.
constexpr uint32_t kAlgMagic = 0x616C6730u;
constexpr uint32_t kKeyMagic = 0x6B657930u;

// chain starts as CBC and is copied into each key generated from this handle; changing it later
// leaves existing keys as they are.
struct Algorithm {
  uint32_t magic = kAlgMagic;
  AlgKind kind;
  Chain chain = Chain::Cbc;
};

// secret holds keyBytes (16, 24 or 32) bytes of raw key; the rest of the 32 bytes stays zero from
// the value-initialisation in BCryptGenerateSymmetricKey.
struct Key {
  uint32_t magic = kKeyMagic;
  Chain chain;
  ULONG keyBytes;
  unsigned char secret[32];
};

Algorithm *AsAlgorithm(BCRYPT_HANDLE h) {
  auto *a = static_cast<Algorithm *>(h);
  return (a && a->magic == kAlgMagic) ? a : nullptr;
}

Key *AsKey(BCRYPT_HANDLE h) {
  auto *k = static_cast<Key *>(h);
  return (k && k->magic == kKeyMagic) ? k : nullptr;
}

// Compares two NUL-terminated wide strings, folding only ASCII A to Z to lower case. Both must end
// at the same position, so "AES" matches "aes" but not "aes2".
bool SameText(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    wchar_t ca = *a, cb = *b;
    if (ca >= L'A' && ca <= L'Z') ca += 32;
    if (cb >= L'A' && cb <= L'Z') cb += 32;
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// A property value counts bytes; the terminating NUL may or may not be included.
bool ValueIs(PUCHAR value, ULONG bytes, LPCWSTR expected) {
  // An odd trailing byte is dropped by the division. The value ends at its first NUL or at the
  // byte count, whichever comes first: with expected L"ab", 4 bytes "ab" and 6 bytes "ab\0" both
  // match, and 6 bytes "abc" does not.
  size_t n = bytes / sizeof(WCHAR);
  const WCHAR *v = reinterpret_cast<const WCHAR *>(value);
  size_t len = 0;
  while (len < n && v[len] != 0) ++len;
  return len == std::wcslen(expected) && std::wmemcmp(v, expected, len) == 0;
}

// Fetched once: the implicit fetch behind EVP_aes_*() costs a provider lookup on every init,
// that is on every message.
const EVP_CIPHER *Fetched(const char *name, const EVP_CIPHER *fallback) {
  // A null library context and null property query take the default provider. If the fetch fails,
  // the implicitly fetched cipher is used instead, so CipherFor still gets a cipher.
  const EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : fallback;
}

const EVP_CIPHER *CipherFor(const Key &k) {
  // Initialised once, on the first call, under the C++ rules for static locals. Laid out as CBC
  // then ECB pairs for 128-, 192- and 256-bit keys.
  static const EVP_CIPHER *const ciphers[6] = {
      Fetched("AES-128-CBC", EVP_aes_128_cbc()), Fetched("AES-128-ECB", EVP_aes_128_ecb()),
      Fetched("AES-192-CBC", EVP_aes_192_cbc()), Fetched("AES-192-ECB", EVP_aes_192_ecb()),
      Fetched("AES-256-CBC", EVP_aes_256_cbc()), Fetched("AES-256-ECB", EVP_aes_256_ecb())};
  // keyBytes is 16, 24 or 32 (BCryptGenerateSymmetricKey allows no other), giving row 0, 1 or 2.
  // For example, a 24-byte ECB key picks index 1*2+1 = 3, AES-192-ECB.
  const int size = k.keyBytes == 16 ? 0 : k.keyBytes == 24 ? 1 : 2;
  return ciphers[size * 2 + (k.chain == Chain::Cbc ? 0 : 1)];
}

// Runs the raw block cipher in place over whole blocks.
bool RunBlocks(const Key &k, bool encrypt, const unsigned char *iv, unsigned char *data, size_t len) {
  // An empty buffer skips cipher setup entirely; unpadded empty input to BCryptEncrypt and
  // BCryptDecrypt reaches here with len 0.
  if (len == 0) return true;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // ECB is given no IV. For CBC the caller's IV copy is used, and OpenSSL carries the chaining
  // state across the chunk loop below.
  bool ok = EVP_CipherInit_ex(ctx, CipherFor(k), nullptr, k.secret,
                              k.chain == Chain::Cbc ? iv : nullptr, encrypt ? 1 : 0) == 1;
  // Padding is handled by the callers (BCryptEncrypt adds it, BCryptDecrypt checks it), so OpenSSL
  // must neither add nor strip a block. With padding off and whole blocks in, each update writes
  // exactly its input length, which the loop checks.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  size_t done = 0;
  while (ok && done < len) {
    // EVP takes int lengths; stay well below INT_MAX and on block boundaries.
    size_t chunk = len - done;
    // 2^30 is a multiple of 16, so every chunk except the last stays on a block boundary. For
    // example, 3 GiB runs as three 1 GiB updates.
    if (chunk > (1u << 30)) chunk = 1u << 30;
    int out = 0;
    ok = EVP_CipherUpdate(ctx, data + done, &out, data + done, static_cast<int>(chunk)) == 1 &&
         static_cast<size_t>(out) == chunk;
    done += chunk;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A null IV is accepted in CBC mode and then means an all-zero IV. ECB ignores both the IV and its
// length.
NTSTATUS CheckIv(const Key &k, PUCHAR pbIV, ULONG cbIV) {
  if (k.chain == Chain::Cbc && pbIV && cbIV != kAesBlock) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

// The output handle is cleared right after the null checks, so every later failure leaves
// *phAlgorithm null. Only the primitive provider name (in any case) or no implementation name is
// accepted.
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
  if (!phAlgorithm || !pszAlgId) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
  if (pszImplementation && !SameText(pszImplementation, MS_PRIMITIVE_PROVIDER)) return STATUS_NOT_FOUND;
  AlgKind kind;
  if (SameText(pszAlgId, BCRYPT_AES_ALGORITHM)) {
    kind = AlgKind::Aes;
  } else if (SameText(pszAlgId, BCRYPT_RNG_ALGORITHM)) {
    kind = AlgKind::Rng;
  } else {
    return STATUS_NOT_FOUND;
  }
  // The object itself is the handle: the pointer goes back to the caller and is validated by its
  // tag on each later call.
  auto *a = new (std::nothrow) Algorithm{};
  if (!a) return STATUS_NO_MEMORY;
  a->kind = kind;
  *phAlgorithm = a;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
  Algorithm *a = AsAlgorithm(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  // Clearing the tag first means the block no longer carries the algorithm tag when it is freed.
  a->magic = 0;
  delete a;
  return STATUS_SUCCESS;
}

// Accepts an AES algorithm handle or any key; RNG handles get STATUS_NOT_SUPPORTED. Each answer
// goes through put, which follows the CNG size-query convention.
NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                                  ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags) {
  if (!pszProperty || !pcbResult) return STATUS_INVALID_PARAMETER;
  Algorithm *a = AsAlgorithm(hObject);
  Key *k = a ? nullptr : AsKey(hObject);
  if (!a && !k) return STATUS_INVALID_HANDLE;
  if (a && a->kind != AlgKind::Aes) return STATUS_NOT_SUPPORTED;
  Chain chain = a ? a->chain : k->chain;

  // The size is stored first. A null pbOutput is a size query that succeeds, and a buffer that is
  // too small still reports the size it needs, with STATUS_BUFFER_TOO_SMALL.
  auto put = [&](const void *value, ULONG size) -> NTSTATUS {
    *pcbResult = size;
    if (!pbOutput) return STATUS_SUCCESS;
    if (cbOutput < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(pbOutput, value, size);
    return STATUS_SUCCESS;
  };
  if (SameText(pszProperty, BCRYPT_OBJECT_LENGTH)) {
    DWORD v = kAesKeyObjectLength;
    return put(&v, sizeof v);
  }
  if (SameText(pszProperty, BCRYPT_BLOCK_LENGTH)) {
    DWORD v = kAesBlock;
    return put(&v, sizeof v);
  }
  // Key length exists only on keys and is given in bits: a 32-byte secret reports 256.
  if (k && SameText(pszProperty, BCRYPT_KEY_LENGTH)) {
    DWORD v = k->keyBytes * 8;
    return put(&v, sizeof v);
  }
  if (SameText(pszProperty, BCRYPT_CHAINING_MODE)) {
    LPCWSTR v = chain == Chain::Cbc ? BCRYPT_CHAIN_MODE_CBC : BCRYPT_CHAIN_MODE_ECB;
    // The size counts the terminating NUL, so a caller can pass the string back to
    // BCryptSetProperty unchanged.
    return put(v, static_cast<ULONG>((std::wcslen(v) + 1) * sizeof(WCHAR)));
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS WINAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
                                  ULONG cbInput, ULONG dwFlags) {
  if (!pszProperty) return STATUS_INVALID_PARAMETER;
  Algorithm *a = AsAlgorithm(hObject);
  Key *k = a ? nullptr : AsKey(hObject);
  if (!a && !k) return STATUS_INVALID_HANDLE;
  if (a && a->kind != AlgKind::Aes) return STATUS_NOT_SUPPORTED;
  // Chaining mode is the only settable property. On an algorithm handle it affects keys generated
  // afterwards; on a key it affects only that key.
  if (!SameText(pszProperty, BCRYPT_CHAINING_MODE)) return STATUS_NOT_SUPPORTED;
  if (!pbInput) return STATUS_INVALID_PARAMETER;
  Chain chain;
  if (ValueIs(pbInput, cbInput, BCRYPT_CHAIN_MODE_CBC)) {
    chain = Chain::Cbc;
  } else if (ValueIs(pbInput, cbInput, BCRYPT_CHAIN_MODE_ECB)) {
    chain = Chain::Ecb;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  (a ? a->chain : k->chain) = chain;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE *phKey,
                                           PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                           ULONG cbSecret, ULONG dwFlags) {
  // Only the size of a caller-supplied key object is checked. The key always lives in its own
  // allocation, returned as *phKey, and is freed by BCryptDestroyKey.
  Algorithm *a = AsAlgorithm(hAlgorithm);
  if (!a) return STATUS_INVALID_HANDLE;
  if (a->kind != AlgKind::Aes) return STATUS_NOT_SUPPORTED;
  if (!phKey || (!pbSecret && cbSecret)) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  // A caller-provided key object must be large enough; null lets the provider allocate.
  if (pbKeyObject && cbKeyObject < kAesKeyObjectLength) return STATUS_BUFFER_TOO_SMALL;
  // The secret length picks AES-128, AES-192 or AES-256; CipherFor later reads the same value back
  // from keyBytes.
  if (cbSecret != 16 && cbSecret != 24 && cbSecret != 32) return STATUS_INVALID_PARAMETER;
  auto *k = new (std::nothrow) Key{};
  if (!k) return STATUS_NO_MEMORY;
  // The key captures the algorithm's chaining mode as it stands at this moment.
  k->chain = a->chain;
  k->keyBytes = cbSecret;
  std::memcpy(k->secret, pbSecret, cbSecret);
  *phKey = k;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  Key *k = AsKey(hKey);
  if (!k) return STATUS_INVALID_HANDLE;
  // Wipes the secret, the tag and the rest of the object before freeing it.
  OPENSSL_cleanse(k, sizeof *k);
  delete k;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                              VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                              ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags) {
  Key *k = AsKey(hKey);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!pcbResult || (!pbInput && cbInput)) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS s = CheckIv(*k, pbIV, cbIV); s != STATUS_SUCCESS) return s;
  // Without the padding flag, the input must already be whole blocks. With it, padding always adds
  // 1 to 16 bytes, each holding the pad length.
  const bool pad = (dwFlags & BCRYPT_BLOCK_PADDING) != 0;
  if (!pad && cbInput % kAesBlock) return STATUS_INVALID_BUFFER_SIZE;
  // For example, 20 bytes pad to (20/16+1)*16 = 32, filled with twelve bytes of value 12, and an
  // exact 16 bytes still gains a full block, giving 32. The sum is computed in 64 bits because a
  // cbInput near 4 GiB would overflow ULONG.
  uint64_t needed = pad ? (uint64_t(cbInput) / kAesBlock + 1) * kAesBlock : cbInput;
  if (needed > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
  *pcbResult = static_cast<ULONG>(needed);
  if (!pbOutput) return STATUS_SUCCESS;
  if (cbOutput < needed) return STATUS_BUFFER_TOO_SMALL;

  // Work in the output buffer so in-place and overlapping calls behave alike.
  if (cbInput) std::memmove(pbOutput, pbInput, cbInput);
  if (pad) {
    unsigned char fill = static_cast<unsigned char>(needed - cbInput);
    std::memset(pbOutput + cbInput, fill, fill);
  }
  unsigned char iv[kAesBlock] = {};
  // A local IV copy is what RunBlocks reads; pbIV itself is updated only after success.
  if (pbIV) std::memcpy(iv, pbIV, kAesBlock);
  if (!RunBlocks(*k, true, iv, pbOutput, needed)) return STATUS_UNSUCCESSFUL;
  // For CBC, the last ciphertext block becomes the caller's IV, so the next call continues the
  // same chain. needed is 0 only for unpadded empty input, which has no block to take.
  if (pbIV && k->chain == Chain::Cbc && needed) std::memcpy(pbIV, pbOutput + needed - kAesBlock, kAesBlock);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                              VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                              ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags) {
  Key *k = AsKey(hKey);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!pcbResult || (!pbInput && cbInput)) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS s = CheckIv(*k, pbIV, cbIV); s != STATUS_SUCCESS) return s;
  const bool pad = (dwFlags & BCRYPT_BLOCK_PADDING) != 0;
  // Ciphertext must be whole blocks, and padded ciphertext at least one block, since padding
  // always adds bytes.
  if (cbInput % kAesBlock || (pad && cbInput == 0)) return STATUS_INVALID_BUFFER_SIZE;
  // A size query reports the ciphertext length as an upper bound; the real plaintext can be up to
  // 16 bytes shorter once padding is removed.
  if (!pbOutput) {
    *pcbResult = cbInput;
    return STATUS_SUCCESS;
  }
  *pcbResult = 0;

  // Decrypt into a private copy: the plaintext is only known after the padding is checked,
  // and the caller's output may be shorter than the ciphertext.
  unsigned char *work = new (std::nothrow) unsigned char[cbInput ? cbInput : 1];
  if (!work) return STATUS_NO_MEMORY;
  std::memcpy(work, pbInput, cbInput);
  unsigned char iv[kAesBlock] = {};
  if (pbIV) std::memcpy(iv, pbIV, kAesBlock);
  unsigned char nextIv[kAesBlock] = {};
  // The chaining IV for the next call is the last ciphertext block. It is saved before decryption
  // because pbOutput may be the same buffer as pbInput and be overwritten.
  if (cbInput) std::memcpy(nextIv, pbInput + cbInput - kAesBlock, kAesBlock);

  NTSTATUS status = STATUS_SUCCESS;
  ULONG plain = cbInput;
  if (!RunBlocks(*k, false, iv, work, cbInput)) {
    status = STATUS_UNSUCCESSFUL;
  } else if (pad) {
    // The last byte gives the pad length, which must be 1 to 16 and repeated that many times. A
    // final block ending in 03 03 03 yields cbInput - 3 bytes; one ending in 00 or 11 fails with
    // STATUS_DATA_ERROR.
    unsigned char fill = work[cbInput - 1];
    bool good = fill >= 1 && fill <= kAesBlock;
    for (ULONG i = 0; good && i < fill; ++i) good = work[cbInput - 1 - i] == fill;
    if (!good) status = STATUS_DATA_ERROR;
    else plain = cbInput - fill;
  }
  if (status == STATUS_SUCCESS) {
    // A short output buffer gets the exact plaintext size and nothing copied, so the caller can
    // retry. The caller's IV advances only when plaintext was delivered.
    if (cbOutput < plain) {
      *pcbResult = plain;
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      if (plain) std::memmove(pbOutput, work, plain);
      *pcbResult = plain;
      if (pbIV && k->chain == Chain::Cbc) std::memcpy(pbIV, nextIv, kAesBlock);
    }
  }
  // The decrypted copy is wiped whatever the outcome, including failed padding.
  OPENSSL_cleanse(work, cbInput);
  delete[] work;
  return status;
}

namespace {

// getrandom may return fewer bytes than asked for, or be interrupted by a signal, so it is called
// again until the buffer is full. Any other error fails the whole request.
bool FillRandom(PUCHAR buffer, ULONG size) {
  ULONG done = 0;
  while (done < size) {
    ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<ULONG>(n);
  }
  return true;
}

// Small requests (a message's IV) are served from a per-thread block of the kernel's random
// bytes: one getrandom per sixteen IVs instead of one each. Served bytes are wiped. A forked child
// starts with an empty block: it must never hand out what its parent hands out too.
class RandomBlock {
 public:
  // 256 bytes serve sixteen 16-byte IVs per refill, and kLargest keeps any single request within
  // one block.
  static constexpr ULONG kSize = 256;
  static constexpr ULONG kLargest = 64;  // larger requests go to the kernel directly

  bool Take(PUCHAR out, ULONG size) {
    // Registers the fork handler once per process, on first use. Only the forking thread exists in
    // the child, and emptying its block makes the child's next Take refill from the kernel.
    static const bool forkHandled = [] {
      pthread_atfork(nullptr, nullptr, [] { t_block.left_ = 0; });
      return true;
    }();
    (void)forkHandled;
    // A request that does not fit in what is left discards the remainder and refills the whole
    // block. For example, with 10 bytes left, a 16-byte request triggers a refill.
    if (left_ < size) {
      if (!FillRandom(bytes_, kSize)) return false;
      left_ = kSize;
    }
    // Bytes are consumed front to back: left_ counts the unserved bytes at the tail.
    unsigned char *from = bytes_ + (kSize - left_);
    std::memcpy(out, from, size);
    std::memset(from, 0, size);
    left_ -= size;
    return true;
  }

  static thread_local RandomBlock t_block;

 private:
  unsigned char bytes_[kSize];
  // Starts at 0, so a thread's first request always refills.
  ULONG left_ = 0;
};

thread_local RandomBlock RandomBlock::t_block;

}  // namespace

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                ULONG dwFlags) {
  // With the system-preferred flag the handle must be null; otherwise it must be an open RNG
  // algorithm handle.
  if (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
    if (hAlgorithm) return STATUS_INVALID_PARAMETER;
  } else {
    Algorithm *a = AsAlgorithm(hAlgorithm);
    if (!a) return STATUS_INVALID_HANDLE;
    if (a->kind != AlgKind::Rng) return STATUS_INVALID_PARAMETER;
  }
  if (!pbBuffer && cbBuffer) return STATUS_INVALID_PARAMETER;
  if (cbBuffer == 0) return STATUS_SUCCESS;
  // Requests of up to 64 bytes come from the calling thread's block; larger ones go straight to
  // the kernel.
  const bool ok = cbBuffer <= RandomBlock::kLargest ? RandomBlock::t_block.Take(pbBuffer, cbBuffer)
                                                    : FillRandom(pbBuffer, cbBuffer);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
