// Stream framing for byte-stream interfaces: the HDLC-like flag framing used on TCP by default and
// KISS framing. Framers wrap one packet; deframers are fed arbitrary chunks and hand out whole frames.
#pragma once

#include "rns/bytes.hpp"

#include <cstddef>
#include <functional>

namespace rns::framing {

inline constexpr std::uint8_t HDLC_FLAG = 0x7E;
inline constexpr std::uint8_t HDLC_ESC = 0x7D;
inline constexpr std::uint8_t HDLC_ESC_MASK = 0x20;

inline constexpr std::uint8_t KISS_FEND = 0xC0;
inline constexpr std::uint8_t KISS_FESC = 0xDB;
inline constexpr std::uint8_t KISS_TFEND = 0xDC;
inline constexpr std::uint8_t KISS_TFESC = 0xDD;
inline constexpr std::uint8_t KISS_CMD_DATA = 0x00;

// Frames shorter than this (a packet header) are never delivered by the HDLC deframer.
inline constexpr std::size_t HDLC_MIN_FRAME = 20;

// FLAG ‖ escaped packet ‖ FLAG, appended to out.
void hdlc_frame_into(ByteView packet, Bytes& out);
Bytes hdlc_frame(ByteView packet);
Bytes hdlc_escape(ByteView packet);

// FEND ‖ CMD_DATA ‖ escaped packet ‖ FEND, appended to out.
void kiss_frame_into(ByteView packet, Bytes& out);
Bytes kiss_frame(ByteView packet);
Bytes kiss_escape(ByteView packet);

using FrameSink = std::function<void(Bytes&& frame)>;

// Deframer interface shared by both framings, so a stream interface can hold either.
class Deframer {
 public:
  virtual ~Deframer() = default;
  // Feeds received bytes; calls sink once per complete, acceptable frame, in order.
  virtual void feed(ByteView chunk, const FrameSink& sink) = 0;
};

// HDLC-like: a frame is the data between two flags (the closing flag opens the next frame). Empty
// frames are skipped; frames under HDLC_MIN_FRAME or over max_frame bytes are dropped; bytes before
// the first flag are discarded; a frame still open after 2 × hw_mtu bytes is thrown away.
class HdlcDeframer final : public Deframer {
 public:
  HdlcDeframer(std::size_t hw_mtu, std::size_t max_frame) : hw_mtu_(hw_mtu), max_frame_(max_frame) {}
  void feed(ByteView chunk, const FrameSink& sink) override;

 private:
  std::size_t hw_mtu_;
  std::size_t max_frame_;
  bool in_frame_ = false;   // a flag has been seen and the frame after it is being collected
  bool escape_ = false;     // the previous byte was ESC
  std::size_t raw_len_ = 0; // bytes (escaped) taken into the open frame
  Bytes frame_;             // un-escaped bytes of the open frame
};

// KISS: FEND opens a frame; the first byte is the command (low nibble kept); data frames are
// un-escaped and collected up to hw_mtu bytes; the next FEND delivers them.
class KissDeframer final : public Deframer {
 public:
  explicit KissDeframer(std::size_t hw_mtu) : hw_mtu_(hw_mtu) {}
  void feed(ByteView chunk, const FrameSink& sink) override;

 private:
  std::size_t hw_mtu_;
  bool in_frame_ = false;
  bool have_command_ = false;
  std::uint8_t command_ = 0xFF;
  bool escape_ = false;
  Bytes frame_;
};

}  // namespace rns::framing
