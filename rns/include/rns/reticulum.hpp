// The stack's entry point: starts from a configuration directory, brings up the interfaces its
// configuration names, owns the transport, and keeps known identities under its storage.
#pragma once

#include "rns/config.hpp"
#include "rns/identity.hpp"
#include "rns/thread_annotations.hpp"
#include "rns/transport.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rns {

class Reticulum {
 public:
  // Uses the given directory, else $RNS_CONFIG_DIR, else the usual places (~/.reticulum). Creates
  // the directory, its storage folders and a default config when missing, loads known identities,
  // and starts every enabled interface. Throws ConfigError for a bad configuration and
  // std::runtime_error when an interface cannot start (a listening port in use).
  explicit Reticulum(const std::optional<std::filesystem::path>& config_dir = std::nullopt);
  ~Reticulum();
  Reticulum(const Reticulum&) = delete;
  Reticulum& operator=(const Reticulum&) = delete;

  Transport& transport() { return *transport_; }
  const Config& config() const { return config_; }
  const StorageLayout& storage() const { return layout_; }
  // Interfaces named in the configuration but not brought up, as "<name>: <reason>".
  const std::vector<std::string>& skipped_interfaces() const { return skipped_; }

  static constexpr std::chrono::hours kPersistInterval{12};

  // Writes the known identities to storage (also done every 12 h and by stop()).
  void persist();
  // Stops every interface and the transport, then persists. Idempotent.
  void stop();

 private:
  StorageLayout layout_;
  Config config_;
  std::shared_ptr<IdentityStore> identities_;
  std::unique_ptr<Transport> transport_;
  std::vector<std::string> skipped_;
  Mutex stop_mu_;  // serialises stop()
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  CondVar stop_cv_;
  std::thread persister_;
};

}  // namespace rns
