/*
 * Converts CIDv1 values between the struct, binary bytes and "b"-prefixed base32 text. to_string
 * base32-encodes the output of to_bytes, and parse strips the prefix, base32-decodes and hands the
 * bytes to from_bytes, so both forms carry the same bytes.
 */
#include "p2p/multiformats/cid.hpp"

#include "p2p/multiformats/base.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {

Cid Cid::raw_sha256(std::span<const std::uint8_t> block) {
  return Cid{static_cast<std::uint64_t>(Multicodec::Raw), Multihash::sha2_256(block)};
}

std::vector<std::uint8_t> Cid::to_bytes() const {
  std::vector<std::uint8_t> out;
  // The version is written as 1, the only version from_bytes accepts.
  varint_append(out, 1);
  varint_append(out, codec);
  const auto mh = hash.to_bytes();
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string Cid::to_string() const {
  std::string text = base32_encode(to_bytes());
  text.insert(0, 1, 'b');
  return text;
}

std::optional<Cid> Cid::from_bytes(std::span<const std::uint8_t> in) {
  auto version = varint_decode(in);
  if (!version || version->value != 1) return std::nullopt;
  in = in.subspan(version->length);
  auto codec = varint_decode(in);
  if (!codec) return std::nullopt;
  auto mh = Multihash::from_bytes(in.subspan(codec->length));
  if (!mh) return std::nullopt;
  return Cid{codec->value, std::move(*mh)};
}

std::optional<Cid> Cid::parse(std::string_view text) {
  // At least the prefix and one more character are needed, so "b" alone is refused.
  if (text.size() < 2 || text[0] != 'b') return std::nullopt;
  auto bytes = base32_decode(text.substr(1));
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

}  // namespace p2p
