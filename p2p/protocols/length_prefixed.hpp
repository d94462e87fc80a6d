// Unsigned-varint length-prefixed frames, as Kademlia and Bitswap send their
// protobuf messages on a stream: <varint length><length bytes>.
//
//   LengthPrefixedReader reader{16384};
//   if (auto r = reader.on_bytes(chunk); !r) reset_stream(r.error());
//   while (auto frame = reader.next_frame()) handle(*frame);
//
// A frame whose announced length is above the reader's limit is an error as
// soon as its prefix is read; nothing of it is buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace p2p {

using velquin::Result;

// Appends <varint size><payload> to `out`.
void append_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

// Incremental reader of a stream of frames.
// Invariant: buffers at most one partial frame (at most `max_frame` bytes plus its prefix).
// Thread: one owner; no locking.
class LengthPrefixedReader {
 public:
  explicit LengthPrefixedReader(std::size_t max_frame) : max_frame_(max_frame) {}

  // Feeds stream bytes; complete frames become available through next_frame().
  // Errors: "frame of {n} bytes exceeds the limit of {max} bytes", or
  // "invalid frame length prefix" (a prefix longer than 9 bytes or not minimal).
  // After an error the reader refuses all further input with the same error.
  [[nodiscard]] Result<void> on_bytes(std::span<const std::uint8_t> in);

  std::optional<std::vector<std::uint8_t>> next_frame();

  // True when no partial frame is buffered (a clean place for the stream to end).
  bool at_frame_boundary() const { return partial_.empty() && !want_.has_value(); }

 private:
  std::size_t max_frame_;
  std::vector<std::uint8_t> partial_;  // prefix bytes, then payload bytes
  std::optional<std::size_t> want_;    // payload length once the prefix is read
  std::deque<std::vector<std::uint8_t>> frames_;
  std::optional<velquin::ContextError> error_;
};

// Decodes exactly one frame that fills the whole of `in`.
// Errors: as LengthPrefixedReader, plus "truncated frame" and "trailing bytes after frame".
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_single_frame(std::span<const std::uint8_t> in,
                                                                    std::size_t max_frame);

}  // namespace p2p
