// libFuzzer entry: a Kademlia stream's bytes, read as length-prefixed frames
// under the 16384-byte limit, decoded, and answered by a server core.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/kad/kad_core.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/length_prefixed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p;
  // These two ids come from hashing different single bytes, so local and remote differ; both are
  // static and built once.
  static const PeerId local = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{1}).to_bytes()).value();
  static const PeerId remote = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{2}).to_bytes()).value();
  const std::span<const std::uint8_t> in(data, size);

  (void)decode_kad_message(in);

  // A fresh core for each input, so no routing state carries over between inputs.
  KademliaCore core(local);
  LengthPrefixedReader reader(16384);
  if (!reader.on_bytes(in)) return 0;
  const TimePoint now{};
  while (auto frame = reader.next_frame()) {
    auto msg = decode_kad_message(*frame);
    if (!msg) continue;
    for (const auto& p : msg->closer_peers) {
      // Every address named in closer_peers is added before the request is answered, so this and
      // later frames run against a table the input has filled.
      for (const auto& a : p.addrs) core.add_address(p.id, a, now);
    }
    auto answer = core.handle_request(remote, *msg, now);
    // Only a present answer inside a successful result is framed.
    if (answer && *answer) (void)frame_kad_message(**answer);
  }
  return 0;
}
