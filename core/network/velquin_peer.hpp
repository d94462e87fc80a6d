// Whether an identified peer runs this system: its Identify protocol version
// starts with "/velquin/" and its protocol list holds the manifest protocol
// exactly. Nothing else of the information is looked at. Pure.
#pragma once

#include "p2p/protocols/identify/identify.hpp"

namespace velquin {

[[nodiscard]] bool is_velquin_peer_info(const p2p::IdentifyInfo& info);

}  // namespace velquin
