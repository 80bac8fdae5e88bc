// Raw sockets as a peer in another language, or an attacker, uses them (Linux): the hash that
// names endpoints and objects, records with descriptors passed along, and a socket whose close
// lingers.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// The first 20 bytes of the SHA-256 of text, in 40 lowercase hex digits.
std::string Sha256Hex20(const std::string& text);

// One record on a connected socket with fds passed along (none: no control data): sendmsg's
// result, errno set on failure.
ssize_t SendRecord(int socket, const void* data, size_t size, const std::vector<int>& fds, int flags);

// A connected loopback TCP socket whose close lingers for lingerSeconds: its send queue is full
// and its peer (also handed out, to be kept open) never reads.
bool LingeringSocket(int* tcp, int* peer, int lingerSeconds);

}  // namespace test_support
