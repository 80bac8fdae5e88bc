// The bus receive path (header checks, decryption, reply-to and payload framing, the reply map)
// on arbitrary datagrams. Input: one control byte, then the message. Control bit 0 encrypts
// bytes 28.. under the bus key first, so that the checks behind the decryption are reached;
// bits 1-2 pick the kind of reply entry that waits for id 42 (none, callback, copy, allocate).
#include <cstdint>
#include <cstring>
#include <vector>

#include "bus/vessik.h"

namespace {

volatile uint8_t sink;

class Receiver : public ObVessik {
 public:
  void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE) override {
    // What a host server reads of a request that passed.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header);
    uint8_t sum = 0;
    if (header->replyToOffset) sum ^= bytes[header->replyToOffset];
    if (header->payloadOffset && ObPayloadInside(header, size))
      for (uint32_t i = 0; i < header->payloadSize; ++i) sum ^= bytes[header->payloadOffset + i];
    sink = sum;
  }
};

void OnReply(ObVessik*, ObMessageHeader* reply, uint32_t size, PTP_CALLBACK_INSTANCE, void*) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) sum ^= reinterpret_cast<const uint8_t*>(reply)[i];
  sink = sum;
}

struct Endpoints {
  Receiver receiver;
  ObVessik sink;
  Endpoints() {
    receiver.Open(L"fuzz_bus_receive_%pid%", nullptr, 0, 0, nullptr);
    sink.Open(L"fuzz_bus_sink_%pid%", nullptr, 0, 0, nullptr);
  }
};

// Registers a reply entry for id 42 the way Transmit does for a request (a real write to the sink).
void Expect(Endpoints& e, uint32_t kind, char* buffer, uint32_t* size, void** block) {
  ObReplyEntry entry;
  entry.kind = kind;
  if (kind == ObReplyKindCallback) {
    entry.u.callback.replyCallback = OnReply;
  } else if (kind == ObReplyKindCopy) {
    entry.u.copy.buffer = buffer;
    entry.u.copy.capacity = 64;
    entry.u.copy.payloadSize = size;
  } else {
    entry.u.allocate.block = block;
    entry.u.allocate.payloadSize = size;
  }
  auto* message = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, ObHeaderSize));
  ObSendOptions options;
  options.flags = ObFlagPlain;
  e.receiver.Transmit(e.sink.OwnName().c_str(), 42, message, ObHeaderSize, options, &entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoints* endpoints = new Endpoints;
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> message(data + 1, data + size);
  if ((control & 1) && message.size() >= ObEncryptedRegionOffset) {
    uint8_t key[ObBusKeySize];
    ObBuildBusKey(ObFindBusKeyBootValue(), key, sizeof key);
    const uint32_t plain = static_cast<uint32_t>(message.size());
    message.resize(ObEncryptedSize(plain));
    uint32_t written = static_cast<uint32_t>(message.size()) - ObEncryptedRegionOffset;
    if (plain > ObEncryptedRegionOffset &&
        AesCbcCrypt(ObAesEncrypt, message.data() + ObEncryptedRegionOffset, plain - ObEncryptedRegionOffset,
                    message.data() + ObEncryptedRegionOffset, &written, key, message.data() + 12) == 0)
      message.resize(ObEncryptedRegionOffset + written);
    else
      message.resize(plain);
  }
  // An entry that got no reply stays in the map for the next input: what it points at must live on.
  static char buffer[64];
  static uint32_t payloadSize = 0;
  static void* block = nullptr;
  if (block) HeapFree(GetProcessHeap(), 0, block);
  block = nullptr;
  const uint32_t kind = (control >> 1) & 3;
  if (kind) Expect(*endpoints, kind, buffer, &payloadSize, &block);
  endpoints->receiver.Receive(message.data(), static_cast<uint32_t>(message.size()), nullptr);
  return 0;
}
