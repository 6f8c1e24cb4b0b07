#include "interfaces/tcp_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace rns {

TCPClientInterface::TCPClientInterface(TcpClientSettings settings)
    : ThreadedInterface(settings.common, DEFAULT_HW_MTU), cfg_(std::move(settings)), reconnects_(true),
      peer_(cfg_.target_host + ":" + std::to_string(cfg_.target_port)) {}

TCPClientInterface::TCPClientInterface(InterfaceSettings settings, int connected_fd, Interface* parent,
                                       std::string peer)
    : ThreadedInterface(std::move(settings), DEFAULT_HW_MTU, parent), reconnects_(false), peer_(std::move(peer)),
      sock_(connected_fd) {
  cfg_.common = settings_;
}

TCPClientInterface::~TCPClientInterface() { stop(); }

void TCPClientInterface::configure_socket(int fd) const {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const bool i2p = cfg_.i2p_tunneled;
  int user_timeout_ms = (i2p ? 45 : 24) * 1000;
  int idle = i2p ? 10 : 5;
  int interval = i2p ? 9 : 2;
  int count = i2p ? 5 : 12;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

namespace {

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, so the interface's
// thread waits for `done` or its own waker instead, and a lookup still running when the interface
// stops finishes (and frees this) by itself.
struct Lookup {
  io::Waker done;
  Mutex mu;
  std::optional<sockaddr_storage> address GUARDED_BY(mu);
  socklen_t length GUARDED_BY(mu) = 0;
};

std::shared_ptr<Lookup> start_lookup(const std::string& host, std::uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) == 0 && result != nullptr) {
      // The first result of name resolution.
      MutexLock lock(lookup->mu);
      sockaddr_storage address{};
      std::memcpy(&address, result->ai_addr, std::min<std::size_t>(result->ai_addrlen, sizeof address));
      lookup->address = address;
      lookup->length = static_cast<socklen_t>(std::min<std::size_t>(result->ai_addrlen, sizeof address));
    }
    if (result != nullptr) ::freeaddrinfo(result);
    lookup->done.wake();
  }).detach();
  return lookup;
}

}  // namespace

short TCPClientInterface::wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return 0;
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, events, 0}, {waker().fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return 0;
    if (n <= 0) continue;
    if (fds[0].revents != 0) return fds[0].revents;
    // A send() queuing a frame wakes us too; serve() looks at the queue itself.
    waker().drain();
    if (stopping()) return 0;
  }
}

bool TCPClientInterface::connect_once() {
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = start_lookup(cfg_.target_host, cfg_.target_port);
  } catch (const std::system_error&) {
    return false;  // no thread to be had now: tried again at the next attempt
  }
  if (!(wait_for(lookup->done.fd(), POLLIN, std::nullopt) & POLLIN)) return false;
  sockaddr_storage address;
  socklen_t length;
  {
    MutexLock lock(lookup->mu);
    if (!lookup->address) return false;
    address = *lookup->address;
    length = lookup->length;
  }
  io::Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  io::set_nonblocking(fd.get());
  bool connected = false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const short revents = wait_for(fd.get(), POLLOUT, Clock::now() + CONNECT_TIMEOUT);
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!connected) return false;
  configure_socket(fd.get());
  sock_ = std::move(fd);
  return true;
}

void TCPClientInterface::open() {
  if (reconnects_) {
    // Name lookup and connect happen on the interface's thread: start() never waits on them.
    MutexLock lock(out_mu_);
    first_attempt_ = true;
    return;
  }
  io::set_nonblocking(sock_.get());
  configure_socket(sock_.get());
  set_online(true);
}

bool TCPClientInterface::send(ByteView packet) {
  if (!outgoing() || stopping()) return false;
  {
    MutexLock lock(out_mu_);
    if (!online() && !first_attempt_) return false;
    if (out_.size() - out_pos_ + packet.size() * 2 + 3 > MAX_QUEUED_BYTES) return false;
    if (cfg_.kiss_framing) {
      framing::kiss_frame_into(packet, out_);
    } else {
      framing::hdlc_frame_into(packet, out_);
    }
  }
  count_tx(packet.size());
  waker().wake();
  return true;
}

std::unique_ptr<framing::Deframer> TCPClientInterface::make_deframer() const {
  if (cfg_.kiss_framing) return std::make_unique<framing::KissDeframer>(hw_mtu());
  return std::make_unique<framing::HdlcDeframer>(hw_mtu(), hw_mtu() + settings_.ifac_size);
}

void TCPClientInterface::serve() {
  auto deframer = make_deframer();
  std::uint8_t buf[16384];
  const framing::FrameSink sink = [this](Bytes&& frame) { deliver(frame); };
  while (!stopping()) {
    bool want_write;
    {
      MutexLock lock(out_mu_);
      want_write = out_pos_ < out_.size();
    }
    pollfd fds[2] = {{sock_.get(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {waker().fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) waker().drain();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) deframer->feed(ByteView(buf, static_cast<std::size_t>(n)), sink);
    }
    if (fds[0].revents & POLLOUT) {
      MutexLock lock(out_mu_);
      ssize_t n = ::send(sock_.get(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) out_pos_ += static_cast<std::size_t>(n);
      if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
      } else if (out_pos_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
      }
    }
  }
  // Stopping: what is queued (a link's LINKCLOSE sent as the stack stops) goes to the socket
  // once, without waiting; the kernel still delivers it after the close.
  MutexLock lock(out_mu_);
  if (out_pos_ < out_.size()) ::send(sock_.get(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void TCPClientInterface::run() {
  if (reconnects_) {
    const bool connected = connect_once();
    MutexLock lock(out_mu_);
    first_attempt_ = false;
    if (connected) {
      set_online(true);  // before the flag falls, so send() never sees neither
    } else {
      out_.clear();  // queued for a connection that did not come
      out_pos_ = 0;
    }
  }
  int failures = 0;
  while (!stopping()) {
    if (sock_.valid()) {
      failures = 0;
      set_online(true);
      serve();
      set_online(false);
      sock_.reset();
      {
        // A half-written frame must not run into the next connection.
        MutexLock lock(out_mu_);
        out_.clear();
        out_pos_ = 0;
      }
      if (!reconnects_) break;
      if (stopping()) break;
    } else if (cfg_.max_reconnect_tries && ++failures > *cfg_.max_reconnect_tries) {
      break;
    }
    // Wait before the next attempt; stop() cuts the wait short.
    pollfd wait{waker().fd(), POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(RECONNECT_WAIT).count()));
    if (wait.revents & POLLIN) waker().drain();
    if (stopping()) break;
    connect_once();
  }
  set_online(false);
  finished_ = true;
  if (!stopping()) announce_detach();  // nothing after this: the owner may destroy us inside it
}

}  // namespace rns
