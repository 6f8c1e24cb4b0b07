/*
 * Plays several radio modems that share one channel, with a TCP connection on loopback standing
 * for each modem's serial line. A single thread runs a poll loop: read_from decodes KISS frames,
 * on_command answers them, transmit queues data frames for as long as they would occupy the air,
 * and land delivers them to the other modems. That thread alone uses the modems and the queue
 * while it runs, so they need no lock; the loss settings and statistics are shared with the test
 * under mu. The destructor wakes and joins the thread before it closes the sockets.
 */
#include "support/simulated_radio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bracken::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// FEND marks frame boundaries, so inside a payload it is sent as FESC TFEND, and FESC itself as
// FESC TFESC.
constexpr std::uint8_t FEND = 0xC0, FESC = 0xDB, TFEND = 0xDC, TFESC = 0xDD;
// The device protocol's command bytes this modem answers.
constexpr std::uint8_t CMD_DATA = 0x00, CMD_RADIO_STATE = 0x06, CMD_DETECT = 0x08, CMD_LEAVE = 0x0A,
                       CMD_READY = 0x0F, CMD_PLATFORM = 0x48, CMD_MCU = 0x49, CMD_FW_VERSION = 0x50;
constexpr std::uint8_t DETECT_REQUEST = 0x73, DETECT_RESPONSE = 0x46;

// Command 0x00 with payload 01 C0 becomes C0 00 01 DB DC C0. The command byte is not escaped, so
// it must be neither FEND nor FESC.
Bytes kiss(std::uint8_t command, const Bytes& payload) {
  Bytes out{FEND, command};
  for (std::uint8_t b : payload) {
    if (b == FEND) {
      out.push_back(FESC);
      out.push_back(TFEND);
    } else if (b == FESC) {
      out.push_back(FESC);
      out.push_back(TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FEND);
  return out;
}

// One connected host. Its radio starts off, and until the host turns it on it neither sends nor
// hears frames.
struct Modem {
  int fd = -1;
  bool radio_on = false;
  // KISS receive state.
  bool in_frame = false, have_command = false, escape = false;
  std::uint8_t command = 0;
  Bytes payload;
};

// A lost frame is queued like the others: it still takes up air time, and its sender is still told
// when it ends.
struct InFlight {
  Clock::time_point ends;
  int sender;  // modem id
  Bytes frame;
  bool lost;
};

}  // namespace

struct SimulatedRadio::State {
  Options options;
  int listener = -1;
  int wake = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Touched only by the thread.
  std::map<int, Modem> modems;  // by id
  int next_id = 1;
  std::deque<InFlight> air;
  // When the shared channel falls silent. It starts at the clock's epoch, so the first frame need
  // not wait.
  Clock::time_point air_free{};
  std::mt19937_64 random;

  mutable std::mutex mu;
  Stats stats;       // guarded by mu
  double loss = 0;   // guarded by mu
  int lose_skip = 0; // guarded by mu
  int lose_next = 0; // guarded by mu

  // Sends everything or gives up, as send may accept only part of the bytes. It runs on the
  // radio's only thread, so a host that stops reading holds up the other modems until the send
  // time-out set in run() expires.
  void write_to(Modem& m, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(m.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // a modem whose host went away: its read side notices
      }
    }
  }

  void on_command(int id, Modem& m, std::uint8_t command, Bytes payload) {
    switch (command) {
      case CMD_DETECT:
        if (payload.size() == 1 && payload[0] == DETECT_REQUEST) write_to(m, kiss(CMD_DETECT, {DETECT_RESPONSE}));
        break;
      case CMD_FW_VERSION:
        write_to(m, kiss(CMD_FW_VERSION, {static_cast<std::uint8_t>(options.firmware.first),
                                          static_cast<std::uint8_t>(options.firmware.second)}));
        break;
      case CMD_PLATFORM: write_to(m, kiss(CMD_PLATFORM, {0x80})); break;
      case CMD_MCU: write_to(m, kiss(CMD_MCU, {0x81})); break;
      case CMD_LEAVE: m.radio_on = false; break;
      case CMD_RADIO_STATE:
        // Only 0x01 turns the radio on, and any other single byte turns it off. A payload of
        // another length changes nothing but is still echoed.
        if (payload.size() == 1) m.radio_on = payload[0] == 0x01;
        write_to(m, kiss(CMD_RADIO_STATE, payload));
        break;
      case CMD_DATA: transmit(id, m, std::move(payload)); break;
      default:
        // Frequency, bandwidth, power, spreading factor, coding rate, airtime limits: the device
        // reports the value now in force, which is the one asked for.
        if (command < 0x20) write_to(m, kiss(command, payload));
        break;
    }
  }

  // Frames that are empty, above the MTU or sent with the radio off are dropped here without a
  // CMD_READY and are not counted.
  void transmit(int id, Modem& m, Bytes frame) {
    if (!m.radio_on || frame.empty() || frame.size() > options.mtu) return;
    const auto now = Clock::now();
    const double seconds = static_cast<double>(frame.size()) * 8.0 / options.bitrate;
    // A frame waits for the channel to clear. At 8000 bit/s, 100 bytes take 0.1 s; a second such
    // frame handed over 0.05 s after the first starts at 0.1 s and ends at 0.2 s.
    const auto start = std::max(now, air_free);
    air_free = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    double loss_now;
    {
      std::lock_guard lock(mu);
      loss_now = loss;
      stats.frames++;
      stats.bytes += frame.size();
      stats.air_seconds += seconds;
    }
    // The draw lies in [0, 1), so a loss of 0 never drops a frame and a loss of 1 always does. A
    // number is drawn even when loss is 0, which keeps the sequence for a seed independent of the
    // loss setting.
    bool lost = std::uniform_real_distribution<double>(0.0, 1.0)(random) < loss_now;
    {
      std::lock_guard lock(mu);
      // With a skip of 1 and a count of 2, the next frame passes this step and the two after it
      // are lost. A skipped frame can still be lost by the random draw.
      if (lose_skip > 0) {
        lose_skip--;
      } else if (lose_next > 0) {
        lose_next--;
        lost = true;
      }
      if (lost) stats.lost++;
    }
    // air_free never moves back, so the queue stays ordered by end time and land needs to look
    // only at its front.
    air.push_back({air_free, id, std::move(frame), lost});
  }

  // Frames whose air time is over reach every other modem with its radio on.
  void land(Clock::time_point now) {
    while (!air.empty() && air.front().ends <= now) {
      InFlight f = std::move(air.front());
      air.pop_front();
      if (!f.lost) {
        const Bytes wire = kiss(CMD_DATA, f.frame);
        for (auto& [id, m] : modems) {
          // The radio state is checked on arrival, so a modem switched on while the frame was in
          // the air still hears it.
          if (id != f.sender && m.radio_on) write_to(m, wire);
        }
      }
      // The sender is looked up by id because it may have disconnected meanwhile. It gets
      // CMD_READY for a lost frame too, so it cannot tell that the frame was lost.
      if (auto it = modems.find(f.sender); it != modems.end()) write_to(it->second, kiss(CMD_READY, {0x01}));
    }
  }

  // Returns false once the connection has ended or failed, and run() then removes the modem. The
  // decoder state lives in the Modem, so a frame may be spread over several reads.
  bool read_from(int id, Modem& m) {
    std::uint8_t buf[2048];
    ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      std::uint8_t b = buf[i];
      // One FEND both ends a frame and opens the next. Repeated FENDs do nothing, since no command
      // byte came between them, and bytes before the first FEND are skipped.
      if (b == FEND) {
        if (m.in_frame && m.have_command) on_command(id, m, m.command, std::move(m.payload));
        m.payload.clear();
        m.in_frame = true;
        m.have_command = false;
        m.escape = false;
        continue;
      }
      if (!m.in_frame) continue;
      if (!m.have_command) {
        m.command = b;
        m.have_command = true;
        continue;
      }
      if (b == FESC) {
        m.escape = true;
        continue;
      }
      if (m.escape) {
        m.escape = false;
        if (b == TFEND) b = FEND;
        else if (b == TFESC) b = FESC;
      }
      // Bytes beyond 4096 are dropped, so a stream without a closing FEND cannot grow the buffer
      // without limit.
      if (m.payload.size() < 4096) m.payload.push_back(b);
    }
    return true;
  }

  // Copies the counts into stats, because the test's thread must not read modems itself.
  void count_modems() {
    std::lock_guard lock(mu);
    stats.modems = static_cast<int>(modems.size());
    stats.radios_on = static_cast<int>(std::count_if(modems.begin(), modems.end(), [](auto& e) { return e.second.radio_on; }));
  }

  void run() {
    while (!stopping) {
      // The listener and the wake descriptor come first, so the modem ids[i] belongs to fds[i +
      // 2].
      std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      std::vector<int> ids;
      for (auto& [id, m] : modems) {
        fds.push_back({m.fd, POLLIN, 0});
        ids.push_back(id);
      }
      int timeout = -1;
      if (!air.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(air.front().ends - Clock::now());
        // The cast cuts off fractions: 3.7 ms left becomes 3, and the added 1 makes poll wake
        // after the frame ends instead of spinning just before it. With nothing in the air, -1
        // waits for an event.
        timeout = static_cast<int>(std::max<long long>(left.count(), 0)) + 1;
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
      }
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          timeval limit{2, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          // Ids are never reused, so a frame still in the air cannot be credited to a later
          // connection. The new modem is polled from the next round on.
          modems[next_id++].fd = fd;
        }
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = modems.find(ids[i]);
        if (it == modems.end()) continue;
        if (!read_from(ids[i], it->second)) {
          ::close(it->second.fd);
          modems.erase(it);
        }
      }
      land(Clock::now());
      count_modems();
    }
  }
};

SimulatedRadio::SimulatedRadio(Options options) : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->loss = options.loss;
  s_->random.seed(options.seed);
  s_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s_->listener < 0 || ::bind(s_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listener, 8) != 0 || ::getsockname(s_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s_->listener >= 0) ::close(s_->listener);
    throw std::runtime_error("simulated radio: cannot listen on 127.0.0.1");
  }
  s_->port = ntohs(addr.sin_port);
  s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, when everything the thread reads has been set. The raw pointer stays valid
  // because the destructor joins the thread before s_ is released.
  s_->thread = std::thread([s = s_.get()] { s->run(); });
}

SimulatedRadio::~SimulatedRadio() {
  // The flag must be set before the write: the loop may be in a poll without time-out, and once
  // woken it has to find stopping true.
  s_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(s_->wake, &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
  for (auto& [id, m] : s_->modems) ::close(m.fd);
  ::close(s_->listener);
  ::close(s_->wake);
}

std::uint16_t SimulatedRadio::port() const { return s_->port; }

std::string SimulatedRadio::url() const { return "tcp://127.0.0.1:" + std::to_string(s_->port); }

SimulatedRadio::Stats SimulatedRadio::stats() const {
  std::lock_guard lock(s_->mu);
  return s_->stats;
}

// Applies to frames handed over from now on; those already in the air keep the outcome drawn for
// them.
void SimulatedRadio::set_loss(double loss) {
  std::lock_guard lock(s_->mu);
  s_->loss = loss;
}

}  // namespace bracken::testing

namespace bracken::testing {

// Replaces whatever remains of an earlier call and does not add to it.
void SimulatedRadio::lose_next(int n, int skip) {
  std::lock_guard lock(s_->mu);
  s_->lose_skip = skip;
  s_->lose_next = n;
}

// The indentation lets the text follow an [interfaces] line directly. The modem merely echoes
// these radio settings; air time comes from options.bitrate, so changing them here does not change
// the simulated speed.
std::string SimulatedRadio::config_section(const std::string& name) const {
  return "  [[" + name + "]]\n    type = RNodeInterface\n    enabled = yes\n    port = " + url() +
         "\n    frequency = 867200000\n    bandwidth = 125000\n    txpower = 7\n    spreadingfactor = 9\n"
         "    codingrate = 7\n";
}

}  // namespace bracken::testing
