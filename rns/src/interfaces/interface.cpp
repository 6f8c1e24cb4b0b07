/*
 * Gives the interfaces their common ground: mode names, settings defaults, traffic counters and
 * the optional access code. An outgoing packet passes through transmit(), which applies the code
 * before the subclass's send(); a received frame enters at deliver(), which checks and strips the
 * code before the packet handler sees it. The access code is set up in the constructor, and its
 * presence decides which frames are accepted.
 */
#include "rns/interface.hpp"

#include "ifac.hpp"

#include <array>
#include <utility>

namespace rns {

namespace {
struct ModeName {
  std::string_view text;
  InterfaceMode mode;
  // Set for names that parse_interface_mode() accepts only when its from_mode_key argument is
  // true.
  bool mode_key_only;
};
constexpr std::array<ModeName, 12> kModeNames{{
    {"full", InterfaceMode::Full, false},
    {"access_point", InterfaceMode::AccessPoint, false},
    {"accesspoint", InterfaceMode::AccessPoint, false},
    {"ap", InterfaceMode::AccessPoint, false},
    {"pointtopoint", InterfaceMode::PointToPoint, false},
    {"ptp", InterfaceMode::PointToPoint, false},
    {"roaming", InterfaceMode::Roaming, false},
    {"boundary", InterfaceMode::Boundary, false},
    {"gateway", InterfaceMode::Gateway, true},
    {"gw", InterfaceMode::Gateway, true},
    // "internal" is a transport-node mode; a leaf treats it as full.
    {"internal", InterfaceMode::Full, true},
    {"default", InterfaceMode::Full, false},
}};
}  // namespace

std::optional<InterfaceMode> parse_interface_mode(std::string_view text, bool from_mode_key) {
  std::string lower(text);
  // Folds ASCII letters by hand, so the result does not depend on the locale: "GW" becomes "gw".
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& m : kModeNames) {
    if (m.text == lower && (from_mode_key || !m.mode_key_only)) return m.mode;
  }
  return std::nullopt;
}

std::string_view to_string(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::Full: return "full";
    case InterfaceMode::AccessPoint: return "access_point";
    case InterfaceMode::PointToPoint: return "pointtopoint";
    case InterfaceMode::Roaming: return "roaming";
    case InterfaceMode::Boundary: return "boundary";
    case InterfaceMode::Gateway: return "gateway";
  }
  return "full";
}

Interface::Interface(InterfaceSettings settings, std::size_t default_hw_mtu, Interface* parent)
    : settings_(std::move(settings)), parent_(parent) {
  // Zero means unset and takes the subclass's default.
  if (settings_.hw_mtu == 0) settings_.hw_mtu = default_hw_mtu;
  // With no code returned, access_code_ stays null and packets travel uncoded.
  if (auto code = ifac::AccessCode::from_secrets(settings_.network_name, settings_.passphrase, settings_.ifac_size)) {
    access_code_ = std::make_shared<const ifac::AccessCode>(std::move(*code));
  }
}

InterfaceCounters Interface::counters() const {
  return {rx_bytes_.load(), tx_bytes_.load(), rx_packets_.load(), tx_packets_.load()};
}

bool Interface::transmit(ByteView packet) {
  if (!access_code_) return send(packet);
  const Bytes frame = access_code_->apply(packet);
  return send(frame);
}

// Bytes are counted before any check, packets only once accepted. The flag in the first byte must
// match this side's setup: coded frames are dropped without an access code, uncoded ones with it.
void Interface::deliver(const Bytes& frame) {
  rx_bytes_ += frame.size();
  if (frame.empty()) return;
  const bool coded = (frame[0] & ifac::FLAG) != 0;
  if (!access_code_) {
    if (coded) return;
    ++rx_packets_;
    if (handlers_.on_packet) handlers_.on_packet(frame, *this);
    return;
  }
  if (!coded) return;
  std::optional<Bytes> packet = access_code_->strip(frame);
  if (!packet) return;
  ++rx_packets_;
  if (handlers_.on_packet) handlers_.on_packet(*packet, *this);
}

void Interface::count_tx(std::size_t bytes) {
  tx_bytes_ += bytes;
  ++tx_packets_;
}

void Interface::announce_detach() {
  // The local copy keeps the callable alive even if handlers_ changes during the call.
  DetachHandler handler = handlers_.on_detach;
  if (handler) handler(*this);
}

}  // namespace rns
