// The host server's checks of one delivered request: framing, JSON, the request's envelope and
// routing, as the bus hands a decrypted message to OstrikServer::OnReceive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/entry.h"
#include "host/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        // "Close" sets the stop event; the server sends nothing, its endpoint never being opened.
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return StopEvent != nullptr;
    }();
    if (!ready) return 0;
    // The bus only delivers messages that hold a whole header; a copy of the input's own size
    // lets the sanitizer see every read past it.
    std::vector<std::uint8_t> message(data, data + size);
    auto* header = message.empty() ? nullptr : reinterpret_cast<ObMessageHeader*>(message.data());
    if (header && size >= sizeof(ObMessageHeader)) {
        // A reply would go out to whatever endpoint the input names.
        header->replyToOffset = 0;
    } else {
        header = nullptr;
    }
    OstrikServer::GetInstance().OnReceive(header, static_cast<std::uint32_t>(size), nullptr);
    return 0;
}
