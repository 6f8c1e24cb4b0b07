/*
 * Turns the stored mesh settings into Reticulum configuration text and decides whether the file on
 * disk has to be replaced by it. ensure_rns_config drives the work: it settles directory, host and
 * port, has _config_settings_match parse any existing file and compare it with the settings, and
 * writes what rns_config_text builds. Writer and comparison read the settings through the same
 * helpers and rely on the same section and key names, so a change to one usually needs the same
 * change in the other.
 */
#include "app/rns_config.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "store/store.hpp"
#include "rns/config.hpp"
#include "util/console.hpp"
#include "util/files.hpp"

namespace bracken::app {

namespace {

// Fallback for stored text that is no valid port. An absent setting takes the store's string
// constant instead, so the two have to change together.
constexpr int DEFAULT_PORT_NUMBER = 4242;  // store::DEFAULT_TRANSPORT_PORT as a number

// A setting value as it goes into the file: cut at its first line break, so that no value can
// add lines or sections of its own.
std::string first_line(std::string_view value) {
  // Without a line break the search gives npos and the whole value is kept; "host\n[x]" becomes
  // "host".
  return std::string(value.substr(0, value.find_first_of("\r\n")));
}

// The file's text, or nullopt when it cannot be read (missing, a directory, no permission).
std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on Linux and fail only at the
  // read. The error code keeps the test from throwing.
  if (std::filesystem::is_directory(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A key's value as text; a missing key or a list (commas) gives nullopt.
std::optional<std::string> text_value(const rns::ConfigSection& section, std::string_view key) {
  const rns::ConfigValue* value = section.find(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

struct LoraSettings {
  bool enabled;
  std::string port, frequency, bandwidth, txpower, sf, cr;
};

// Reads the settings afresh on each call. Values are cut here, so the text written and the text
// compared later are the same.
LoraSettings lora_settings() {
  return {store::get_setting("lora_enabled", "0") == "1",
          first_line(store::get_setting("lora_port", "")),
          first_line(store::get_setting("lora_frequency", "867200000")),
          first_line(store::get_setting("lora_bandwidth", "125000")),
          first_line(store::get_setting("lora_txpower", "7")),
          first_line(store::get_setting("lora_sf", "8")),
          first_line(store::get_setting("lora_cr", "5"))};
}

// TCP counts as on when the setting is absent, LoRa as off; any stored value but "1" turns either
// off.
bool tcp_enabled() { return store::get_setting("tcp_enabled", "1") == "1"; }

}  // namespace

// An empty HOME is refused too, since it would yield a relative path that depends on the current
// directory.
std::filesystem::path default_rns_config_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("HOME is not set");
  return std::filesystem::path(home) / ".reticulum";
}

std::filesystem::path rns_config_dir() {
  const char* dir = std::getenv("RNS_CONFIG_DIR");
  if (dir && *dir) return dir;
  return default_rns_config_dir();
}

TransportPort parse_transport_port(std::string_view stored) {
  std::string_view digits = stored;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  int port = 0;
  // The digit test rejects signs, inner blanks and empty text before from_chars, which would
  // accept a minus. So " 4242 " gives 4242, while "+80" and "80 81" fall back.
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    // Digits alone don't suffice: "99999999999" overflows int and comes back as an error, "70000"
    // parses but fails the range test.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535)
      return {port, std::nullopt};
  }
  return {DEFAULT_PORT_NUMBER,
          fmt::format("Warning: transport port \"{}\" is not a port number from 1 to 65535; using {}.",
                      first_line(stored), DEFAULT_PORT_NUMBER)};
}

// The sentinel goes in as the first line; without it the next start would take the file for
// someone else's and stop updating it.
std::string rns_config_text(std::string_view host, int port) {
  std::string text = fmt::format(
      "{}\n"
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
      "    enabled = Yes\n",
      managed_sentinel);
  if (tcp_enabled()) {
    text += fmt::format(
        "\n"
        "  [[TCP Transport]]\n"
        "    type = TCPClientInterface\n"
        "    enabled = yes\n"
        "    target_host = {}\n"
        "    target_port = {}\n",
        first_line(host), port);
  }
  const LoraSettings lora = lora_settings();
  if (lora.enabled && !lora.port.empty()) {
    text += fmt::format(
        "\n"
        "  [[RNode LoRa]]\n"
        "    type = RNodeInterface\n"
        "    enabled = yes\n"
        "    port = {}\n"
        "    frequency = {}\n"
        "    bandwidth = {}\n"
        "    txpower = {}\n"
        "    spreadingfactor = {}\n"
        "    codingrate = {}\n",
        lora.port, lora.frequency, lora.bandwidth, lora.txpower, lora.sf, lora.cr);
  }
  return text;
}

bool _config_settings_match(const std::filesystem::path& config_file, std::string_view desired_host,
                            int desired_port) {
  rns::ConfigSection root;
  try {
    root = rns::parse_config_text(read_text(config_file).value_or(""));
  } catch (const rns::ConfigError&) {
    return false;
  }
  const rns::ConfigSection* interfaces = root.section("interfaces");
  // Gives null when either [interfaces] or the named subsection is missing, so an empty file reads
  // as having neither interface.
  const auto subsection = [&](std::string_view name) { return interfaces ? interfaces->section(name) : nullptr; };

  const rns::ConfigSection* tcp = subsection("TCP Transport");
  if (tcp_enabled() != (tcp != nullptr)) return false;
  if (tcp) {
    // The host is cut as it was when written; compared whole, a value with a line break would
    // never match. A missing key is nullopt and unequal to any text.
    if (text_value(*tcp, "target_host") != first_line(desired_host)) return false;
    // Compared as text, not as a number: "04242" in the file disagrees with 4242.
    if (text_value(*tcp, "target_port") != std::to_string(desired_port)) return false;
  }

  const LoraSettings lora = lora_settings();
  const rns::ConfigSection* rnode = subsection("RNode LoRa");
  if (lora.enabled != (rnode != nullptr)) return false;
  if (rnode) {
    // Here a missing key counts as empty text, unlike the TCP keys above.
    if (text_value(*rnode, "port").value_or("") != lora.port) return false;
    if (text_value(*rnode, "frequency").value_or("") != lora.frequency) return false;
  }
  return true;
}

void ensure_rns_config(const std::optional<std::filesystem::path>& config_dir,
                       const std::optional<std::string>& transport_host, const std::optional<int>& transport_port) {
  // RNS_CONFIG_DIR isn't consulted here; a caller who wants it honoured passes rns_config_dir().
  const std::filesystem::path dir = config_dir ? *config_dir : default_rns_config_dir();
  const std::filesystem::path config_file = dir / "config";
  const std::string host =
      transport_host ? *transport_host : store::get_setting("transport_host", store::DEFAULT_TRANSPORT_HOST);
  int port = 0;
  if (transport_port) {
    port = *transport_port;
  } else {
    // The stored port is read only when the caller gives none, so a bad setting causes no warning
    // while it is overridden.
    const TransportPort stored = parse_transport_port(store::get_setting("transport_port", store::DEFAULT_TRANSPORT_PORT));
    if (stored.warning) util::say(*stored.warning);
    port = stored.port;
  }

  std::error_code ec;
  if (std::filesystem::exists(config_file, ec)) {
    // An existing file that can't be read gives empty text, hence no sentinel, and is left alone
    // like any foreign file.
    const std::string text = read_text(config_file).value_or("");
    if (text.find(managed_sentinel) == std::string::npos) {
      if (!_config_settings_match(config_file, host, port)) {
        util::say(fmt::format("Warning: {} was not created by bracken; leaving it alone. Edit it manually to change "
                              "transport/LoRa settings.",
                              config_file.string()));
      }
      return;
    }
    // A managed file that already agrees is not rewritten, and nothing is printed.
    if (_config_settings_match(config_file, host, port)) return;
  }

  // Does nothing when the directory exists; it has to precede the write, which needs a place for
  // the file.
  std::filesystem::create_directories(dir);
  util::write_file_atomically(config_file, rns_config_text(host, port));
  util::say(fmt::format("Created Reticulum config at {}", config_file.string()));
}

}  // namespace bracken::app
