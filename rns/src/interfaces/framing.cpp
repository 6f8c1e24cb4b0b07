#include "interfaces/framing.hpp"

namespace rns::framing {

void hdlc_frame_into(ByteView packet, Bytes& out) {
  out.reserve(out.size() + packet.size() + packet.size() / 16 + 2);
  out.push_back(HDLC_FLAG);
  for (std::uint8_t b : packet) {
    if (b == HDLC_FLAG || b == HDLC_ESC) {
      out.push_back(HDLC_ESC);
      out.push_back(b ^ HDLC_ESC_MASK);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(HDLC_FLAG);
}

Bytes hdlc_frame(ByteView packet) {
  Bytes out;
  hdlc_frame_into(packet, out);
  return out;
}

Bytes hdlc_escape(ByteView packet) {
  Bytes framed = hdlc_frame(packet);
  return Bytes(framed.begin() + 1, framed.end() - 1);
}

void kiss_frame_into(ByteView packet, Bytes& out) {
  out.reserve(out.size() + packet.size() + packet.size() / 16 + 3);
  out.push_back(KISS_FEND);
  out.push_back(KISS_CMD_DATA);
  for (std::uint8_t b : packet) {
    if (b == KISS_FESC) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFESC);
    } else if (b == KISS_FEND) {
      out.push_back(KISS_FESC);
      out.push_back(KISS_TFEND);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(KISS_FEND);
}

Bytes kiss_frame(ByteView packet) {
  Bytes out;
  kiss_frame_into(packet, out);
  return out;
}

Bytes kiss_escape(ByteView packet) {
  Bytes framed = kiss_frame(packet);
  return Bytes(framed.begin() + 2, framed.end() - 1);
}

void HdlcDeframer::feed(ByteView chunk, const FrameSink& sink) {
  for (std::uint8_t b : chunk) {
    if (b == HDLC_FLAG) {
      if (escape_ && frame_.size() < max_frame_ + 1) frame_.push_back(HDLC_ESC);  // a lone ESC stays as it is
      if (in_frame_ && frame_.size() >= HDLC_MIN_FRAME && frame_.size() <= max_frame_) {
        sink(std::move(frame_));
      }
      // The closing flag opens the next frame.
      frame_.clear();
      in_frame_ = true;
      escape_ = false;
      raw_len_ = 0;
      continue;
    }
    if (!in_frame_) continue;  // data before the first flag
    if (++raw_len_ > 2 * hw_mtu_) {
      // No closing flag in sight: drop what we have and wait for the next flag.
      frame_.clear();
      in_frame_ = false;
      escape_ = false;
      raw_len_ = 0;
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (b == (HDLC_FLAG ^ HDLC_ESC_MASK) || b == (HDLC_ESC ^ HDLC_ESC_MASK)) {
        b ^= HDLC_ESC_MASK;
      } else {
        // An escape followed by anything else is kept as the raw pair.
        if (frame_.size() < max_frame_ + 1) frame_.push_back(HDLC_ESC);
      }
    } else if (b == HDLC_ESC) {
      escape_ = true;
      continue;
    }
    // Keep one byte beyond the limit so an oversized frame is recognised and dropped.
    if (frame_.size() < max_frame_ + 1) frame_.push_back(b);
  }
}

void KissDeframer::feed(ByteView chunk, const FrameSink& sink) {
  for (std::uint8_t b : chunk) {
    if (b == KISS_FEND) {
      if (in_frame_ && have_command_ && command_ == KISS_CMD_DATA && !frame_.empty()) sink(std::move(frame_));
      frame_.clear();
      in_frame_ = true;
      have_command_ = false;
      escape_ = false;
      continue;
    }
    if (!in_frame_) continue;
    if (!have_command_) {
      command_ = b & 0x0F;  // the high nibble is the KISS port
      have_command_ = true;
      continue;
    }
    if (command_ != KISS_CMD_DATA) continue;
    if (frame_.size() >= hw_mtu_) continue;
    if (escape_) {
      escape_ = false;
      if (b == KISS_TFEND) b = KISS_FEND;
      else if (b == KISS_TFESC) b = KISS_FESC;
    } else if (b == KISS_FESC) {
      escape_ = true;
      continue;
    }
    frame_.push_back(b);
  }
}

}  // namespace rns::framing
