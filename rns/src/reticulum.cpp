// Starting and stopping the stack from a configuration directory.
#include "rns/reticulum.hpp"

#include "rns/link.hpp"
#include "rns/resource.hpp"

namespace rns {
namespace {

// A leaf uses a fresh transport identity each start, unless static_transport_identity asks to
// keep the stored one.
Identity transport_identity(const Config& config, const StorageLayout& layout) {
  const ConfigSection* section = config.root().section("reticulum");
  const bool keep = section && section->get_bool("static_transport_identity", false);
  if (!keep) return Identity::generate();
  if (std::filesystem::exists(layout.transport_identity)) return Identity::load(layout.transport_identity);
  Identity fresh = Identity::generate();
  fresh.save(layout.transport_identity);
  return fresh;
}

}  // namespace

Reticulum::Reticulum(const std::optional<std::filesystem::path>& config_dir)
    : layout_(storage_layout(resolve_config_dir(config_dir))), config_(ensure_config(layout_.config_dir)) {
  // Every link of this process carries resources (large requests and responses) through the
  // standard resource layer.
  set_resource_layer_factory(resource_layer_factory());
  identities_ = std::make_shared<IdentityStore>(layout_.storage);
  identities_->load();
  transport_ = std::make_unique<Transport>(identities_, transport_identity(config_, layout_),
                                           config_.reticulum().use_implicit_proof);
  CreatedInterfaces created = create_interfaces(config_);
  skipped_ = std::move(created.skipped);
  try {
    for (auto& iface : created.interfaces) {
      transport_->add_interface(iface);
      iface->start();
    }
  } catch (...) {
    transport_->stop();
    throw;
  }
  transport_->start();
  persister_ = std::thread([this] {
    MutexLock lock(stop_mu_);
    while (!stop_cv_.wait_for(stop_mu_, kPersistInterval, [this]() REQUIRES(stop_mu_) { return stopped_; })) {
      try {
        persist();
      } catch (const std::exception&) {
        // Tried again at the next interval and at stop.
      }
    }
  });
}

Reticulum::~Reticulum() {
  try {
    stop();
  } catch (const std::exception&) {
    // Persisting at exit is best effort.
  }
}

void Reticulum::persist() { identities_->save(); }

void Reticulum::stop() {
  {
    MutexLock lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (persister_.joinable()) persister_.join();
  transport_->stop();
  persist();
}

}  // namespace rns
