/*
 * Decides whether Identify information comes from a node of this system, by the protocol-version
 * prefix and an exact manifest-protocol entry.
 */
#include "core/network/velquin_peer.hpp"

#include <algorithm>

#include "core/records/manifest.hpp"

namespace velquin {

bool is_velquin_peer_info(const p2p::IdentifyInfo& info) {
  return info.protocol_version.starts_with("/velquin/") &&
         std::ranges::find(info.protocols, kManifestProtocol) != info.protocols.end();
}

}  // namespace velquin
