/*
 * Writes and reads unsigned-varint length-prefixed frames. LengthPrefixedReader::on_bytes is a
 * two-phase state machine over partial_ and want_. While want_ is empty it gathers prefix bytes;
 * after that it fills partial_ with payload until want_ bytes have arrived. It then moves the
 * frame to the queue that next_frame() drains in order. decode_single_frame runs a fresh reader
 * over one buffer.
 */
#include "p2p/protocols/length_prefixed.hpp"

#include <string>

#include "p2p/multiformats/varint.hpp"

namespace p2p {

using velquin::ContextError;
using velquin::fail;

void append_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  varint_append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<void> LengthPrefixedReader::on_bytes(std::span<const std::uint8_t> in) {
  // The first error is kept in error_ and returned on every later call, so a stream never resumes
  // after a bad prefix.
  if (error_) return std::unexpected(*error_);
  while (!in.empty()) {
    if (!want_) {
      // Collect prefix bytes one at a time: a prefix is at most 9 bytes.
      partial_.push_back(in.front());
      in = in.subspan(1);
      if (partial_.back() & 0x80) {
        if (partial_.size() >= 9) {
          error_ = ContextError("invalid frame length prefix");
          return std::unexpected(*error_);
        }
        continue;
      }
      auto len = varint_decode(partial_);
      if (!len) {
        error_ = ContextError("invalid frame length prefix");
        return std::unexpected(*error_);
      }
      // This is checked before any payload is buffered, so an oversized announcement costs only
      // its prefix bytes. It also bounds the reserve below by max_frame_.
      if (len->value > max_frame_) {
        error_ = ContextError("frame of " + std::to_string(len->value) + " bytes exceeds the limit of " +
                              std::to_string(max_frame_) + " bytes");
        return std::unexpected(*error_);
      }
      partial_.clear();
      want_ = static_cast<std::size_t>(len->value);
      partial_.reserve(*want_);
    }
    const std::size_t take = std::min(in.size(), *want_ - partial_.size());
    partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    // A zero-length frame completes in the same pass: want_ is 0, take is 0, and the empty frame
    // is queued at once.
    if (partial_.size() == *want_) {
      frames_.push_back(std::move(partial_));
      partial_ = {};
      want_.reset();
    }
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> LengthPrefixedReader::next_frame() {
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

Result<std::vector<std::uint8_t>> decode_single_frame(std::span<const std::uint8_t> in, std::size_t max_frame) {
  LengthPrefixedReader reader(max_frame);
  VQ_TRY(reader.on_bytes(in));
  auto frame = reader.next_frame();
  if (!frame) return fail("truncated frame");
  // A second complete frame, or a buffered partial one, means the input went past the first frame.
  // For 01 01 00, the extra 00 forms an empty frame. For 01 01 05, the 05 leaves a partial frame
  // waiting.
  if (!reader.at_frame_boundary() || reader.next_frame()) return fail("trailing bytes after frame");
  return std::move(*frame);
}

}  // namespace p2p
