// Reader of a length-limited stream body: the whole stream content up to the
// remote half-close, refused (not truncated) once it passes its limit.
//
//   BodyReader reader{1048576};
//   if (auto r = reader.on_bytes(chunk); !r) reset_stream();
//   ... on half-close: decode(reader.take());
//
// Memory: the body's buffer grows by doubling from a small start and never
// past the limit; capacity_for() tells beforehand what taking more bytes
// will make it hold, so that an owner can account for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace p2p {

class BodyReader {
 public:
  explicit BodyReader(std::size_t limit) : limit_(limit) {}

  // Errors: "body exceeds the limit of {limit} bytes"; after that every call fails the same way.
  [[nodiscard]] velquin::Result<void> on_bytes(std::span<const std::uint8_t> in);
  std::size_t size() const { return body_.size(); }
  std::size_t limit() const { return limit_; }
  // Bytes the buffer holds room for now.
  std::size_t capacity() const { return body_.capacity(); }
  // The capacity after taking `n` more bytes (the current one when they fit,
  // or when they would pass the limit: such bytes are refused, not kept).
  std::size_t capacity_for(std::size_t n) const;
  // The body read so far; the reader is left empty.
  std::vector<std::uint8_t> take() { return std::move(body_); }

 private:
  std::size_t limit_;
  bool over_ = false;
  std::vector<std::uint8_t> body_;
};

}  // namespace p2p
