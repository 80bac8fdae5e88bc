// Wire format of the Vessik bus: the 64-byte header, the flags, and the AES-256-CBC envelope
// that covers everything from byte 28 on.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

inline constexpr uint32_t ObMagicRequest = 0xAC503111u;
inline constexpr uint32_t ObMagicReply = 0xAC503222u;
inline constexpr uint32_t ObMessageVersion = 2;

inline constexpr uint32_t ObFlagPlain = 0x00000001u;
inline constexpr uint32_t ObFlagEncrypted = 0x00000002u;
inline constexpr uint32_t ObFlagAsync = 0x00000004u;
inline constexpr uint32_t ObFlagReply = 0x80000000u;

// Bytes 0..27 travel in the clear; the envelope starts here.
inline constexpr uint32_t ObEncryptedRegionOffset = 28;
inline constexpr uint32_t ObHeaderSize = 64;
inline constexpr uint32_t ObBusKeySize = 32;
inline constexpr uint32_t ObIvSize = 16;

#pragma pack(push, 1)
struct ObMessageHeader {
  uint32_t magic;             // 0
  uint32_t version;           // 4: only the low 16 bits are compared
  uint32_t flags;             // 8
  uint8_t iv[16];             // 12
  uint64_t sendTime;          // 28: local time as FILETIME; first encrypted byte
  uint32_t reserved1;         // 36
  uint64_t messageId;         // 40
  uint32_t threadId;          // 48
  uint16_t senderNameOffset;  // 52
  uint16_t replyToOffset;     // 54
  uint16_t payloadOffset;     // 56: 0 = empty text (one NUL)
  uint16_t reserved2;         // 58
  uint32_t payloadSize;       // 60
};
#pragma pack(pop)
static_assert(sizeof(ObMessageHeader) == 64, "the header is 64 bytes on the wire");
static_assert(offsetof(ObMessageHeader, sendTime) == 28);
static_assert(offsetof(ObMessageHeader, messageId) == 40);
static_assert(offsetof(ObMessageHeader, payloadSize) == 60);

// Size written for an encrypted message whose plain form has plainSize bytes (>= 28):
// PKCS #7 always adds 1..16 bytes. 0 when the result does not fit in 32 bits.
uint32_t ObEncryptedSize(uint32_t plainSize);

// True when [offset, offset + size) lies inside a message of messageSize bytes (no overflow).
inline bool ObRangeInside(uint32_t offset, uint32_t size, uint32_t messageSize) {
  return offset <= messageSize && size <= messageSize - offset;
}

// Payload location test used by the receiver: offset 0 stands for the empty text.
bool ObPayloadInside(const ObMessageHeader* header, uint32_t messageSize);

// mode ObAesEncrypt or ObAesDecrypt; output may be the input; *size: capacity in, bytes written out.
// 0, ERROR_INVALID_PARAMETER for a refused argument, else the failing CNG status.
inline constexpr uint32_t ObAesEncrypt = 1;
inline constexpr uint32_t ObAesDecrypt = 2;
NTSTATUS AesCbcCrypt(uint32_t mode, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t* size, const uint8_t* key, const uint8_t* iv);

// Creation time of the process with id 4, found once per process; 0 until found.
extern std::atomic<uint64_t> BusKeyBootValue;

// Looks BusKeyBootValue up when it is still 0; returns the value (0 when it cannot be found).
uint64_t ObFindBusKeyBootValue();

// Builds keyLength (16, 24 or 32) key bytes from a boot value and the build's key constants.
void ObBuildBusKey(uint64_t bootValue, uint8_t* key, uint32_t keyLength);
