/*
 * Drives an RNode radio over a serial port or TCP: one thread opens the port, detects the device,
 * configures its radio and carries packets until the link fails or the interface stops. Bytes read
 * pass through the KISS parser to on_frame(), which delivers radio packets and records the
 * device's answers in reported_, where start_up() looks for them. send() queues outgoing packets
 * under a mutex and wakes serve(), which writes them. The port, the parser and reported_ have no
 * lock and belong to that thread.
 */
#include "interfaces/rnode.hpp"

#include "interfaces/framing.hpp"
#include "rns/log.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace rns {

namespace rnode {

// Only the payload is escaped; the command byte goes out as given, so it must not be a FEND or
// FESC value.
Bytes command_frame(std::uint8_t command, ByteView payload) {
  Bytes out{framing::KISS_FEND, command};
  Bytes escaped = framing::kiss_escape(payload);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.push_back(framing::KISS_FEND);
  return out;
}

// Four queries in one write. Each inner FEND closes one frame and opens the next, so no doubled
// delimiters are needed.
Bytes detect_sequence() {
  return {framing::KISS_FEND, CMD_DETECT, DETECT_REQUEST, framing::KISS_FEND, CMD_FW_VERSION, 0x00,
          framing::KISS_FEND, CMD_PLATFORM, 0x00, framing::KISS_FEND, CMD_MCU, 0x00, framing::KISS_FEND};
}

// Bits per second: spreading factor times symbol rate times the 4/coding_rate share of useful
// bits. For SF 8, coding rate 5 and 125000 Hz, a symbol lasts 256/125 = 2.048 ms, which gives 8 ×
// 0.8 / 2.048 × 1000 = 3125. The bandwidth must not be zero.
double on_air_bitrate(int spreading_factor, int coding_rate, std::uint32_t bandwidth_hz) {
  const double symbols_per_second_inv = std::ldexp(1.0, spreading_factor) / (bandwidth_hz / 1000.0);
  return spreading_factor * ((4.0 / coding_rate) / symbols_per_second_inv) * 1000.0;
}

std::pair<std::string, std::uint16_t> split_tcp_port(std::string_view port) {
  std::string_view rest = port.substr(port.starts_with("tcp://") ? 6 : 0);
  std::uint16_t number = RNodeInterface::TCP_PORT;
  // "host:port", "[v6]:port" or "[v6]"; a bare IPv6 address (several colons) has no port.
  std::string_view host = rest;
  const auto colon = rest.rfind(':');
  const bool bracketed = rest.starts_with('[');
  // A colon starts a port if it follows the closing bracket or is the sole colon. "[::1]:7000"
  // splits at the last colon, while "[::1]" and "fe80::1" keep the default port.
  if (colon != std::string_view::npos && (bracketed ? rest.find(']') < colon : rest.find(':') == colon)) {
    unsigned value = 0;
    const std::string_view digits = rest.substr(colon + 1);
    // Five digits at most keep the value at 99999 or below, so an accepted number cannot have
    // wrapped before the range check.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // If the port text is not a number from 1 to 65535, the colon and what follows stay part of
    // the host and the default port is used.
    if (ok && value > 0 && value <= 65535) {
      number = static_cast<std::uint16_t>(value);
      host = rest.substr(0, colon);
    }
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {std::string(host), number};
}

void FrameParser::reset() {
  in_frame_ = false;
  have_command_ = false;
  escape_ = false;
  overflow_ = false;
  payload_.clear();
}

// Parser state lives in the members, so a frame may be spread over any number of chunks. Unlike
// KissDeframer, this keeps the whole command byte and passes on every command, also with an empty
// payload; on_frame() checks the lengths.
void FrameParser::feed(ByteView chunk, const Sink& sink) {
  for (std::uint8_t b : chunk) {
    if (b == framing::KISS_FEND) {
      // Two FENDs in a row leave no command between them, so they produce no call.
      if (in_frame_ && have_command_ && !overflow_) sink(command_, std::move(payload_));
      // The closing FEND opens the next frame.
      reset();
      in_frame_ = true;
      continue;
    }
    if (!in_frame_) continue;
    if (!have_command_) {
      command_ = b;
      have_command_ = true;
      continue;
    }
    if (overflow_) continue;
    if (b == framing::KISS_FESC) {
      escape_ = true;
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (b == framing::KISS_TFEND) {
        b = framing::KISS_FEND;
      } else if (b == framing::KISS_TFESC) {
        b = framing::KISS_FESC;
      }
    }
    // Radio packets and the device's short reports have separate limits, so a runaway report
    // cannot grow to packet size.
    const std::size_t limit = command_ == CMD_DATA ? max_data_ : MAX_COMMAND_PAYLOAD;
    // A payload of exactly the limit is still accepted. One more byte discards the whole frame,
    // and the rest is skipped until the next FEND instead of being delivered truncated.
    if (payload_.size() >= limit) {
      overflow_ = true;
      payload_.clear();
      continue;
    }
    payload_.push_back(b);
  }
}

}  // namespace rnode

namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Needs at least four bytes; on_frame() checks the size first.
std::uint32_t be32(const Bytes& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Hundredths of a percent as a big-endian 16-bit value: 33.5 becomes 3350, sent as 0x0D 0x16.
// validate() caps the input at 100, so the value is at most 10000 and fits.
Bytes airtime_payload(double percent) {
  const auto v = static_cast<std::uint16_t>(std::lround(percent * 100.0));
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("RNodeInterface: " + what); }

}  // namespace

// Throws std::runtime_error at the first bad setting. The narrowing casts in
// configuration_frames() and the division in on_air_bitrate() rely on these ranges.
void RNodeSettings::validate() const {
  if (port.empty()) bad("no port");
  if (port.starts_with("ble://")) bad("Bluetooth LE ports are not supported");
  if (port.starts_with("tcp://") && port.size() == 6) bad("no host in " + port);
  if (frequency < 137'000'000u || frequency > 3'000'000'000u) bad("frequency out of range: " + std::to_string(frequency));
  if (bandwidth < 7'800u || bandwidth > 1'625'000u) bad("bandwidth out of range: " + std::to_string(bandwidth));
  if (txpower < 0 || txpower > 37) bad("txpower out of range: " + std::to_string(txpower));
  if (spreading_factor < 5 || spreading_factor > 12) bad("spreadingfactor out of range: " + std::to_string(spreading_factor));
  if (coding_rate < 5 || coding_rate > 8) bad("codingrate out of range: " + std::to_string(coding_rate));
  for (const auto& limit : {airtime_limit_short, airtime_limit_long}) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (limit && !(*limit >= 0.0 && *limit <= 100.0)) bad("airtime limit out of range: " + std::to_string(*limit));
  }
  if (id_callsign.size() > 32) bad("id_callsign is longer than 32 bytes");
  if (!id_callsign.empty() && !(id_interval && *id_interval > 0)) bad("id_callsign needs a positive id_interval");
}

// The frames go out in this order, with the radio switched on last, after its parameters have been
// sent.
std::vector<Bytes> RNodeSettings::configuration_frames() const {
  using namespace rnode;
  std::vector<Bytes> frames;
  Bytes freq;
  put_be32(freq, frequency);
  frames.push_back(command_frame(CMD_FREQUENCY, freq));
  Bytes bw;
  put_be32(bw, bandwidth);
  frames.push_back(command_frame(CMD_BANDWIDTH, bw));
  frames.push_back(command_frame(CMD_TXPOWER, Bytes{static_cast<std::uint8_t>(txpower)}));
  frames.push_back(command_frame(CMD_SF, Bytes{static_cast<std::uint8_t>(spreading_factor)}));
  frames.push_back(command_frame(CMD_CR, Bytes{static_cast<std::uint8_t>(coding_rate)}));
  if (airtime_limit_short) frames.push_back(command_frame(CMD_ST_ALOCK, airtime_payload(*airtime_limit_short)));
  if (airtime_limit_long) frames.push_back(command_frame(CMD_LT_ALOCK, airtime_payload(*airtime_limit_long)));
  frames.push_back(command_frame(CMD_RADIO_STATE, Bytes{RADIO_STATE_ON}));
  return frames;
}

// The base class is initialised before the members, so settings.common is read before settings is
// moved into cfg_. Bad settings throw here, before any port is opened.
RNodeInterface::RNodeInterface(RNodeSettings settings)
    : ThreadedInterface(settings.common, HW_MTU), cfg_(std::move(settings)), parser_(HW_MTU) {
  cfg_.validate();
  settings_.hw_mtu = HW_MTU;  // fixed for this interface type
  settings_.bitrate = static_cast<std::uint64_t>(
      rnode::on_air_bitrate(cfg_.spreading_factor, cfg_.coding_rate, cfg_.bandwidth));
}

// Stops here, while the members that run() works with still exist.
RNodeInterface::~RNodeInterface() { stop(); }

bool RNodeInterface::is_tcp() const { return cfg_.port.starts_with("tcp://"); }

std::string RNodeInterface::last_error() const {
  MutexLock lock(error_mu_);
  return last_error_;
}

void RNodeInterface::fail(std::string why) {
  MutexLock lock(error_mu_);
  last_error_ = std::move(why);
}

// Queues the framed packet and returns without waiting for the port, so true means accepted, not
// transmitted. It refuses while offline, stopping or with a full queue. The byte count is that of
// the packet before framing.
bool RNodeInterface::send(ByteView packet) {
  if (!outgoing() || !online() || stopping() || packet.empty()) return false;
  {
    MutexLock lock(queue_mu_);
    if (queue_.size() >= MAX_QUEUED_PACKETS) return false;
    queue_.push_back(framing::kiss_frame(packet));
  }
  count_tx(packet.size());
  waker().wake();
  return true;
}

bool RNodeInterface::open_port() {
  port_.reset();
  if (is_tcp()) {
    const auto [host, tcp_port] = rnode::split_tcp_port(cfg_.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(tcp_port).c_str(), &hints, &result) != 0 || !result) {
      fail("cannot resolve " + host);
      return false;
    }
    // Uses the first address the resolver returned. The socket turns non-blocking only after
    // connect(), so the connection attempt itself blocks the interface thread.
    io::Fd fd(::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool connected = fd.valid() && ::connect(fd.get(), result->ai_addr, result->ai_addrlen) == 0;
    ::freeaddrinfo(result);
    if (!connected) {
      fail("cannot connect to " + cfg_.port);
      return false;
    }
    // Without TCP_NODELAY, small command frames could be held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    io::set_nonblocking(fd.get());
    port_ = std::move(fd);
  } else {
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps
    // open() from waiting for a carrier signal.
    io::Fd fd(::open(cfg_.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      fail("cannot open " + cfg_.port);
      return false;
    }
    termios tty{};
    if (::tcgetattr(fd.get(), &tty) != 0) {
      fail(cfg_.port + " is not a serial port");
      return false;
    }
    // 115200 baud, 8N1, raw bytes, no hardware or software flow control.
    ::cfmakeraw(&tty);
    ::cfsetispeed(&tty, B115200);
    ::cfsetospeed(&tty, B115200);
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver.
    tty.c_cflag |= CS8 | CLOCAL | CREAD;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (::tcsetattr(fd.get(), TCSANOW, &tty) != 0) {
      fail("cannot configure " + cfg_.port);
      return false;
    }
    port_ = std::move(fd);
  }
  // A new connection starts clean: half a frame or an old detection answer from the previous one
  // must not count for this one.
  parser_.reset();
  reported_ = Reported{};
  return true;
}

// Writes everything or returns false, after which part of a frame may already be out. On a full
// buffer it waits up to two seconds for room; the limit applies to each wait, not to the whole
// call.
bool RNodeInterface::write_all(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(port_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{port_.get(), POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Runs on the interface thread, called by the parser for each complete frame. Reports with an
// unexpected length are ignored, so the earlier value stays.
void RNodeInterface::on_frame(std::uint8_t command, Bytes&& payload) {
  using namespace rnode;
  Reported& r = reported_;
  switch (command) {
    case CMD_DATA:
      // Radio packets that arrive during start-up are dropped, because run() sets the interface
      // online only once the configuration is confirmed.
      if (online() && !payload.empty()) deliver(payload);
      break;
    case CMD_DETECT:
      if (payload.size() == 1 && payload[0] == DETECT_RESPONSE) r.detected = true;
      break;
    case CMD_FW_VERSION:
      if (payload.size() == 2) r.firmware = std::pair<int, int>{payload[0], payload[1]};
      break;
    case CMD_FREQUENCY:
      if (payload.size() == 4) r.frequency = be32(payload);
      break;
    case CMD_BANDWIDTH:
      if (payload.size() == 4) r.bandwidth = be32(payload);
      break;
    case CMD_TXPOWER:
      if (payload.size() == 1) r.txpower = payload[0];
      break;
    case CMD_SF:
      if (payload.size() == 1) r.spreading_factor = payload[0];
      break;
    case CMD_CR:
      if (payload.size() == 1) r.coding_rate = payload[0];
      break;
    case CMD_RADIO_STATE:
      if (payload.size() == 1) r.radio_state = payload[0];
      break;
    case CMD_READY:
      // Lets serve() send the next packet when flow control is on.
      r.ready = true;
      break;
    case CMD_ERROR:
      r.error = true;
      fail("the device reported error 0x" + to_hex(payload));
      break;
    default:
      break;  // statistics and other reports are not needed by this node
  }
}

// Reads until the port has nothing more to give. False means the connection must be given up: the
// stream ended, a read failed, or the device reported an error.
bool RNodeInterface::read_available(short revents) {
  std::uint8_t buf[1024];
  bool got_any = false;
  while (true) {
    ssize_t n = ::read(port_.get(), buf, sizeof buf);
    if (n > 0) {
      got_any = true;
      // serve() measures the age of an unfinished frame from here.
      last_rx_ = std::chrono::steady_clock::now();
      parser_.feed(ByteView(buf, static_cast<std::size_t>(n)),
                   [this](std::uint8_t command, Bytes&& payload) { on_frame(command, std::move(payload)); });
      // Checked after each chunk, so an error report ends the connection even if more data is
      // waiting.
      if (reported_.error) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool nothing_now = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n == 0 && !is_tcp());
    if (!nothing_now) return false;  // end of stream, or the device went away (EIO)
    // A serial port reads 0 bytes when idle; one that hung up says so through poll.
    return got_any || !(revents & (POLLHUP | POLLERR | POLLNVAL));
  }
}

// Handles incoming frames until done() holds or the deadline passes. Both return true, so the
// caller must test its condition again; false means stopping or a lost port. With a null done it
// is a plain wait that still reads the device.
bool RNodeInterface::pump_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  using clock = std::chrono::steady_clock;
  while (!stopping()) {
    if (done && done()) return true;
    const auto now = clock::now();
    if (now >= deadline) return true;
    // The cast truncates, so 0.4 ms left would become 0 and poll() would spin; the extra
    // millisecond prevents that.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[2] = {{port_.get(), POLLIN, 0}, {waker().fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait)) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) waker().drain();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (!read_available(fds[0].revents)) return false;
    }
  }
  return false;
}

bool RNodeInterface::configuration_confirmed() const {
  const Reported& r = reported_;
  // Subtracts the smaller from the larger, since an unsigned difference would otherwise wrap. A
  // device that reports 868000061 Hz for a requested 868000000 Hz is 61 Hz off and passes the
  // limit of 100.
  const auto diff = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
  return r.frequency && diff(*r.frequency, cfg_.frequency) <= 100 && r.bandwidth == cfg_.bandwidth &&
         r.txpower == cfg_.txpower && r.spreading_factor == cfg_.spreading_factor &&
         r.radio_state == int{rnode::RADIO_STATE_ON};
}

// The order matters: the port gets time to settle, the device must identify itself with new enough
// firmware, and only then is the radio configured and its answers compared. False sends run() back
// to close the port and retry later.
bool RNodeInterface::start_up() {
  using clock = std::chrono::steady_clock;
  const bool tcp = is_tcp();
  if (!pump_until(clock::now() + OPEN_WAIT, nullptr)) return false;
  if (!write_all(rnode::detect_sequence())) return false;
  const auto detect_wait = tcp ? DETECT_WAIT_TCP : DETECT_WAIT_SERIAL;
  // Waits for both answers, but also returns true on timeout, so the checks below find out which
  // one is missing.
  if (!pump_until(clock::now() + detect_wait, [this] { return reported_.detected && reported_.firmware; })) return false;
  if (!reported_.detected) {
    fail("no RNode detected on " + cfg_.port);
    return false;
  }
  if (!reported_.firmware) {
    fail("the device on " + cfg_.port + " did not report its firmware version");
    return false;
  }
  const auto [major, minor] = *reported_.firmware;
  if (major < rnode::MIN_FW_MAJOR || (major == rnode::MIN_FW_MAJOR && minor < rnode::MIN_FW_MINOR)) {
    fail("firmware " + std::to_string(major) + "." + std::to_string(minor) + " on " + cfg_.port + " is too old (" +
         std::to_string(rnode::MIN_FW_MAJOR) + "." + std::to_string(rnode::MIN_FW_MINOR) + " or newer is needed)");
    return false;
  }
  for (const Bytes& frame : cfg_.configuration_frames()) {
    if (!write_all(frame)) return false;
  }
  const auto validate_wait = tcp ? VALIDATE_WAIT_TCP : VALIDATE_WAIT_SERIAL;
  if (!pump_until(clock::now() + validate_wait, [this] { return configuration_confirmed(); })) return false;
  if (!configuration_confirmed()) {
    fail("the device on " + cfg_.port + " did not confirm its radio configuration");
    return false;
  }
  if (!pump_until(clock::now() + SETTLE_WAIT, nullptr)) return false;
  // Clears the reason left by an earlier attempt, so it is not reported for a later loss of the
  // link.
  fail("");
  return true;
}

// Alternates between emptying the queue and sleeping in poll() until the device sends something or
// the waker fires. An early return means the link failed; only a requested stop reaches the
// farewell commands at the end.
void RNodeInterface::serve() {
  using clock = std::chrono::steady_clock;
  // No ready report is awaited before the first packet, so flow control starts out open.
  reported_.ready = true;
  {
    MutexLock lock(queue_mu_);
    queue_.clear();
  }
  while (!stopping()) {
    // Hand the device what it can take now.
    while (!cfg_.flow_control || reported_.ready) {
      Bytes frame;
      {
        // The lock covers only the pop, so a slow port write does not block callers of send().
        MutexLock lock(queue_mu_);
        if (queue_.empty()) break;
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!write_all(frame)) return;
      if (cfg_.flow_control) reported_.ready = false;
      const auto now = clock::now();
      if (!first_tx_) first_tx_ = now;
      // Station identification: the callsign goes out once the interval has passed since the
      // first transmission, and the interval starts again with the next one.
      if (!cfg_.id_callsign.empty() &&
          now - *first_tx_ >= std::chrono::duration<double>(cfg_.id_interval.value_or(0))) {
        // With an interval of 600 s and a first packet at 0 s, a packet at 610 s is followed by
        // the callsign. The timer then stays unset until the next packet.
        const std::string& id = cfg_.id_callsign;
        if (!write_all(framing::kiss_frame(ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())))) return;
        first_tx_.reset();
      }
    }
    // Sleeps without limit unless a frame is half received; then it wakes when that frame's time
    // is up.
    int timeout = -1;
    if (parser_.in_frame()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_rx_ + PARTIAL_FRAME_TIMEOUT - clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0)) + 1;
    }
    pollfd fds[2] = {{port_.get(), POLLIN, 0}, {waker().fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) waker().drain();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (!read_available(fds[0].revents)) {
        // An error the device reported itself already has its reason recorded, and this general
        // message would overwrite it.
        if (!reported_.error) fail("lost the device on " + cfg_.port);
        return;
      }
    } else if (parser_.in_frame() && clock::now() - last_rx_ >= PARTIAL_FRAME_TIMEOUT) {
      parser_.reset();  // a frame the device never finished
    }
  }
  // Leaving: radio off, then tell the device the host is gone.
  write_all(rnode::command_frame(rnode::CMD_RADIO_STATE, Bytes{rnode::RADIO_STATE_OFF}));
  // Both results are ignored, as the port is closed next whether or not the device took the
  // commands.
  write_all(rnode::command_frame(rnode::CMD_LEAVE, Bytes{rnode::LEAVE_VALUE}));
}

void RNodeInterface::report_failure() {
  // Once per reason: a device that keeps refusing is retried every few seconds, and saying so
  // each time would bury everything else on the console.
  const std::string why = last_error();
  // An unchanged reason is logged once; run() clears the remembered one after a successful start,
  // so a recurrence is logged again.
  if (why.empty() || why == reported_failure_) return;
  reported_failure_ = why;
  log_line(std::string(type()) + "[" + name() + "]: " + why + "; trying again every " +
           std::to_string(REOPEN_WAIT.count()) + " s");
}

// The interface thread's cycle: open, start up, serve, close, wait, repeat until stopped. Every
// failure takes the same path, so each attempt begins with a newly opened port.
void RNodeInterface::run() {
  while (!stopping()) {
    if (open_port() && start_up()) {
      reported_failure_.clear();
      // Must come before serve(), because send() and on_frame() both refuse packets while offline.
      set_online(true);
      serve();
      set_online(false);
    }
    if (!stopping()) report_failure();
    port_.reset();
    // The identification interval does not carry over to the next connection.
    first_tx_.reset();
    if (stopping()) break;
    // Reopen later; stop() cuts the wait short.
    pollfd wait{waker().fd(), POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(REOPEN_WAIT).count()));
    if (wait.revents & POLLIN) waker().drain();
  }
}

}  // namespace rns
