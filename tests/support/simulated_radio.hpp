// A simulated LoRa channel for tests and benchmarks: RNode modems on loopback TCP that share one
// air. Every connection to port() is one modem; it answers the RNode start-up handshake (detect,
// firmware version, platform, MCU, and the radio configuration echoed back as the device's
// reports) and carries data frames to every other modem whose radio is on.
//
// The air is half-duplex and shared: one frame at a time, each taking bytes × 8 / bit rate
// seconds, in the order the modems handed them over. A set share of frames is lost on the air
// (drawn from a seeded generator, so a run is repeatable up to thread timing); a lost frame still
// takes its air time. Frames longer than the MTU are dropped by the sending modem.
//
// Never part of what users run. Thread-safe: one thread does all the I/O; stats() and the
// setters may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bracken::testing {

class SimulatedRadio {
 public:
  struct Options {
    double bitrate = 1200;             // bit/s on the air
    double loss = 0.0;                 // share of frames lost, 0–1
    std::uint64_t seed = 1;            // of the loss draws
    std::size_t mtu = 500;             // largest data frame a modem sends
    std::pair<int, int> firmware{1, 52};  // what the modems report
  };

  struct Stats {
    std::uint64_t frames = 0;          // data frames put on the air
    std::uint64_t lost = 0;            // of which lost
    std::uint64_t bytes = 0;           // data bytes put on the air
    double air_seconds = 0;            // time the air was busy
    int modems = 0;                    // connected now
    int radios_on = 0;                 // of which configured and on
  };

  // Listens on 127.0.0.1 (an ephemeral port) and starts the I/O thread. Throws std::runtime_error
  // when it cannot listen.
  explicit SimulatedRadio(Options options);
  ~SimulatedRadio();
  SimulatedRadio(const SimulatedRadio&) = delete;
  SimulatedRadio& operator=(const SimulatedRadio&) = delete;

  std::uint16_t port() const;
  // The port value for an RNodeInterface: "tcp://127.0.0.1:<port>".
  std::string url() const;
  Stats stats() const;
  // Changes the share of frames lost from now on.
  void set_loss(double loss);
  // Of the data frames put on the air from now on, the first `skip` go as usual and the next n
  // are lost, whatever the share.
  void lose_next(int n, int skip = 0);
  // An [[interface]] section of a Reticulum configuration for one modem of this radio. Its LoRa
  // settings (spreading factor 9, coding rate 4/7, 125 kHz: about 1,255 bit/s) make the stack's
  // idea of the bit rate close to the simulated 1,200 bit/s; the simulation itself uses bitrate.
  std::string config_section(const std::string& name) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace bracken::testing
