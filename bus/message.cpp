/*
 * Helpers for the wire format: the size an encrypted message takes, payload bounds, one-shot
 * AES-CBC through CNG, and the bus key. ObFindBusKeyBootValue reads the creation time of the
 * process with id 4 from the system process list and caches it in BusKeyBootValue. ObBuildBusKey
 * mixes such a boot value with the build's key constants into 16, 24 or 32 key bytes.
 */
#include "bus/message.h"

#include <cstring>
#include <cwchar>

#include "ostrik_settings.h"

#ifndef STATUS_INFO_LENGTH_MISMATCH
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#endif

std::atomic<uint64_t> BusKeyBootValue{0};

namespace {

// A fixed buffer for the key object, so its size is never asked for; key generation fails if the
// provider needs more.
constexpr ULONG kKeyObjectBytes = 768;
constexpr int kBootValueAttempts = 10;
constexpr int kProcessEntriesWalked = 100;
constexpr ULONG kProcessListSlack = 2048;
constexpr SYSTEM_INFORMATION_CLASS kExtendedProcessList = static_cast<SYSTEM_INFORMATION_CLASS>(57);
constexpr uintptr_t kSystemProcessId = 4;

void StoreWord(uint8_t* key, int index, uint32_t word) {
  key[index * 4 + 0] = static_cast<uint8_t>(word);
  key[index * 4 + 1] = static_cast<uint8_t>(word >> 8);
  key[index * 4 + 2] = static_cast<uint8_t>(word >> 16);
  key[index * 4 + 3] = static_cast<uint8_t>(word >> 24);
}

}  // namespace

uint32_t ObEncryptedSize(uint32_t plainSize) {
  if (plainSize < ObEncryptedRegionOffset) return 0;
  uint64_t l = plainSize - ObEncryptedRegionOffset;
  // Example: plainSize 100 gives l = 72, then 72 / 16 + 1 = 5 blocks, so 28 + 80 = 108. A region
  // of exactly 64 bytes also becomes 80, because a full padding block is added.
  uint64_t total = ObEncryptedRegionOffset + 16 * (l / 16 + 1);
  return total > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(total);
}

bool ObPayloadInside(const ObMessageHeader* header, uint32_t messageSize) {
  // Offset 0 means the message holds no payload bytes; only a size of 0 or 1 (a lone NUL) is
  // accepted with it.
  if (header->payloadOffset == 0) return header->payloadSize <= 1;
  return ObRangeInside(header->payloadOffset, header->payloadSize, messageSize);
}

NTSTATUS AesCbcCrypt(uint32_t mode, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t* size, const uint8_t* key, const uint8_t* iv) {
  // The output capacity must be at least the input length; an encryption whose padding needs more
  // room fails with the CNG status.
  if (!input || inputLength == 0 || !size || !output || *size == 0 || *size < inputLength || !key ||
      (mode != ObAesEncrypt && mode != ObAesDecrypt))
    return ERROR_INVALID_PARAMETER;

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE keyHandle = nullptr;
  alignas(16) uint8_t keyObject[kKeyObjectBytes];
  // BCrypt updates the IV buffer as it works, so a local copy leaves the caller's iv unchanged;
  // with a null iv the zero-filled copy is used.
  uint8_t ivCopy[ObIvSize] = {};
  uint8_t secret[ObBusKeySize];
  ULONG written = 0;

  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0);
  if (status == 0) {
    const wchar_t* chaining = BCRYPT_CHAIN_MODE_CBC;
    status = BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining)),
                               static_cast<ULONG>((std::wcslen(chaining) + 1) * sizeof(wchar_t)), 0);
  }
  if (status == 0) {
    // Exactly 32 bytes are read from key into a local, which is wiped as soon as the key object
    // exists.
    std::memcpy(secret, key, sizeof(secret));
    status = BCryptGenerateSymmetricKey(algorithm, &keyHandle, keyObject, kKeyObjectBytes, secret, sizeof(secret), 0);
    SecureZeroMemory(secret, sizeof(secret));
  }
  if (status == 0) {
    if (iv) std::memcpy(ivCopy, iv, sizeof(ivCopy));
    if (mode == ObAesEncrypt)
      status = BCryptEncrypt(keyHandle, const_cast<PUCHAR>(input), inputLength, nullptr, ivCopy, sizeof(ivCopy),
                             output, *size, &written, BCRYPT_BLOCK_PADDING);
    else
      status = BCryptDecrypt(keyHandle, const_cast<PUCHAR>(input), inputLength, nullptr, ivCopy, sizeof(ivCopy),
                             output, *size, &written, BCRYPT_BLOCK_PADDING);
    // *size becomes the byte count only on success; on failure it still holds the capacity.
    if (status == 0) *size = written;
  }
  if (keyHandle) BCryptDestroyKey(keyHandle);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  SecureZeroMemory(keyObject, sizeof(keyObject));
  return status;
}

uint64_t ObFindBusKeyBootValue() {
  uint64_t value = BusKeyBootValue.load(std::memory_order_acquire);
  // 0 also means not found yet, so a failed lookup is tried again on the next call.
  if (value != 0) return value;

  ULONG needed = 0;
  // The first call, without a buffer, only asks for the size; the loop then adds 2048 bytes of
  // slack and retries while the list keeps growing, at most ten times.
  NTSTATUS status = NtQuerySystemInformation(kExtendedProcessList, nullptr, 0, &needed);
  HANDLE heap = GetProcessHeap();
  for (int attempt = 0; attempt < kBootValueAttempts && status == STATUS_INFO_LENGTH_MISMATCH; ++attempt) {
    ULONG capacity = needed + kProcessListSlack;
    auto* buffer = static_cast<uint8_t*>(HeapAlloc(heap, 0, capacity));
    // A failed allocation uses up an attempt and leaves status as it was.
    if (!buffer) continue;
    ULONG returned = 0;
    status = NtQuerySystemInformation(kExtendedProcessList, buffer, capacity, &returned);
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
      needed = returned;
    } else if (status == 0) {
      // A returned size outside the buffer is clamped to capacity, so the walk never reads past
      // the buffer.
      if (returned == 0 || returned > capacity) returned = capacity;
      size_t offset = 0;
      for (int entry = 0; entry < kProcessEntriesWalked; ++entry) {
        // The walk stops after 100 entries, at the last entry, or when a whole entry would not
        // fit; each entry is copied to a local before it is read.
        if (offset + sizeof(SYSTEM_PROCESS_INFORMATION) > returned) break;
        SYSTEM_PROCESS_INFORMATION info;
        std::memcpy(&info, buffer + offset, sizeof(info));
        if (reinterpret_cast<uintptr_t>(info.UniqueProcessId) == kSystemProcessId) {
          value = static_cast<uint64_t>(info.CreateTime.QuadPart);
          break;
        }
        if (info.NextEntryOffset == 0) break;
        offset += info.NextEntryOffset;
      }
    }
    HeapFree(heap, 0, buffer);
  }
  if (value != 0) BusKeyBootValue.store(value, std::memory_order_release);
  return value;
}

// Word layout (c = ostrik_settings::kBusKeyConstants, lo/hi = halves of the boot value):
//   16 bytes: w0 = lo^c0, w1 = hi^c1, w2 = lo^hi^c2, w3 = hi^c0^c2
//   24 bytes: w4 = lo^c3^c5, w5 = hi^c4; then w0 ^= c3, w1 ^= c4, w2 ^= c5, w3 ^= c3^c4
//   32 bytes: w6 = lo^c6, w7 = hi^c6^c0; then w0..w5 ^= c6
void ObBuildBusKey(uint64_t bootValue, uint8_t* key, uint32_t keyLength) {
  if (!key) return;
  // For any other length the buffer is zeroed and no key is built.
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
    SecureZeroMemory(key, keyLength);
    return;
  }
  const uint32_t* c = ostrik_settings::kBusKeyConstants;
  const uint32_t lo = static_cast<uint32_t>(bootValue);
  const uint32_t hi = static_cast<uint32_t>(bootValue >> 32);
  uint32_t w[8] = {lo ^ c[0], hi ^ c[1], lo ^ hi ^ c[2], hi ^ c[0] ^ c[2], 0, 0, 0, 0};
  int words = 4;
  if (keyLength >= 24) {
    w[4] = lo ^ c[3] ^ c[5];
    w[5] = hi ^ c[4];
    w[0] ^= c[3];
    w[1] ^= c[4];
    w[2] ^= c[5];
    w[3] ^= c[3] ^ c[4];
    words = 6;
  }
  if (keyLength == 32) {
    w[6] = lo ^ c[6];
    w[7] = hi ^ c[6] ^ c[0];
    for (int i = 0; i < 6; ++i) w[i] ^= c[6];
    words = 8;
  }
  // Each word is stored little-endian in 4 bytes, and the words are wiped afterwards.
  for (int i = 0; i < words; ++i) StoreWord(key, i, w[i]);
  SecureZeroMemory(w, sizeof(w));
}
