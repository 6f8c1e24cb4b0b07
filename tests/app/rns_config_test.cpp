// The managed Reticulum configuration file: when it is written, rewritten or left alone, its exact
// text, and the lines printed; and how a stored transport port is read.
#include "app/rns_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace bracken::app {
namespace {

// The part of the written file that no setting here changes. Texts are compared byte for byte, so
// indentation and blank lines count. The TCP block, if on, follows it, then the LoRa block.
const std::string BASE =
    "# managed by bracken\n"
    "[reticulum]\n"
    "  enable_transport = False\n"
    "  share_instance = No\n"
    "\n"
    "[logging]\n"
    "  loglevel = 4\n"
    "\n"
    "[interfaces]\n"
    "  [[Default Interface]]\n"
    "    type = AutoInterface\n"
    "    enabled = Yes\n";

// Begins with a line break so that a blank line parts it from whatever it is appended to, as
// LORA_BLOCK does too.
std::string tcp_block(const std::string& host, int port) {
  return "\n"
         "  [[TCP Transport]]\n"
         "    type = TCPClientInterface\n"
         "    enabled = yes\n"
         "    target_host = " + host + "\n"
         "    target_port = " + std::to_string(port) + "\n";
}

// The cases that expect this block to be written store only the port and the frequency; bandwidth,
// power, spreading factor and coding rate are therefore the values used when nothing is stored.
const std::string LORA_BLOCK =
    "\n"
    "  [[RNode LoRa]]\n"
    "    type = RNodeInterface\n"
    "    enabled = yes\n"
    "    port = /dev/ttyUSB0\n"
    "    frequency = 868000000\n"
    "    bandwidth = 125000\n"
    "    txpower = 7\n"
    "    spreadingfactor = 8\n"
    "    codingrate = 5\n";

// Must stay below BASE: globals of one source file are initialised in the order they are written.
const std::string DEFAULT_FILE = BASE + tcp_block("rmap.world", 4242);

// A file that is not ours, naming its own TCP node.
const std::string USER_FILE =
    "[reticulum]\n"
    "[interfaces]\n"
    "  [[TCP Transport]]\n"
    "    type = TCPClientInterface\n"
    "    target_host = node.example\n"
    "    target_port = 4242\n";

constexpr const char* CREATED = "Created Reticulum config at {file}";
constexpr const char* NOT_OURS =
    "Warning: {file} was not created by bracken; leaving it alone. Edit it manually to change transport/LoRa "
    "settings.";

// How the config path looks before the start: absent, a file with this text, or unreadable (a
// directory stands where the file should be: as root every file is readable).
struct Before {
  // With absent, the directory is not created either; the other two kinds create it first.
  enum Kind { absent, text, unreadable } kind = absent;
  std::string content;
};

// Filled by position in the list below, so a new field in the middle would shift the values after
// it.
struct Case {
  std::string name;
  std::map<std::string, std::string> settings;
  Before before;
  std::string host = "rmap.world";
  int port = 4242;
  std::optional<std::string> after;  // the file's text afterwards; nullopt: no file (unreadable case)
  std::vector<std::string> printed;  // with {file} for the file's path
};

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// which then fails the comparison with the expected text.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the first placeholder only; 6 is the length of "{file}". The path is known only once
// the test has its home, so the expected lines cannot hold it beforehand.
std::string with_file(std::string line, const std::string& file) {
  const auto at = line.find("{file}");
  if (at != std::string::npos) line.replace(at, 6, file);
  return line;
}

// A final line break adds no empty last line, and empty output gives an empty list. A case with
// nothing in printed therefore demands complete silence.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EnsureRnsConfig : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { store::init_db(); }
  testing::ScopedHome home_;
};

TEST_P(EnsureRnsConfig, WritesOrLeavesTheFile) {
  const Case& c = GetParam();
  // Stored before the call, because ensure_rns_config takes the TCP and LoRa choices from the
  // settings; only directory, host and port are passed in.
  for (const auto& [key, value] : c.settings) store::set_setting(key, value);
  // Two levels that do not exist yet, so the cases starting with no file also show that missing
  // parent directories get created.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "nested" / "rns";
  const std::filesystem::path file = dir / "config";
  if (c.before.kind != Before::absent) std::filesystem::create_directories(dir);
  if (c.before.kind == Before::text) std::ofstream(file, std::ios::binary) << c.before.content;
  if (c.before.kind == Before::unreadable) std::filesystem::create_directory(file);

  ::testing::internal::CaptureStdout();
  ensure_rns_config(dir, c.host, c.port);
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> expected;
  for (const auto& line : c.printed) expected.push_back(with_file(line, file.string()));
  EXPECT_EQ(split_lines(out), expected);
  if (c.after) {
    EXPECT_EQ(read(file), *c.after);
  } else {
    // The directory put in the file's place must still be there: it was neither removed nor
    // replaced.
    EXPECT_TRUE(std::filesystem::is_directory(file));
  }
  // No temporary file may stay beside the config, whether it was written, left alone or could not
  // be read.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

// The marker stands on the second line. The two cases using it show that it still marks the file
// as managed: with another host the file is rewritten, not warned about.
const std::string MARKER_LATER =
    "[reticulum]\n# managed by bracken\n[interfaces]\n  [[TCP Transport]]\n    target_host = rmap.world\n"
    "    target_port = 4242\n";

// Empty settings mean TCP on and LoRa off. CREATED is expected for a rewrite as well as a first
// write, and an empty list means the file was left alone silently.
// LoraOnWithoutPortRewritesEveryTime depends on that line: its text is the same before and after,
// so only the message shows that a write took place. The names become part of the test names, so
// they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureRnsConfig,
    ::testing::Values(
        Case{"NoFileWritesTheDefault", {}, {}, "rmap.world", 4242, DEFAULT_FILE, {CREATED}},
        Case{"AgreeingManagedFileUntouched", {}, {Before::text, DEFAULT_FILE + "# mine\n"}, "rmap.world", 4242,
             DEFAULT_FILE + "# mine\n", {}},
        Case{"HostChangedRewrites", {}, {Before::text, DEFAULT_FILE}, "node.example", 4242,
             BASE + tcp_block("node.example", 4242), {CREATED}},
        Case{"PortChangedRewrites", {}, {Before::text, DEFAULT_FILE}, "rmap.world", 4965,
             BASE + tcp_block("rmap.world", 4965), {CREATED}},
        Case{"TcpOffDropsTheBlock", {{"tcp_enabled", "0"}}, {Before::text, DEFAULT_FILE}, "rmap.world", 4242, BASE,
             {CREATED}},
        Case{"TcpOffAgreeingUntouched", {{"tcp_enabled", "0"}}, {Before::text, BASE}, "rmap.world", 4242, BASE, {}},
        Case{"UnmanagedDisagreeingWarned", {}, {Before::text, USER_FILE}, "rmap.world", 4242, USER_FILE, {NOT_OURS}},
        Case{"UnmanagedAgreeingSilent", {}, {Before::text, USER_FILE}, "node.example", 4242, USER_FILE, {}},
        Case{"UnmanagedWithoutTcpWarned", {}, {Before::text, "[interfaces]\n"}, "rmap.world", 4242,
             "[interfaces]\n", {NOT_OURS}},
        Case{"LoraOnWithoutPortRewritesEveryTime", {{"lora_enabled", "1"}}, {Before::text, DEFAULT_FILE},
             "rmap.world", 4242, DEFAULT_FILE, {CREATED}},
        Case{"LoraOnWithPortAddsTheBlock",
             {{"lora_enabled", "1"}, {"lora_port", "/dev/ttyUSB0"}, {"lora_frequency", "868000000"}},
             {Before::text, DEFAULT_FILE}, "rmap.world", 4242, DEFAULT_FILE + LORA_BLOCK, {CREATED}},
        Case{"LoraAgreeingUntouched",
             {{"lora_enabled", "1"}, {"lora_port", "/dev/ttyUSB0"}, {"lora_frequency", "868000000"}},
             {Before::text, DEFAULT_FILE + LORA_BLOCK}, "rmap.world", 4242, DEFAULT_FILE + LORA_BLOCK, {}},
        // Only port and frequency are compared: a new transmit power alone rewrites nothing.
        Case{"LoraTxpowerNotCompared",
             {{"lora_enabled", "1"}, {"lora_port", "/dev/ttyUSB0"}, {"lora_frequency", "868000000"},
              {"lora_txpower", "14"}},
             {Before::text, DEFAULT_FILE + LORA_BLOCK}, "rmap.world", 4242, DEFAULT_FILE + LORA_BLOCK, {}},
        Case{"LoraOffDropsTheBlock", {}, {Before::text, DEFAULT_FILE + LORA_BLOCK}, "rmap.world", 4242, DEFAULT_FILE,
             {CREATED}},
        Case{"MarkerNotOnLineOneAgreeingUntouched", {}, {Before::text, MARKER_LATER}, "rmap.world", 4242,
             MARKER_LATER, {}},
        Case{"MarkerNotOnLineOneDisagreeingRewritten", {}, {Before::text, MARKER_LATER}, "node.example", 4242,
             BASE + tcp_block("node.example", 4242), {CREATED}},
        Case{"UnreadableLeftAloneWithWarning", {}, {Before::unreadable, ""}, "rmap.world", 4242, std::nullopt,
             {NOT_OURS}},
        Case{"UnparsableManagedRewritten", {}, {Before::text, "# managed by bracken\n[[[ nonsense\n"}, "rmap.world",
             4242, DEFAULT_FILE, {CREATED}},
        Case{"UnparsableUnmanagedWarned", {}, {Before::text, "[[[ nonsense\n"}, "rmap.world", 4242,
             "[[[ nonsense\n", {NOT_OURS}},
        // A value cannot add lines or sections: it is cut at its first line break, and the file
        // written from it then agrees with it.
        Case{"HostCutAtLineBreak", {}, {}, "node.example\n  [[Extra]]\n    type = AutoInterface", 4242,
             BASE + tcp_block("node.example", 4242), {CREATED}},
        Case{"CutHostAgreesNextTime", {}, {Before::text, BASE + tcp_block("node.example", 4242)},
             "node.example\r\n[x]", 4242, BASE + tcp_block("node.example", 4242), {}},
        Case{"LoraPortCutAtLineBreak",
             {{"tcp_enabled", "0"}, {"lora_enabled", "1"}, {"lora_port", "/dev/ttyUSB0\n[reticulum]"},
              {"lora_frequency", "868000000"}},
             {}, "rmap.world", 4242, BASE + LORA_BLOCK, {CREATED}}),
    [](const auto& info) { return info.param.name; });

// Without host and port the stored settings are used, and RNS_CONFIG_DIR has no say here.
TEST(EnsureRnsConfigDefaults, ReadsHostAndPortFromSettings) {
  // Has to come before init_db, which would otherwise work on the home in force outside this test.
  testing::ScopedHome home;
  store::init_db();
  store::set_setting("transport_host", "node.example");
  // Differs from the usual 4242, so a default used in place of the stored value would show in the
  // file.
  store::set_setting("transport_port", "4965");
  const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "rns";
  ::testing::internal::CaptureStdout();
  ensure_rns_config(dir);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read(dir / "config"), BASE + tcp_block("node.example", 4965));
}

TEST(EnsureRnsConfigDefaults, NoDirectoryMeansDotReticulum) {
  testing::ScopedHome home;
  store::init_db();
  ::testing::internal::CaptureStdout();
  // With no argument the directory is derived from HOME, which the scoped home has redirected, so
  // the user's own configuration is not touched.
  ensure_rns_config();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto file = std::filesystem::path(std::getenv("HOME")) / ".reticulum" / "config";
  EXPECT_EQ(read(file), DEFAULT_FILE);
  // Compared whole, so a further line or a missing final line break fails too.
  EXPECT_EQ(out, "Created Reticulum config at " + file.string() + "\n");
}

TEST(TransportPort, OnlyPortNumbersAreTaken) {
  const std::string warning_tail = " is not a port number from 1 to 65535; using 4242.";
  // An empty second value means the text is refused. Blanks around the digits are accepted, so "
  // 4965 " gives 4965, but a sign, a trailing letter, a fraction or a hex prefix is not. 65535 and
  // 65536 sit on either side of the upper limit, and the fourteen nines do not fit a 32-bit int.
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"4242", 4242}, {"1", 1},        {"65535", 65535},       {" 4965 ", 4965}, {"0", {}},
      {"65536", {}},  {"-1", {}},      {"+80", {}},            {"80x", {}},      {"", {}},
      {"abc", {}},    {"4.2", {}},     {"99999999999999", {}}, {"0x50", {}},     {"80\n[x]", {}}};
  for (const auto& [stored, port] : cases) {
    SCOPED_TRACE(stored);
    const TransportPort got = parse_transport_port(stored);
    if (port) {
      EXPECT_EQ(got.port, *port);
      EXPECT_FALSE(got.warning);
    } else {
      // A refused text still yields a usable port, so a caller can go on and just print the
      // warning.
      EXPECT_EQ(got.port, 4242);
      // An ASSERT, because the next line dereferences the warning.
      ASSERT_TRUE(got.warning);
      EXPECT_TRUE(got.warning->ends_with(warning_tail)) << *got.warning;
    }
  }
  // The quoted value is cut at its line break, which keeps the warning on one line. The cut serves
  // the message only: "80" by itself would be a valid port, yet the stored text is refused.
  EXPECT_EQ(*parse_transport_port("80\n[x]").warning,
            "Warning: transport port \"80\" is not a port number from 1 to 65535; using 4242.");
}

}  // namespace
}  // namespace bracken::app
