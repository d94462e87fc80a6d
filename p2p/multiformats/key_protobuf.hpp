// The key protobuf { 1: KeyType, 2: data } that libp2p's keys and peer ids
// are written in, through the generated code. For the sources of
// multiformats/ (peer ids) and crypto/ (keys) only.
#pragma once

#include <openssl/crypto.h>

#include <climits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "p2p/multiformats/peer_id.hpp"
#include "p2p/proto/keys.pb.h"

namespace p2p::detail {

namespace pb = keys_pb;

// { 1: type, 2: data } as protobuf writes it: both fields, in number order.
// The bytes pass through one string, wiped once copied out (a private key's
// data is secret).
template <class Message>
std::vector<std::uint8_t> key_protobuf(KeyType type, std::span<const std::uint8_t> data) {
  Message m;
  m.set_type(static_cast<pb::KeyType>(type));
  m.mutable_data()->assign(reinterpret_cast<const char*>(data.data()), data.size());
  std::string wire = m.SerializeAsString();
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  OPENSSL_cleanse(wire.data(), wire.size());
  OPENSSL_cleanse(m.mutable_data()->data(), m.data().size());
  return out;
}

// Reads { 1: type, 2: data }: both fields required, unknown fields skipped,
// a type outside the four refused. The data is copied out of the message and
// wiped there.
template <class Message>
Result<std::pair<KeyType, std::vector<std::uint8_t>>> parse_key_protobuf(std::span<const std::uint8_t> wire) {
  Message m;
  const bool parsed = wire.size() <= static_cast<std::size_t>(INT_MAX) &&
                      m.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()));
  const bool has_data = m.has_data();
  std::vector<std::uint8_t> data(m.data().begin(), m.data().end());
  if (has_data) OPENSSL_cleanse(m.mutable_data()->data(), m.data().size());
  if (!parsed) return velquin::fail("invalid key protobuf: malformed message");
  if (!m.has_type()) {
    // A closed enum keeps a value it does not know among the unknown fields.
    const auto& unknown = m.unknown_fields();
    for (int i = 0; i < unknown.field_count(); ++i) {
      const auto& f = unknown.field(i);
      if (f.number() == 1 && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        return velquin::fail("invalid key protobuf: unknown key type " + std::to_string(f.varint()));
      }
    }
    return velquin::fail("invalid key protobuf: missing key type");
  }
  if (!has_data) return velquin::fail("invalid key protobuf: missing key data");
  return std::pair{static_cast<KeyType>(m.type()), std::move(data)};
}

}  // namespace p2p::detail
