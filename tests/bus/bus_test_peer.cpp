// The other process of the bus tests. Modes:
//   serve <own> <back> <ioflags>  echo every request to <back> with its encryption; answer bus
//                                 requests with Reply; "big N" sends N bytes back, "pair" two
//                                 messages back to back, "quit" ends.
//   hold <own>                    keep an endpoint open until killed
//   open <own>                    print the result of Open
//   key                           print the bus key in hex
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/vessik.h"
#include "platform/text.h"

namespace {

class Server : public ObVessik {
 public:
  std::wstring back;
  HANDLE quit = nullptr;

  ~Server() override { Stop(); }

  void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE) override {
    if (!ObPayloadInside(header, size)) return;
    const char* base = reinterpret_cast<const char*>(header);
    std::string text = header->payloadOffset ? std::string(base + header->payloadOffset,
                                                           strnlen(base + header->payloadOffset, header->payloadSize))
                                             : std::string();
    ObSendOptions options;
    options.flags = header->flags & (ObFlagPlain | ObFlagEncrypted);
    options.openTimeout = 2000;
    if (header->replyToOffset) {
      std::string answer = "re:" + text;
      Reply(header, answer.c_str());
      return;
    }
    if (text == "quit") {
      SetEvent(quit);
    } else if (text.rfind("big ", 0) == 0) {
      uint32_t n = static_cast<uint32_t>(std::strtoul(text.c_str() + 4, nullptr, 10));
      std::string big(n, 'b');
      big[n - 1] = '\0';
      Send(back.c_str(), big.data(), n, options, 0);
    } else if (text == "pair") {
      Send(back.c_str(), "first", ObSizeText, options, 0);
      ObSendOptions second = options;
      second.flags = header->flags & (ObFlagPlain | ObFlagEncrypted);
      Send(back.c_str(), "second", ObSizeText, second, 0);
    } else {
      Send(back.c_str(), text.c_str(), ObSizeText, options, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "key") {
    ObVessik endpoint;
    uint8_t key[32];
    endpoint.GetKeyMaterial(key, 32, nullptr);
    for (uint8_t b : key) std::printf("%02x", b);
    std::printf("\n");
    return 0;
  }
  if (argc < 3) return 2;
  std::wstring own = platform::ToWide(argv[2]);
  if (mode == "open") {
    ObVessik endpoint;
    std::printf("%u\n", static_cast<unsigned>(endpoint.Open(own.c_str(), nullptr, 0, 0, nullptr)));
    return 0;
  }
  if (mode == "hold") {
    ObVessik endpoint;
    DWORD error = endpoint.Open(own.c_str(), nullptr, 0, 0, nullptr);
    std::printf("ready %u\n", static_cast<unsigned>(error));
    for (;;) Sleep(1000);
  }
  if (mode == "serve" && argc >= 5) {
    Server server;
    server.back = platform::ToWide(argv[3]);
    server.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = server.Open(own.c_str(), nullptr, 0, static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                              nullptr);
    std::printf("ready %u\n", static_cast<unsigned>(error));
    if (error) return 1;
    WaitForSingleObject(server.quit, 60000);
    server.Stop();
    CloseHandle(server.quit);
    return 0;
  }
  return 2;
}
