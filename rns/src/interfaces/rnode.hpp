// RNode LoRa radio interface: KISS over a serial port (or tcp://host), the device's configuration
// commands and start-up handshake, data frames with optional READY flow control, station
// identification, and reopening the port every 5 s when the device goes away or reports an error.
#pragma once

#include "interfaces/io.hpp"
#include "interfaces/threaded.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rns {

namespace rnode {

// KISS command bytes of the device protocol.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_FREQUENCY = 0x01;
inline constexpr std::uint8_t CMD_BANDWIDTH = 0x02;
inline constexpr std::uint8_t CMD_TXPOWER = 0x03;
inline constexpr std::uint8_t CMD_SF = 0x04;
inline constexpr std::uint8_t CMD_CR = 0x05;
inline constexpr std::uint8_t CMD_RADIO_STATE = 0x06;
inline constexpr std::uint8_t CMD_RADIO_LOCK = 0x07;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_LEAVE = 0x0A;
inline constexpr std::uint8_t CMD_ST_ALOCK = 0x0B;
inline constexpr std::uint8_t CMD_LT_ALOCK = 0x0C;
inline constexpr std::uint8_t CMD_READY = 0x0F;
inline constexpr std::uint8_t CMD_STAT_RX = 0x21;
inline constexpr std::uint8_t CMD_STAT_TX = 0x22;
inline constexpr std::uint8_t CMD_STAT_RSSI = 0x23;
inline constexpr std::uint8_t CMD_STAT_SNR = 0x24;
inline constexpr std::uint8_t CMD_PLATFORM = 0x48;
inline constexpr std::uint8_t CMD_MCU = 0x49;
inline constexpr std::uint8_t CMD_FW_VERSION = 0x50;
inline constexpr std::uint8_t CMD_RESET = 0x55;
inline constexpr std::uint8_t CMD_ERROR = 0x90;

inline constexpr std::uint8_t DETECT_REQUEST = 0x73;
inline constexpr std::uint8_t DETECT_RESPONSE = 0x46;
inline constexpr std::uint8_t RADIO_STATE_OFF = 0x00;
inline constexpr std::uint8_t RADIO_STATE_ON = 0x01;
inline constexpr std::uint8_t LEAVE_VALUE = 0xFF;

// Oldest firmware the interface works with.
inline constexpr int MIN_FW_MAJOR = 1;
inline constexpr int MIN_FW_MINOR = 52;

// FEND ‖ command ‖ KISS-escaped payload ‖ FEND.
Bytes command_frame(std::uint8_t command, ByteView payload = {});
// Detect request, firmware version, platform and MCU queries in one run of frames sharing FENDs.
Bytes detect_sequence();
// The host and TCP port of a "tcp://host[:port]" device ("[v6]:port" for IPv6 with a port); the
// port is TCP_PORT (7633) when none is given.
std::pair<std::string, std::uint16_t> split_tcp_port(std::string_view port);
// On-air bit rate of a LoRa channel: SF × ((4 / CR) / (2^SF / (bandwidth / 1000))) × 1000.
double on_air_bitrate(int spreading_factor, int coding_rate, std::uint32_t bandwidth_hz);

// Splits the device's byte stream into (command, payload) frames. The command byte is kept whole
// (no port nibble is removed). Data payloads longer than max_data and command payloads longer
// than MAX_COMMAND_PAYLOAD are dropped whole.
class FrameParser {
 public:
  static constexpr std::size_t MAX_COMMAND_PAYLOAD = 16;
  using Sink = std::function<void(std::uint8_t command, Bytes&& payload)>;

  explicit FrameParser(std::size_t max_data) : max_data_(max_data) {}
  void feed(ByteView chunk, const Sink& sink);
  // Forgets a partly received frame.
  void reset();
  bool in_frame() const { return in_frame_ && have_command_; }

 private:
  std::size_t max_data_;
  bool in_frame_ = false;
  bool have_command_ = false;
  bool escape_ = false;
  bool overflow_ = false;
  std::uint8_t command_ = 0;
  Bytes payload_;
};

}  // namespace rnode

struct RNodeSettings {
  static InterfaceSettings default_common() {
    InterfaceSettings c;
    c.ifac_size = 8;
    return c;
  }

  InterfaceSettings common = default_common();
  std::string port;                 // serial device path, or tcp://host[:port] (default port 7633)
  std::uint32_t frequency = 0;      // Hz, 137 MHz – 3 GHz
  std::uint32_t bandwidth = 0;      // Hz, 7.8 kHz – 1.625 MHz
  int txpower = 0;                  // dBm, 0–37
  int spreading_factor = 0;         // 5–12
  int coding_rate = 0;              // 5–8 (4/5 … 4/8)
  bool flow_control = false;        // wait for READY after each packet
  std::optional<double> airtime_limit_short;  // percent, 0–100
  std::optional<double> airtime_limit_long;   // percent, 0–100
  std::string id_callsign;          // up to 32 bytes; empty: no station identification
  std::optional<double> id_interval;          // seconds

  // Throws std::runtime_error naming the first missing or out-of-range value.
  void validate() const;
  // The configuration frames sent after detection, in order: frequency, bandwidth, TX power,
  // spreading factor, coding rate, the airtime limits when set, radio on.
  std::vector<Bytes> configuration_frames() const;
};

class RNodeInterface final : public ThreadedInterface {
 public:
  static constexpr std::size_t HW_MTU = 508;
  static constexpr std::uint16_t TCP_PORT = 7633;
  static constexpr std::chrono::milliseconds OPEN_WAIT{2000};
  static constexpr std::chrono::milliseconds DETECT_WAIT_SERIAL{200};
  static constexpr std::chrono::milliseconds DETECT_WAIT_TCP{5000};
  static constexpr std::chrono::milliseconds VALIDATE_WAIT_SERIAL{250};
  static constexpr std::chrono::milliseconds VALIDATE_WAIT_TCP{1500};
  static constexpr std::chrono::milliseconds SETTLE_WAIT{300};
  static constexpr std::chrono::milliseconds PARTIAL_FRAME_TIMEOUT{100};
  static constexpr std::chrono::seconds REOPEN_WAIT{5};
  static constexpr std::size_t MAX_QUEUED_PACKETS = 64;

  // Validates the settings (std::runtime_error when they are out of range or the port kind is
  // not supported).
  explicit RNodeInterface(RNodeSettings settings);
  ~RNodeInterface() override;

  std::string_view type() const override { return "RNodeInterface"; }
  // start() begins the interface's thread, which opens the port and runs the start-up handshake;
  // the interface goes online when the device has confirmed its configuration. On stop() the
  // thread turns the radio off and says goodbye to the device when online, then closes the port.
  bool send(ByteView packet) override;

  // Why the device was last given up on ("no RNode detected", "firmware 1.40 is too old", ...).
  std::string last_error() const;

 private:
  // Values the device has reported since the port was opened; touched only by the thread.
  struct Reported {
    bool detected = false;
    std::optional<std::pair<int, int>> firmware;
    std::optional<std::uint32_t> frequency, bandwidth;
    std::optional<int> txpower, spreading_factor, coding_rate, radio_state;
    bool ready = true;   // flow control: the device can take the next packet
    bool error = false;  // the device reported an error
  };

  bool is_tcp() const;
  bool open_port();
  bool write_all(ByteView bytes);
  // Reads until `done` holds, the deadline passes, the port fails or stop() is called. False when
  // the port failed, the device reported an error, or the interface is stopping.
  bool pump_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  // Reads what the port holds; false when it failed or the device reported an error.
  bool read_available(short revents);
  void on_frame(std::uint8_t command, Bytes&& payload);
  bool start_up();
  bool configuration_confirmed() const;
  void serve();
  void fail(std::string why);
  // Puts last_error() on the console unless it was the last reason put there.
  void report_failure();
  void run() override;

  RNodeSettings cfg_;
  io::Fd port_;                 // touched only by the thread
  rnode::FrameParser parser_;   // touched only by the thread
  Reported reported_;           // touched only by the thread
  std::chrono::steady_clock::time_point last_rx_{};  // touched only by the thread
  std::optional<std::chrono::steady_clock::time_point> first_tx_;  // touched only by the thread
  std::string reported_failure_;  // last reason put on the console; touched only by the thread
  Mutex queue_mu_;
  std::deque<Bytes> queue_ GUARDED_BY(queue_mu_);  // framed packets waiting for the device
  mutable Mutex error_mu_;
  std::string last_error_ GUARDED_BY(error_mu_);
};

}  // namespace rns
