/*
 * Collects a stream body and refuses input past the limit. The buffer grows by doubling, which
 * lets capacity_for predict what the next chunk will cost.
 */
#include "p2p/protocols/request_response/body_reader.hpp"

#include <algorithm>
#include <string>

namespace p2p {

namespace {
// The first buffer: most requests are a few hundred bytes.
constexpr std::size_t kFirstCapacity = 1024;
}  // namespace

std::size_t BodyReader::capacity_for(std::size_t n) const {
  const std::size_t size = body_.size();
  if (over_ || n > limit_ - size || size + n <= body_.capacity()) return body_.capacity();
  // With capacity 1024, size 1000 and n 100, this gives max(1100, 2048, 1024) = 2048, capped at
  // limit_.
  return std::min(limit_, std::max({size + n, 2 * body_.capacity(), kFirstCapacity}));
}

velquin::Result<void> BodyReader::on_bytes(std::span<const std::uint8_t> in) {
  if (over_ || in.size() > limit_ - body_.size()) {
    over_ = true;
    body_.clear();
    body_.shrink_to_fit();
    return velquin::fail("body exceeds the limit of " + std::to_string(limit_) + " bytes");
  }
  body_.reserve(capacity_for(in.size()));
  body_.insert(body_.end(), in.begin(), in.end());
  return {};
}

}  // namespace p2p
