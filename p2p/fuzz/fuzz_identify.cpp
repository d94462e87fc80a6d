// libFuzzer: the Identify stream decoder. Whatever decodes must encode and
// decode again to the same information.
#include <cstdint>
#include <cstdlib>

#include "p2p/protocols/identify/identify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = p2p::decode_identify(std::span<const std::uint8_t>(data, size), 8192);
  if (!info) return 0;
  auto again = p2p::decode_identify(p2p::encode_identify(*info), 1 << 20);
  if (!again) std::abort();
  if (again->listen_addrs != info->listen_addrs || again->protocols != info->protocols ||
      again->protocol_version != info->protocol_version || again->agent_version != info->agent_version ||
      again->observed_addr != info->observed_addr || again->public_key.has_value() != info->public_key.has_value())
    std::abort();
  return 0;
}
