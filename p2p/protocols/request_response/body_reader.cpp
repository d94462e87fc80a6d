#include "p2p/protocols/request_response/body_reader.hpp"

#include <string>

namespace p2p {

velquin::Result<void> BodyReader::on_bytes(std::span<const std::uint8_t> in) {
  if (over_ || in.size() > limit_ - body_.size()) {
    over_ = true;
    body_.clear();
    body_.shrink_to_fit();
    return velquin::fail("body exceeds the limit of " + std::to_string(limit_) + " bytes");
  }
  body_.insert(body_.end(), in.begin(), in.end());
  return {};
}

}  // namespace p2p
