// Reader of a length-limited stream body: the whole stream content up to the
// remote half-close, refused (not truncated) once it passes its limit.
//
//   BodyReader reader{1048576};
//   if (auto r = reader.on_bytes(chunk); !r) reset_stream();
//   ... on half-close: decode(reader.take());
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
  // The body read so far; the reader is left empty.
  std::vector<std::uint8_t> take() { return std::move(body_); }

 private:
  std::size_t limit_;
  bool over_ = false;
  std::vector<std::uint8_t> body_;
};

}  // namespace p2p
