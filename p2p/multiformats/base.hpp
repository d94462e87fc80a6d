// Text encodings of multiformats: base58btc (Bitcoin alphabet) and base32
// (RFC 4648 lower-case alphabet, no padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

std::string base58btc_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text);

std::string base32_encode(std::span<const std::uint8_t> bytes);
// Lower case only, no padding; trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace p2p
