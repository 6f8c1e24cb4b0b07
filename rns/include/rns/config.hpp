// The stack's configuration: the configuration directory rule, a reader for the configuration file
// format (sections, [[sub sections]], key = value, lists, booleans), typed settings, the storage
// layout under the directory, and creation of the interfaces the file names.
#pragma once

#include "rns/interface.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rns {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value is text, or a list when written unquoted with commas.
using ConfigValue = std::variant<std::string, std::vector<std::string>>;

// One section: its keys in file order and its sub-sections in file order.
struct ConfigSection {
  std::string name;
  std::vector<std::pair<std::string, ConfigValue>> values;
  std::vector<ConfigSection> sections;

  const ConfigValue* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  const ConfigSection* section(std::string_view name) const;

  // Typed access; a missing key gives the fallback. Wrong types throw ConfigError naming the key.
  std::string get_string(std::string_view key, std::string fallback = {}) const;
  // A text value is a one-element list (an empty text an empty list).
  std::vector<std::string> get_list(std::string_view key) const;
  // true/yes/on/1 and false/no/off/0, any case.
  bool get_bool(std::string_view key, bool fallback) const;
  long long get_int(std::string_view key, long long fallback) const;
  double get_float(std::string_view key, double fallback) const;
};

// Parses configuration text into the root section (top-level keys and [sections]). Throws
// ConfigError with the line number on malformed text, duplicate keys or sections, and
// %(name)s references that name nothing.
ConfigSection parse_config_text(std::string_view text);

// [reticulum] and [logging] settings a leaf uses; the other keys are accepted and ignored.
struct ReticulumSettings {
  bool enable_transport = false;
  bool share_instance = true;
  std::string instance_name = "default";
  bool use_implicit_proof = true;
  bool link_mtu_discovery = true;
  bool panic_on_interface_error = false;
  int loglevel = 4;
  bool logtimestamps = true;
};

// One [[subsection]] of [interfaces].
struct InterfaceEntry {
  std::string name;
  std::string type;
  bool enabled = false;  // `enabled` or `interface_enabled` present and true
  const ConfigSection* section = nullptr;  // points into the owning Config
};

class Config {
 public:
  // Parses text. Throws ConfigError on bad syntax or values, and when enable_transport is on: this
  // stack is a leaf and does not route for others.
  static Config parse(std::string_view text);
  static Config load(const std::filesystem::path& file);

  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;

  const ConfigSection& root() const { return *root_; }
  const ReticulumSettings& reticulum() const { return reticulum_; }
  const std::vector<InterfaceEntry>& interfaces() const { return interfaces_; }

 private:
  Config() = default;
  std::unique_ptr<ConfigSection> root_;  // heap-held so InterfaceEntry::section survives moves
  ReticulumSettings reticulum_;
  std::vector<InterfaceEntry> interfaces_;
};

// Where everything lives under a configuration directory.
struct StorageLayout {
  std::filesystem::path config_dir;
  std::filesystem::path config_file;         // config
  std::filesystem::path storage;             // storage/
  std::filesystem::path transport_identity;  // storage/transport_identity
  std::filesystem::path known_destinations;  // storage/known_destinations
  std::filesystem::path ratchets;            // storage/ratchets/
  std::filesystem::path cache;               // storage/cache/
  std::filesystem::path announce_cache;      // storage/cache/announces/
  std::filesystem::path resources;           // storage/resources/
  std::filesystem::path identities;          // storage/identities/
  std::filesystem::path interfaces;          // interfaces/
  std::filesystem::path logfile;             // logfile
};
StorageLayout storage_layout(const std::filesystem::path& config_dir);

// The configuration directory: the given one; else $RNS_CONFIG_DIR when set and not empty; else
// /etc/reticulum or ~/.config/reticulum when a config file exists there; else ~/.reticulum.
std::filesystem::path resolve_config_dir(const std::optional<std::filesystem::path>& given = std::nullopt);

// The configuration written when a directory has none: transport off, shared instance on, instance
// name "default", loglevel 4, and one enabled AutoInterface named "Default Interface".
std::string default_config_text();

// Creates the directory and its storage folders, writes default_config_text() when the config file
// is missing, and loads the config file.
Config ensure_config(const std::filesystem::path& config_dir);

// The interfaces an [interfaces] section names, created but not started (set handlers, then start).
struct CreatedInterfaces {
  std::vector<std::shared_ptr<Interface>> interfaces;
  // "<name>: <reason>" for each entry that was disabled, of an unsupported type, or had bad keys.
  std::vector<std::string> skipped;
};
CreatedInterfaces create_interfaces(const Config& config);

}  // namespace rns
