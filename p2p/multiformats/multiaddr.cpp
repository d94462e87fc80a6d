/*
 * Converts multiaddrs between slash-separated text and varint-coded binary, both driven by one
 * table that gives each known protocol its code, name and value size. Text parsing splits on '/',
 * looks each name up and, unless the protocol takes no value, turns the next part into wire bytes
 * with parse_value. Binary parsing reads a varint code, then a fixed-size or length-prefixed value
 * that check_value vets. to_string and to_bytes rebuild both forms from the stored wire bytes, and
 * the remaining methods copy or scan the component list, with the last /p2p component standing for
 * the peer the address names.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "base/utf8.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {

using velquin::fail;

namespace {

// Size of a protocol's value: >= 0 fixed, -1 length-prefixed.
struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  // 0 marks a protocol with no value, such as p2p-circuit, whose value part parse and to_string
  // skip.
  int size;
};

// Both lookups scan this table; a protocol not listed here fails both parsers and prints as
// "unknown".
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::Ip4, "ip4", 4},          {Protocol::Tcp, "tcp", 2},    {Protocol::Ip6, "ip6", 16},
    {Protocol::Dns, "dns", -1},         {Protocol::Dns4, "dns4", -1}, {Protocol::Dns6, "dns6", -1},
    {Protocol::Dnsaddr, "dnsaddr", -1}, {Protocol::Udp, "udp", 2},    {Protocol::P2pCircuit, "p2p-circuit", 0},
    {Protocol::P2p, "p2p", -1},
};

const ProtocolInfo* find_by_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* find_by_name(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool is_dns(Protocol p) {
  return p == Protocol::Dns || p == Protocol::Dns4 || p == Protocol::Dns6 || p == Protocol::Dnsaddr;
}

// Checks a binary value for its protocol (length already matched for fixed sizes).
Result<void> check_value(Protocol p, std::span<const std::uint8_t> v) {
  // DNS names are kept as raw bytes: 1 to 255 of them, valid UTF-8 and without '/', since a '/'
  // would split the name when to_string's output is parsed again.
  if (is_dns(p)) {
    std::string_view name(reinterpret_cast<const char*>(v.data()), v.size());
    if (name.empty() || name.size() > 255) return fail("invalid " + std::string(protocol_name(p)) + " name length");
    if (name.find('/') != std::string_view::npos || !velquin::is_valid_utf8(name)) {
      return fail("invalid " + std::string(protocol_name(p)) + " name");
    }
  } else if (p == Protocol::P2p) {
    // A /p2p value must decode as a peer id from the bytes PeerId::bytes produces.
    auto id = PeerId::from_bytes(v);
    if (!id) return fail_with(std::move(id), "invalid /p2p value");
  }
  return {};
}

Result<std::vector<std::uint8_t>> parse_value(const ProtocolInfo& info, std::string_view text) {
  const std::string name(info.name);
  switch (info.protocol) {
    case Protocol::Ip4: {
      std::array<std::uint8_t, 4> a{};
      const std::string s(text);
      if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return fail("invalid ip4 address \"" + s + "\"");
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case Protocol::Ip6: {
      std::array<std::uint8_t, 16> a{};
      const std::string s(text);
      if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return fail("invalid ip6 address \"" + s + "\"");
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case Protocol::Tcp:
    case Protocol::Udp: {
      unsigned port = 0;
      // from_chars takes no sign for an unsigned type, so "-1" fails; the other checks refuse an
      // empty text, trailing junk ("1a"), values over 65535 and leading zeros ("01"), while "0"
      // alone passes.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port > 65535 ||
          (text.size() > 1 && text[0] == '0')) {
        return fail("invalid " + name + " port \"" + std::string(text) + "\"");
      }
      // Big-endian: 4001 is 15 * 256 + 161, giving bytes 0x0f and 0xa1.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: {
      std::vector<std::uint8_t> v(text.begin(), text.end());
      // Text names get the same checks as binary ones, so both forms accept the same names.
      VQ_TRY(check_value(info.protocol, v));
      return v;
    }
    case Protocol::P2p: {
      // The cap comes before PeerId::parse, so an oversized text never reaches base58 decoding.
      if (text.size() > kMaxPeerIdTextLength) {
        return fail("invalid /p2p value: longer than any peer id (" + std::to_string(kMaxPeerIdTextLength) +
                    " characters)");
      }
      auto id = PeerId::parse(text);
      if (!id) return fail_with(std::move(id), "invalid /p2p value \"" + std::string(text) + "\"");
      return id->bytes();
    }
    // parse never calls this for p2p-circuit, whose size is 0; reaching here yields an empty
    // value.
    case Protocol::P2pCircuit: break;
  }
  return std::vector<std::uint8_t>{};
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  const auto* info = find_by_code(static_cast<std::uint64_t>(p));
  return info ? info->name : std::string_view("unknown");
}

MultiaddrComponent MultiaddrComponent::tcp(std::uint16_t port) {
  return {Protocol::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}

std::uint16_t MultiaddrComponent::port() const {
  // Any value that is not exactly two bytes yields 0 rather than an error.
  return value.size() == 2 ? static_cast<std::uint16_t>(value[0] << 8 | value[1]) : 0;
}

std::string MultiaddrComponent::value_text() const {
  switch (protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(protocol == Protocol::Ip4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case Protocol::Tcp:
    case Protocol::Udp: return std::to_string(port());
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: return std::string(value.begin(), value.end());
    case Protocol::P2p: {
      auto id = PeerId::from_bytes(value);
      // A value that does not decode as a peer id prints as an empty string.
      return id ? id->to_base58() : std::string();
    }
    case Protocol::P2pCircuit: break;
  }
  return {};
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  const std::string whole(text);
  if (text.empty() || text[0] != '/') return fail("invalid multiaddr \"" + whole + "\": must start with /");
  // A lone "/" passes both checks and fails below for having no components.
  if (text.size() > 1 && text.back() == '/') return fail("invalid multiaddr \"" + whole + "\": trailing /");
  std::vector<MultiaddrComponent> out;
  std::size_t pos = 1;
  // Returns the text from pos up to the next '/' or the end and moves pos past it; after the last
  // part pos exceeds the size, so "/ip4" yields "ip4" and then nullopt.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    const auto slash = text.find('/', pos);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos < text.size()) {
    auto name = next_part();
    if (!name || name->empty()) return fail("invalid multiaddr \"" + whole + "\": empty protocol name");
    const auto* info = find_by_name(*name);
    if (!info) return fail("invalid multiaddr \"" + whole + "\": unknown protocol \"" + std::string(*name) + "\"");
    // A size-0 protocol takes no value, so the next part is read as a protocol name.
    if (info->size == 0) {
      out.push_back({info->protocol, {}});
      continue;
    }
    auto value = next_part();
    if (!value || value->empty()) {
      return fail("invalid multiaddr \"" + whole + "\": missing value for /" + std::string(info->name));
    }
    auto v = parse_value(*info, *value);
    if (!v) return fail_with(std::move(v), "invalid multiaddr \"" + whole + "\"");
    out.push_back({info->protocol, std::move(*v)});
  }
  if (out.empty()) return fail("invalid multiaddr \"" + whole + "\": no components");
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> in) {
  std::vector<MultiaddrComponent> out;
  // Each round reads a code, then a fixed-size value or a varint length and that many bytes;
  // leftover bytes must form whole components, so the input is either used up or refused.
  while (!in.empty()) {
    auto code = varint_decode(in);
    if (!code) return fail("invalid binary multiaddr: bad protocol code");
    in = in.subspan(code->length);
    const auto* info = find_by_code(code->value);
    if (!info) return fail("invalid binary multiaddr: unknown protocol code " + std::to_string(code->value));
    std::size_t size = static_cast<std::size_t>(info->size);
    if (info->size < 0) {
      auto len = varint_decode(in);
      if (!len) return fail("invalid binary multiaddr: bad value length");
      in = in.subspan(len->length);
      // A length past the remaining bytes fails here, before first() could read past the span.
      if (len->value > in.size()) return fail("invalid binary multiaddr: truncated value");
      size = static_cast<std::size_t>(len->value);
    } else if (size > in.size()) {
      return fail("invalid binary multiaddr: truncated value");
    }
    auto value = in.first(size);
    // check_value vets only DNS names and peer ids; fixed-size values were matched by length
    // above.
    VQ_TRY_CTX(check_value(info->protocol, value), "invalid binary multiaddr");
    out.push_back({info->protocol, {value.begin(), value.end()}});
    in = in.subspan(size);
  }
  if (out.empty()) return fail("invalid binary multiaddr: no components");
  return Multiaddr(std::move(out));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    if (c.protocol != Protocol::P2pCircuit) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    varint_append(out, static_cast<std::uint64_t>(c.protocol));
    const auto* info = find_by_code(static_cast<std::uint64_t>(c.protocol));
    // Only length-prefixed protocols get a varint length; fixed-size values are written bare,
    // their size coming from the table.
    if (info && info->size < 0) varint_append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

Multiaddr Multiaddr::with_p2p(const PeerId& peer) const {
  Multiaddr copy = *this;
  copy.push(MultiaddrComponent::p2p(peer));
  return copy;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Scans from the end so that in a relayed address the target's id wins over the relay's; a /p2p
  // value that does not decode is skipped.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->protocol == Protocol::P2p) {
      auto id = PeerId::from_bytes(it->value);
      if (id) return *id;
    }
  }
  return std::nullopt;
}

Multiaddr Multiaddr::without_p2p() const {
  Multiaddr copy = *this;
  // Only the last component is checked: /…/p2p/R/p2p-circuit/p2p/T loses /p2p/T, and a second call
  // changes nothing because the address then ends in /p2p-circuit.
  if (!copy.components_.empty() && copy.components_.back().protocol == Protocol::P2p) copy.components_.pop_back();
  return copy;
}

bool Multiaddr::has(Protocol p) const {
  for (const auto& c : components_) {
    if (c.protocol == p) return true;
  }
  return false;
}

}  // namespace p2p
