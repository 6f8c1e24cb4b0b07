// The Reticulum configuration file that Bracken manages: written from the mesh settings when
// missing, rewritten when a file we wrote no longer agrees with them, never touched otherwise.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bracken::app {

// A file holding this text anywhere was written by us and is ours to rewrite.
inline constexpr std::string_view managed_sentinel = "# managed by bracken";

// The configuration directory when RNS_CONFIG_DIR names none: ~/.reticulum.
std::filesystem::path default_rns_config_dir();

// The directory the stack and the configuration file use: RNS_CONFIG_DIR when set and not empty,
// else default_rns_config_dir(). Both are given the same directory, so they cannot disagree.
std::filesystem::path rns_config_dir();

// The stored transport port as start-up takes it: a decimal number from 1 to 65535 (blanks
// around it allowed). Anything else gives DEFAULT_TRANSPORT_PORT and the warning to print.
struct TransportPort {
  int port;
  std::optional<std::string> warning;
};
TransportPort parse_transport_port(std::string_view stored);

// The text of the managed file for the current settings (with this host and port).
std::string rns_config_text(std::string_view host, int port);

// Makes sure `config` in the directory exists and agrees with the mesh settings; prints
// "Created Reticulum config at ..." when it writes, a warning when a file that is not ours
// disagrees. A missing directory means ~/.reticulum, a missing host or port the stored setting.
// Throws std::system_error (std::filesystem::filesystem_error for the directory) when the
// directory or file cannot be written.
void ensure_rns_config(const std::optional<std::filesystem::path>& config_dir = std::nullopt,
                       const std::optional<std::string>& transport_host = std::nullopt,
                       const std::optional<int>& transport_port = std::nullopt);

// Whether the file's TCP and LoRa interfaces agree with the settings. An unreadable file reads
// as empty; one that does not parse never agrees.
bool _config_settings_match(const std::filesystem::path& config_file, std::string_view desired_host,
                            int desired_port);

}  // namespace bracken::app
