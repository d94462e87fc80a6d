// libFuzzer: the multiaddr text and binary parsers. Whatever parses must
// print and encode to a form that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto m = p2p::Multiaddr::from_bytes(in)) {
    if (m->to_bytes() != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
    auto again = p2p::Multiaddr::parse(m->to_string());
    if (!again || *again != *m) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = p2p::Multiaddr::parse(text)) {
    auto back = p2p::Multiaddr::from_bytes(m->to_bytes());
    if (!back || *back != *m) std::abort();
    auto again = p2p::Multiaddr::parse(m->to_string());
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
