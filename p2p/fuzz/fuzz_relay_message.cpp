// libFuzzer: the relay's hop and stop message decoders and the reservation
// voucher check. A decoded message must encode and decode to the same
// message; a voucher that opens must carry the signature of the relay it names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/protocols/relay/relay_message.hpp"

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto hop = p2p::decode_hop_message(in)) {
    const std::string body = hop->SerializeAsString();
    auto again = p2p::decode_hop_message(bytes(body));
    if (!again || again->SerializeAsString() != body) std::abort();
    if (hop->has_reservation() && hop->reservation().has_voucher()) {
      const auto v = bytes(hop->reservation().voucher());
      if (auto opened = p2p::open_reservation_voucher(v)) {
        auto env = p2p::open_envelope(v, p2p::kRelayVoucherDomain);
        if (!env || env->signer.peer_id() != opened->relay) std::abort();
      }
    }
  }
  if (auto stop = p2p::decode_stop_message(in)) {
    const std::string body = stop->SerializeAsString();
    auto again = p2p::decode_stop_message(bytes(body));
    if (!again || again->SerializeAsString() != body) std::abort();
  }
  (void)p2p::open_reservation_voucher(in);
  return 0;
}
