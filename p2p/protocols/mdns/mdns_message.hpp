// The DNS messages of libp2p's mDNS discovery: a query for PTR records of
// "_p2p._udp.local", and the answer naming this peer ("<name>._p2p._udp.local")
// with one TXT record "dnsaddr=<multiaddr>/p2p/<id>" per address.
//
// Parsing takes packets from anyone on the link: it reads at most
// kMdnsMaxPacket bytes, at most kMdnsMaxRecords records per section, follows
// only compression pointers that point backwards, and returns at most
// kMdnsMaxAddrsPerPacket addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p {

inline constexpr std::string_view kMdnsServiceName = "_p2p._udp.local";
inline constexpr std::size_t kMdnsMaxPacket = 9000;
inline constexpr std::size_t kMdnsMaxRecords = 64;
inline constexpr std::size_t kMdnsMaxAddrsPerPacket = 32;

// A peer's address read from an answer, with the record's time to live.
struct MdnsPeerAddr {
  PeerId peer;
  Multiaddr addr;  // without the /p2p component
  std::uint32_t ttl_secs = 0;
};

struct MdnsPacket {
  bool is_query = false;            // a query asking for the service's PTR records
  std::vector<MdnsPeerAddr> peers;  // from an answer
};

std::vector<std::uint8_t> encode_mdns_query();
// `peer_name`: one DNS label (1 to 63 letters and digits). `addrs` carry
// their /p2p component. Addresses that would take the packet past
// kMdnsMaxPacket are left out.
std::vector<std::uint8_t> encode_mdns_response(const std::string& peer_name, const std::vector<Multiaddr>& addrs,
                                               std::uint32_t ttl_secs);

// Errors: "malformed mdns packet: ..." for a message that is not DNS.
// Records of other names and types, and TXT strings that are not
// dnsaddr=<multiaddr ending in /p2p/<id>>, are skipped.
Result<MdnsPacket> decode_mdns_packet(std::span<const std::uint8_t> bytes);

}  // namespace p2p
