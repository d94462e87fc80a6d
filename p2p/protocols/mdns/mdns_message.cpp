/*
 * Builds and parses the DNS messages of mDNS peer discovery. Encoding appends big-endian fields
 * and dotted names, written as length-prefixed labels, to a byte vector. Decoding walks the packet
 * with a bounds-checked Reader that moves one cursor over the header, the questions and then every
 * resource record of a response. read_record keeps only PTR targets and TXT strings.
 * decode_mdns_packet then matches TXT records to the names that the service's PTR records point
 * at, and turns their dnsaddr strings into peer addresses.
 */
#include "p2p/protocols/mdns/mdns_message.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace p2p {

namespace {

constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::string_view kDnsaddr = "dnsaddr=";
constexpr std::size_t kMaxName = 255;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Each dot-separated piece becomes a length byte plus its bytes, then the zero root label ends the
// name: "ab.c" becomes 2 'a' 'b' 1 'c' 0. The length is cast to one byte, so callers must pass
// labels of at most 63 bytes.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}
// Writes the 12-byte DNS header with the id and authority count fixed at zero. The additional
// count sits at bytes 10 and 11, which encode_mdns_response overwrites once it knows the count.
void put_header(std::vector<std::uint8_t>& out, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                std::uint16_t ar) {
  put16(out, 0);
  put16(out, flags);
  put16(out, qd);
  put16(out, an);
  put16(out, 0);
  put16(out, ar);
}

// DNS names compare without regard to letter case, so a peer may send the service name in any
// case.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  bool u16(std::uint16_t& v) {
    // Compares the remaining length rather than forming pos_ + 2.
    if (b_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool skip(std::size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // A possibly compressed name. Pointers must point before the label that
  // holds them, so decoding always ends.
  bool name(std::string& out) {
    out.clear();
    // p follows labels and pointers apart from pos_. After a pointer, the cursor must resume just
    // past the first pointer's two bytes, which end holds; without a pointer it resumes after the
    // zero label.
    std::size_t p = pos_;
    std::optional<std::size_t> end;
    for (;;) {
      if (p >= b_.size()) return false;
      const std::uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b_.size()) return false;
        // The low six bits of the first byte and the whole second byte form a 14-bit offset: bytes
        // 0xc0 0x0c point to offset 12, just after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | b_[p + 1];
        if (target >= p) return false;
        if (!end) end = p + 2;
        p = target;
        continue;
      }
      // Prefixes 0x40 and 0x80 are neither a label length nor a pointer, so they are refused.
      if ((len & 0xc0) != 0) return false;
      if (len == 0) {
        pos_ = end.value_or(p + 1);
        return true;
      }
      if (p + 1 + len > b_.size()) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      // Checked after each label: five 63-byte labels reach 319 characters with their dots and
      // fail on the fifth.
      if (out.size() > kMaxName) return false;
      p += 1 + len;
    }
  }
  // Takes n bytes without checking the bounds; read_record first checks them on a copied Reader.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string ptr_target;        // PTR
  std::vector<std::string> txt;  // TXT
};

Result<void> malformed(std::string what) { return velquin::fail("malformed mdns packet: " + std::move(what)); }

Result<void> read_record(Reader& r, Record& rec) {
  std::uint16_t cls = 0, rdlen = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) {
    return malformed("truncated record");
  }
  const std::size_t start = r.pos();
  if (rec.type == kTypePtr) {
    // The PTR target must end within rdlen; a compressed target may still point anywhere earlier
    // in the packet.
    if (!r.name(rec.ptr_target) || r.pos() > start + rdlen) return malformed("bad PTR record");
  }
  if (rec.type == kTypeTxt) {
    // The copy tests that rdlen bytes remain without moving r, since bytes() does no check of its
    // own.
    Reader sub = r;
    if (!sub.skip(rdlen)) return malformed("truncated TXT record");
    auto data = r.bytes(rdlen);
    std::size_t i = 0;
    // TXT data is a run of length-prefixed strings; an empty rdata yields no strings.
    while (i < data.size()) {
      const std::size_t len = data[i];
      if (i + 1 + len > data.size()) return malformed("bad TXT string");
      rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), len);
      i += 1 + len;
    }
    return {};
  }
  // Skip to the end of the record data.
  const std::size_t used = r.pos() - start;
  // Other record types are skipped whole. For a PTR, the name read so far counts as used, and the
  // rest up to rdlen is skipped.
  if (used > rdlen || !r.skip(rdlen - used)) return malformed("truncated record data");
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_mdns_query() {
  std::vector<std::uint8_t> out;
  // One question: the service name, type PTR, class IN.
  put_header(out, 0, 1, 0, 0);
  put_name(out, kMdnsServiceName);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  return out;
}

std::vector<std::uint8_t> encode_mdns_response(const std::string& peer_name, const std::vector<Multiaddr>& addrs,
                                               std::uint32_t ttl_secs) {
  const std::string full = peer_name + "." + std::string(kMdnsServiceName);
  std::vector<std::vector<std::uint8_t>> txts;
  std::vector<std::uint8_t> out;
  // 0x8400 sets the response and authoritative-answer bits. The one answer is the PTR from the
  // service name to this peer's full name.
  put_header(out, 0x8400, 0, 1, 0);
  put_name(out, kMdnsServiceName);
  put16(out, kTypePtr);
  put16(out, kClassIn);
  put32(out, ttl_secs);
  std::vector<std::uint8_t> target;
  put_name(target, full);
  // The PTR's rdlen is the encoded target's length, so the target is built in its own buffer
  // first.
  put16(out, static_cast<std::uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  std::uint16_t additional = 0;
  for (const auto& a : addrs) {
    const std::string s = std::string(kDnsaddr) + a.to_string();
    // A TXT string has a one-byte length, so longer strings are left out.
    if (s.size() > 255) continue;
    std::vector<std::uint8_t> rec;
    put_name(rec, full);
    put16(rec, kTypeTxt);
    put16(rec, kClassIn);
    put32(rec, ttl_secs);
    put16(rec, static_cast<std::uint16_t>(s.size() + 1));
    rec.push_back(static_cast<std::uint8_t>(s.size()));
    rec.insert(rec.end(), s.begin(), s.end());
    // Each TXT record is built on its own so its size is known before it is added; the first one
    // that would pass kMdnsMaxPacket stops the loop.
    if (out.size() + rec.size() > kMdnsMaxPacket) break;
    out.insert(out.end(), rec.begin(), rec.end());
    ++additional;
  }
  // Patches the additional count into the header once the number of TXT records written is known.
  out[10] = static_cast<std::uint8_t>(additional >> 8);
  out[11] = static_cast<std::uint8_t>(additional);
  return out;
}

Result<MdnsPacket> decode_mdns_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMdnsMaxPacket)
    return velquin::fail("malformed mdns packet: larger than " + std::to_string(kMdnsMaxPacket) + " bytes");
  Reader r(bytes);
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return velquin::fail("malformed mdns packet: truncated header");
  }
  MdnsPacket out;
  const bool response = (flags & 0x8000) != 0;
  // Questions past kMdnsMaxRecords are not read. A response with more than that returns below
  // without its records, because the cursor would not stand at the answers.
  for (std::size_t i = 0; i < std::min<std::size_t>(qd, kMdnsMaxRecords); ++i) {
    std::string name;
    std::uint16_t type = 0, cls = 0;
    if (!r.name(name) || !r.u16(type) || !r.u16(cls)) return velquin::fail("malformed mdns packet: truncated question");
    if (!response && iequals(name, kMdnsServiceName) && (type == kTypePtr || type == kTypeAny)) out.is_query = true;
  }
  if (!response || qd > kMdnsMaxRecords) return out;
  std::vector<Record> records;
  const std::size_t total = std::size_t{an} + ns + ar;
  // Answer, authority and additional records are read as one run, capped at 3 * kMdnsMaxRecords =
  // 192; any malformed record fails the whole packet.
  for (std::size_t i = 0; i < std::min(total, 3 * kMdnsMaxRecords); ++i) {
    Record rec;
    auto ok = read_record(r, rec);
    if (!ok) return std::unexpected(std::move(ok.error()));
    records.push_back(std::move(rec));
  }
  // The peers the answer names, then their TXT records.
  std::vector<std::string> targets;
  for (const auto& rec : records) {
    // Only PTR records for the service name say which peer names this answer is about.
    if (rec.type == kTypePtr && iequals(rec.name, kMdnsServiceName)) targets.push_back(rec.ptr_target);
  }
  for (const auto& rec : records) {
    if (rec.type != kTypeTxt) continue;
    if (std::none_of(targets.begin(), targets.end(), [&](const std::string& t) { return iequals(t, rec.name); }))
      continue;
    for (const auto& s : rec.txt) {
      // Stops at kMdnsMaxAddrsPerPacket addresses, even in the middle of a record.
      if (out.peers.size() == kMdnsMaxAddrsPerPacket) return out;
      if (!s.starts_with(kDnsaddr)) continue;
      auto a = Multiaddr::parse(std::string_view(s).substr(kDnsaddr.size()));
      if (!a || a->components().empty() || a->components().back().protocol != Protocol::P2p) continue;
      auto peer = a->peer_id();
      // Drops only the final /p2p component, so a relayed address keeps its inner /p2p.
      Multiaddr addr(std::vector<MultiaddrComponent>(a->components().begin(), a->components().end() - 1));
      // An address that was only /p2p/<id> leaves nothing to dial, so it is skipped.
      if (!peer || addr.empty()) continue;
      out.peers.push_back(MdnsPeerAddr{*peer, std::move(addr), rec.ttl});
    }
  }
  return out;
}

}  // namespace p2p
