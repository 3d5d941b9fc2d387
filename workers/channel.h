// A worker's channel: frames of bytes over a stream socket, and descriptors
// passed over a packet socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using Clock = std::chrono::steady_clock;

// A frame: its length as 8 bytes, little-endian, then its bytes.
bool send_frame(int fd, const std::string& bytes);

enum class Received { kFrame, kEnded, kTimedOut };

// Waits at most until `deadline` (none: for ever). A frame of more than
// `most` bytes ends the exchange.
Received receive_frame(int fd, std::string& bytes, const Clock::time_point* deadline,
                       uint64_t most = UINT64_MAX);

// Passes descriptor `fd` over the packet socket `socket` (SCM_RIGHTS).
bool send_descriptor(int socket, int fd);
// The descriptor passed, close-on-exec; -1 once the other end is closed.
int receive_descriptor(int socket);
