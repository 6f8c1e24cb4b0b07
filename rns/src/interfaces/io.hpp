// Small POSIX helpers shared by the socket interfaces: an owned descriptor, a wake-up descriptor
// for poll loops, and SHA-256 for the discovery tokens.
#pragma once

#include "rns/bytes.hpp"

#include <cstdint>
#include <string>

namespace rns::io {

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd that a poll loop watches so other threads can wake it.
class Waker {
 public:
  Waker();
  int fd() const { return fd_.get(); }
  void wake();
  void drain();

 private:
  Fd fd_;
};

void set_nonblocking(int fd);

// strerror(errno) with a prefix, as a std::runtime_error message.
[[noreturn]] void throw_errno(const std::string& what);

Bytes sha256(ByteView data);

}  // namespace rns::io
