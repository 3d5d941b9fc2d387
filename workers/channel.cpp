/*
 * Moves bytes between a process and its worker: frames, each an 8-byte length then the payload,
 * over a stream socket, and one descriptor at a time over a packet socket with SCM_RIGHTS.
 * send_frame and receive_frame are built on send_all and receive_all, which carry on after partial
 * transfers and EINTR. Before each recv, receive_all calls wait_readable, so a deadline bounds
 * every wait within a frame. Both descriptor calls use DescriptorMessage.
 */
#include "workers/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer fail the send with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for readable bytes until `deadline`; none: no deadline.
Received wait_readable(int fd, const Clock::time_point* deadline) {
  if (!deadline) return Received::kFrame;  // recv waits
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Received::kTimedOut;
    pollfd polled{fd, POLLIN, 0};
    const int ready =
        ::poll(&polled, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (ready > 0) return Received::kFrame;
    // After EINTR the time left is recomputed and poll runs again.
    if (ready < 0 && errno != EINTR) return Received::kEnded;
  }
}

Received receive_all(int fd, char* data, size_t size, const Clock::time_point* deadline) {
  while (size > 0) {
    const Received ready = wait_readable(fd, deadline);
    if (ready != Received::kFrame) return ready;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0, a closed peer, ends the exchange even partway through a frame.
    if (n <= 0) return Received::kEnded;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Received::kFrame;
}

// One byte, with room beside it for the one descriptor SCM_RIGHTS carries.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  // The header points into this same object, so a copy would point at the original's buffers; that
  // is why copying is deleted.
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool send_frame(int fd, const std::string& bytes) {
  char length[8];
  // Byte i holds bits 8i to 8i+7: a 300-byte frame starts 2C 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(uint64_t{bytes.size()} >> (8 * i));
  return send_all(fd, length, sizeof length) && send_all(fd, bytes.data(), bytes.size());
}

Received receive_frame(int fd, std::string& bytes, const Clock::time_point* deadline,
                       uint64_t most) {
  unsigned char length[8];
  const Received got = receive_all(fd, reinterpret_cast<char*>(length), sizeof length, deadline);
  if (got != Received::kFrame) return got;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t{length[i]} << (8 * i);
  // The length is checked before resize, so an oversized length allocates nothing. A failed
  // allocation also ends the exchange.
  if (size > most) return Received::kEnded;
  try {
    bytes.resize(size);
  } catch (const std::exception&) {
    return Received::kEnded;
  }
  return receive_all(fd, &bytes[0], size, deadline);
}

bool send_descriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // Success means exactly the one data byte went. The descriptor stays open on the sender's side.
  return ::sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1;
}

int receive_descriptor(int socket) {
  DescriptorMessage received;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC sets close-on-exec atomically on arrival. A closed peer returns 0, which
    // gives -1 below.
    n = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (n != 1 || !header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}
