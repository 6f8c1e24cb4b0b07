/*
 * Checks the RNode interface at two levels. Some tests compare command frames, parsing, settings
 * limits and port names with known answers and need no device. The others run an interface against
 * SimulatedRadio, a thread on the master side of a pseudo-terminal: the interface opens the slave
 * path, the radio parses what it writes and answers, and looped data frames reach an Inbox through
 * the interface's handlers. Because the radio runs on its own thread, its records are locked and
 * results are waited for with time limits. Handlers are set before start(), and an inbox is
 * declared before the interface that calls into it.
 */
#include "interfaces/framing.hpp"
#include "interfaces/rnode.hpp"
#include "rns/config.hpp"
#include "rns/log.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace rns;
using namespace std::chrono_literals;
using rns::testing::unhex;
namespace fs = std::filesystem;

namespace {

const nlohmann::json& vectors() { return rns::testing::core_vectors().at("rnode"); }

RNodeSettings vector_settings(const std::string& port = "/dev/null") {
  const auto& c = vectors().at("config");
  RNodeSettings s;
  s.common.name = "Test RNode";
  s.port = port;
  s.frequency = c.at("frequency").get<std::uint32_t>();
  s.bandwidth = c.at("bandwidth").get<std::uint32_t>();
  s.txpower = c.at("txpower").get<int>();
  s.spreading_factor = c.at("spreadingfactor").get<int>();
  s.coding_rate = c.at("codingrate").get<int>();
  s.airtime_limit_short = c.at("airtime_limit_short").get<double>();
  s.airtime_limit_long = c.at("airtime_limit_long").get<double>();
  return s;
}

TEST(RNode, FramesMatchKnownAnswers) {
  EXPECT_EQ(rnode::detect_sequence(), unhex(vectors().at("detect_sequence")));
  const auto frames = vector_settings().configuration_frames();
  const auto& expected = vectors().at("init_commands");
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], unhex(expected[i].at("frame"))) << expected[i].at("name");
  }
  EXPECT_EQ(framing::kiss_frame(unhex(vectors().at("data_frame").at("payload"))),
            unhex(vectors().at("data_frame").at("frame")));
  EXPECT_EQ(rnode::command_frame(rnode::CMD_LEAVE, Bytes{rnode::LEAVE_VALUE}), unhex(vectors().at("leave")));
  const auto& b = vectors().at("bitrate_formula_check");
  EXPECT_DOUBLE_EQ(rnode::on_air_bitrate(b.at("sf"), b.at("cr"), b.at("bandwidth")), b.at("bitrate_bps").get<double>());
  EXPECT_EQ(RNodeInterface(vector_settings()).bitrate(), 3125u);
}

TEST(RNode, ConfigurationWithoutAirtimeLimitsEndsWithRadioOn) {
  RNodeSettings s = vector_settings();
  s.airtime_limit_short.reset();
  s.airtime_limit_long.reset();
  const auto frames = s.configuration_frames();
  ASSERT_EQ(frames.size(), 6u);
  // Command 0x06 with value 1 between two FENDs. Radio-on comes last, after the parameters it is
  // to work with.
  EXPECT_EQ(frames.back(), unhex("c00601c0"));
}

TEST(RNode, ParserSplitsDeviceFrames) {
  // The limit of 8 payload bytes is what the oversized frame breaks: after its command byte 0x00
  // come nine, 01 to 09, and the frame is dropped whole.
  rnode::FrameParser parser(8);
  std::vector<std::pair<std::uint8_t, Bytes>> got;
  const auto sink = [&](std::uint8_t cmd, Bytes&& payload) { got.emplace_back(cmd, std::move(payload)); };
  // Junk before the first FEND, frames sharing FENDs, an escaped payload, a whole command byte
  // (0x90 keeps its high nibble), an oversized data frame, an empty frame, fed in two pieces.
  const Bytes stream = unhex("1122c00846c0500134c09004c000dbdc01dbddc000010203040506070809c0c00fc0");
  // The first seven bytes end just after command 0x50, before its payload 01 34, so the parser has
  // to keep a half-read frame from one feed to the next.
  parser.feed(ByteView(stream).first(7), sink);
  parser.feed(ByteView(stream).subspan(7), sink);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (std::pair<std::uint8_t, Bytes>{0x08, {0x46}}));
  EXPECT_EQ(got[1], (std::pair<std::uint8_t, Bytes>{0x50, {0x01, 0x34}}));
  EXPECT_EQ(got[2], (std::pair<std::uint8_t, Bytes>{0x90, {0x04}}));
  // Inside a frame DB DC stands for C0 and DB DD for DB, so DB DC 01 DB DD comes out as three
  // bytes.
  EXPECT_EQ(got[3], (std::pair<std::uint8_t, Bytes>{0x00, {0xC0, 0x01, 0xDB}}));
  EXPECT_EQ(got[4], (std::pair<std::uint8_t, Bytes>{0x0F, {}}));
}

TEST(RNode, RejectsSettingsOutOfRange) {
  struct Case {
    const char* what;
    void (*change)(RNodeSettings&);
  };
  const Case cases[] = {
      {"no port", [](RNodeSettings& s) { s.port.clear(); }},
      {"ble port", [](RNodeSettings& s) { s.port = "ble://RNode 1234"; }},
      {"frequency low", [](RNodeSettings& s) { s.frequency = 136'999'999; }},
      {"frequency high", [](RNodeSettings& s) { s.frequency = 3'000'000'001u; }},
      {"bandwidth", [](RNodeSettings& s) { s.bandwidth = 7'799; }},
      {"txpower", [](RNodeSettings& s) { s.txpower = 38; }},
      {"spreading factor", [](RNodeSettings& s) { s.spreading_factor = 4; }},
      {"coding rate", [](RNodeSettings& s) { s.coding_rate = 9; }},
      {"airtime", [](RNodeSettings& s) { s.airtime_limit_long = 100.5; }},
      {"callsign", [](RNodeSettings& s) { s.id_callsign = std::string(33, 'A'), s.id_interval = 600; }},
  };
  for (const auto& c : cases) {
    // A new copy each round keeps the cases apart. As the unchanged settings are accepted at the
    // end, each throw is down to that case's own change.
    RNodeSettings s = vector_settings();
    c.change(s);
    EXPECT_THROW(RNodeInterface{s}, std::runtime_error) << c.what;
  }
  EXPECT_NO_THROW(RNodeInterface{vector_settings()});
}

TEST(RNode, ConfigurationCreatesTheInterface) {
  const Config config = Config::parse(
      "[interfaces]\n"
      "  [[LoRa]]\n    type = RNodeInterface\n    enabled = yes\n    port = /dev/ttyUSB0\n"
      "    frequency = 867200000\n    bandwidth = 125000\n    txpower = 14\n    spreadingfactor = 8\n"
      "    codingrate = 5\n    airtime_limit_long = 1.5\n    network_name = mesh\n"
      "  [[Bad]]\n    type = RNodeInterface\n    enabled = yes\n    port = /dev/ttyUSB1\n"
      "    frequency = 867200000\n    bandwidth = 125000\n    txpower = 99\n    spreadingfactor = 8\n    codingrate = 5\n");
  // The second section asks for a transmit power out of range. It ends up in skipped, with the
  // setting named, and does not stop the first from being created.
  CreatedInterfaces created = create_interfaces(config);
  ASSERT_EQ(created.interfaces.size(), 1u);
  const Interface& lora = *created.interfaces[0];
  EXPECT_EQ(lora.type(), "RNodeInterface");
  EXPECT_EQ(lora.hw_mtu(), 508u);
  // Follows from the settings above: spreading factor 8 × 4/5 for coding rate 5 × 125000 Hz / 2^8
  // = 3125 bits per second.
  EXPECT_EQ(lora.bitrate(), 3125u);
  EXPECT_EQ(lora.settings().ifac_size, 8u);
  EXPECT_TRUE(lora.has_access_code());
  ASSERT_EQ(created.skipped.size(), 1u);
  EXPECT_NE(created.skipped[0].find("txpower"), std::string::npos);
}

// Plays an RNode on the master side of a pseudo-terminal: answers detection and the firmware
// query, echoes configuration commands back as the device's reports, and loops data frames back.
class SimulatedRadio {
 public:
  explicit SimulatedRadio(std::pair<int, int> firmware = {1, 52}) : firmware_(firmware) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    // Raw mode stops the terminal from echoing or translating bytes, which would corrupt binary
    // frames. It is set before the slave path is handed out, so it already holds when the host
    // opens the port.
    termios tty{};
    ::tcgetattr(master_, &tty);
    ::cfmakeraw(&tty);
    ::tcsetattr(master_, TCSANOW, &tty);
    slave_path_ = ::ptsname(master_);
    thread_ = std::thread([this] { run(); });
  }
  ~SimulatedRadio() { unplug(); }

  const std::string& path() const { return slave_path_; }

  // The device goes away: the master side closes.
  void unplug() {
    // The order matters: run() sees the flag within one 20 ms poll, the join makes sure the thread
    // is done with the descriptor, and only then is it closed. Setting master_ to -1 makes a
    // second call harmless, as when the destructor follows an explicit unplug().
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  Bytes received() {
    std::lock_guard l(mu_);
    return raw_;
  }
  std::vector<std::uint8_t> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  // Waits until the host has sent this command.
  bool wait_for_command(std::uint8_t cmd, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu_);
    // Searches the whole history, so a command that came in before the call counts too.
    return cv_.wait_for(l, limit, [&] { return std::find(commands_.begin(), commands_.end(), cmd) != commands_.end(); });
  }

 private:
  void reply(std::uint8_t cmd, const Bytes& payload) {
    Bytes frame = rnode::command_frame(cmd, payload);
    [[maybe_unused]] auto n = ::write(master_, frame.data(), frame.size());
  }

  void on_frame(std::uint8_t cmd, Bytes&& payload) {
    using namespace rnode;
    {
      std::lock_guard l(mu_);
      commands_.push_back(cmd);
    }
    switch (cmd) {
      case CMD_DETECT: reply(CMD_DETECT, {DETECT_RESPONSE}); break;
      case CMD_FW_VERSION:
        reply(CMD_FW_VERSION, {static_cast<std::uint8_t>(firmware_.first), static_cast<std::uint8_t>(firmware_.second)});
        break;
      case CMD_PLATFORM: reply(CMD_PLATFORM, {0x80}); break;
      case CMD_MCU: reply(CMD_MCU, {0x81}); break;
      case CMD_DATA: reply(CMD_DATA, payload); break;
      case CMD_LEAVE: break;
      default: reply(cmd, payload); break;  // configuration: report the value now in force
    }
  }

  void run() {
    rnode::FrameParser parser(1024);
    std::uint8_t buf[512];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The short time-out bounds how long unplug() waits for the thread. A hang-up without input,
      // as when the host closes its end, just goes round again, so the host can open the same
      // terminal later.
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      {
        // Raw bytes are stored before parsing, so once a command shows up in commands_, the bytes
        // that made it up are already in raw_.
        std::lock_guard l(mu_);
        raw_.insert(raw_.end(), buf, buf + n);
      }
      parser.feed(ByteView(buf, static_cast<std::size_t>(n)),
                  [this](std::uint8_t cmd, Bytes&& payload) { on_frame(cmd, std::move(payload)); });
      cv_.notify_all();
    }
  }

  std::pair<int, int> firmware_;
  int master_ = -1;
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes raw_;                         // everything the host wrote; guarded by mu_
  std::vector<std::uint8_t> commands_;  // command bytes in arrival order; guarded by mu_
  std::thread thread_;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> packets;
  // The packet handler captures this, so the Inbox has to outlive the interface it is given to.
  Interface::Handlers handlers() {
    return {[this](const Bytes& p, Interface&) {
              std::lock_guard l(mu);
              packets.push_back(p);
              cv.notify_all();
            },
            nullptr, nullptr};
  }
  bool wait(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return packets.size() >= n; });
  }
};

// The predicate is tried once more after the deadline, so a change during the last 20 ms sleep is
// not missed.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A temporary folder with a link to the radio's terminal, so a new radio can take the old one's place.
struct PortLink {
  fs::path dir;
  fs::path link;
  PortLink() {
    std::string tmpl = (fs::temp_directory_path() / "rnode-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    link = dir / "radio";
  }
  ~PortLink() { fs::remove_all(dir); }
  void point_to(const std::string& target) {
    // Creating a symlink fails if the name exists, so the old link goes first. Removing a link
    // that is not there yet is no error, which covers the first call, and the terminal it points
    // to is left alone.
    fs::remove(link);
    fs::create_symlink(target, link);
  }
};

// The tag fills most of the packet so that packets can be told apart. C0 and DB are the bytes KISS
// has to escape, so each trip through the radio exercises escaping and unescaping.
Bytes data_packet(std::uint8_t tag) {
  Bytes p(50, tag);
  p[0] = 0x00;
  p[5] = 0xC0;
  p[6] = 0xDB;
  return p;
}

TEST(RNode, ConfiguresASimulatedRadioAndExchangesPackets) {
  SimulatedRadio radio;
  Inbox inbox;
  RNodeInterface iface(vector_settings(radio.path()));
  iface.set_handlers(inbox.handlers());
  iface.start();
  ASSERT_TRUE(wait_until([&] { return iface.online(); }, 20s)) << iface.last_error();

  // Detection first, then the configuration in order, byte for byte.
  Bytes expected = unhex(vectors().at("detect_sequence"));
  for (const auto& c : vectors().at("init_commands")) {
    Bytes f = unhex(c.at("frame"));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(radio.received(), expected);

  ASSERT_TRUE(iface.send(data_packet(1)));
  ASSERT_TRUE(iface.send(data_packet(2)));
  ASSERT_TRUE(inbox.wait(2));
  EXPECT_EQ(inbox.packets[0], data_packet(1));
  EXPECT_EQ(inbox.packets[1], data_packet(2));

  iface.stop();
  EXPECT_FALSE(iface.online());
  // Leaving: radio off, then LEAVE.
  ASSERT_TRUE(radio.wait_for_command(rnode::CMD_LEAVE, 5s));
  // Radio off is command 0x06 with value 0, LEAVE is 0x0A with FF, and each frame carries its own
  // pair of FENDs. Only the end is compared, as the handshake and the two packets come before it.
  const Bytes tail = unhex("c00600c0c00affc0");
  const Bytes raw = radio.received();
  ASSERT_GE(raw.size(), tail.size());
  EXPECT_EQ(Bytes(raw.end() - static_cast<std::ptrdiff_t>(tail.size()), raw.end()), tail);
}

TEST(RNode, RefusesOldFirmware) {
  SimulatedRadio radio({1, 40});
  RNodeInterface iface(vector_settings(radio.path()));
  iface.start();
  ASSERT_TRUE(wait_until([&] { return !iface.last_error().empty(); }, 20s));
  EXPECT_NE(iface.last_error().find("too old"), std::string::npos) << iface.last_error();
  EXPECT_FALSE(iface.online());
  // No configuration was sent to it.
  for (auto cmd : radio.commands()) EXPECT_NE(cmd, rnode::CMD_FREQUENCY);
}

TEST(RNode, SaysOnceOnTheConsoleWhyItRefusesOldFirmware) {
  std::mutex mu;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  {
    SimulatedRadio radio({1, 40});
    RNodeSettings settings = vector_settings(radio.path());
    settings.common.name = "LoRa";
    RNodeInterface iface(settings);
    iface.start();
    // Refused, and tried again a while later: the second refusal says nothing new.
    ASSERT_TRUE(wait_until(
        [&] {
          // A third detect query shows that the interface has come back after being refused, so a
          // repeated message would have had its chance to appear.
          const auto c = radio.commands();
          return std::count(c.begin(), c.end(), rnode::CMD_DETECT) >= 3;
        },
        30s));
    iface.stop();
  }
  // The sink captures lines and mu by reference, so it has to be removed before they go out of
  // scope.
  set_log_sink(nullptr);
  std::lock_guard l(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RNodeInterface[LoRa]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("firmware 1.40"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("1.52 or newer"), std::string::npos) << lines[0];
}

TEST(RNode, TakesAPortAfterATcpHost) {
  struct Case {
    const char* port;
    const char* host;
    std::uint16_t number;
  };
  // 7633 is what comes back when no usable port follows. Several colons without brackets are read
  // as a bare IPv6 address, so the last 1 in fe80::1 is no port; brackets are stripped. A number
  // over 65535 or a missing one leaves the text whole: "host:99999" stays the host.
  for (const Case& c : {Case{"tcp://10.0.0.5", "10.0.0.5", 7633}, Case{"tcp://127.0.0.1:4242", "127.0.0.1", 4242},
                        Case{"tcp://rnode.local:80", "rnode.local", 80}, Case{"tcp://fe80::1", "fe80::1", 7633},
                        Case{"tcp://[::1]:4242", "::1", 4242}, Case{"tcp://[::1]", "::1", 7633},
                        Case{"tcp://host:99999", "host:99999", 7633}, Case{"tcp://host:", "host:", 7633}}) {
    const auto [host, number] = rnode::split_tcp_port(c.port);
    EXPECT_EQ(host, c.host) << c.port;
    EXPECT_EQ(number, c.number) << c.port;
  }
}

TEST(RNode, GoesOfflineWhenTheRadioDisappearsAndReturnsWithANewOne) {
  PortLink port;
  auto radio = std::make_unique<SimulatedRadio>();
  port.point_to(radio->path());
  Inbox inbox;
  // The interface is given the link and not the terminal's own path, so opening the port again
  // leads to the new radio even though its terminal has another name.
  RNodeInterface iface(vector_settings(port.link.string()));
  iface.set_handlers(inbox.handlers());
  iface.start();
  ASSERT_TRUE(wait_until([&] { return iface.online(); }, 20s)) << iface.last_error();

  radio->unplug();
  ASSERT_TRUE(wait_until([&] { return !iface.online(); }, 10s));
  // Refused rather than queued, which is why packet 3 is the first to reach the inbox below.
  EXPECT_FALSE(iface.send(data_packet(1)));

  auto replacement = std::make_unique<SimulatedRadio>();
  port.point_to(replacement->path());
  ASSERT_TRUE(wait_until([&] { return iface.online(); }, 30s)) << iface.last_error();
  ASSERT_TRUE(iface.send(data_packet(3)));
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.packets[0], data_packet(3));
  iface.stop();
}

}  // namespace
