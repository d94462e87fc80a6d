// multistream-select 1.0: agreeing on the protocol of a connection or stream.
//
// Every message is <uvarint length><UTF-8 text>'\n', the length counting the
// newline. Both sides first send the header "/multistream/1.0.0"; the dialer
// then proposes protocols one at a time, and the listener echoes a protocol it
// speaks or answers "na". The dialer sends its header and first proposal
// together without waiting (the listener's header follows in any order).
//
// The cores are sans-I/O: bytes in, bytes out. Bytes that arrive behind the
// final message (data the peer pipelined behind the choice) come back in
// `Negotiated::rest` and belong to the chosen protocol.
//
//   MultistreamDialer d({"/noise"});
//   send(d.start());
//   for (;;) {
//     std::vector<std::uint8_t> out;
//     auto r = d.on_bytes(read_some(), out);
//     send(out);
//     if (!r) fail; if (*r) { use (*r)->protocol, then (*r)->rest first; break; }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/net_error.hpp"

namespace p2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
// Longest message accepted, newline included.
inline constexpr std::size_t kMultistreamMaxMessage = 1024;
// Proposals a listener answers before it gives up on the dialer.
inline constexpr int kMultistreamMaxProposals = 32;

// Appends one framed message.
void multistream_append(std::vector<std::uint8_t>& out, std::string_view text);

// Splits a byte stream into messages.
class MultistreamDecoder {
 public:
  void push(std::span<const std::uint8_t> in) { buf_.insert(buf_.end(), in.begin(), in.end()); }
  // The next whole message without its newline; nullopt when more bytes are needed.
  // Errors: a bad length, a message over the limit, a missing newline, invalid UTF-8.
  NetResult<std::optional<std::string>> next();
  // As next(), after the protocol header, which must come first and is
  // consumed on the way. Errors: as next(), and an unexpected header.
  NetResult<std::optional<std::string>> next_after_header();
  // The bytes not yet consumed.
  std::vector<std::uint8_t> take_rest();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool header_seen_ = false;
};

struct Negotiated {
  std::string protocol;
  std::vector<std::uint8_t> rest;  // pipelined bytes that follow the choice
};

class MultistreamDialer {
 public:
  // Requires: at least one protocol, in order of preference.
  explicit MultistreamDialer(std::vector<std::string> protocols);
  // The header and the first proposal.
  std::vector<std::uint8_t> start();
  // Errors: ProtocolNotSupported when every proposal was refused, ProtocolViolation otherwise.
  NetResult<std::optional<Negotiated>> on_bytes(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  std::vector<std::string> protocols_;
  std::size_t current_ = 0;
  MultistreamDecoder decoder_;
};

class MultistreamListener {
 public:
  // `protocols`: what this side speaks.
  explicit MultistreamListener(std::vector<std::string> protocols);
  // The header, which the listener sends without waiting.
  std::vector<std::uint8_t> start();
  // Errors: ProtocolViolation (no header, more than kMultistreamMaxProposals refusals, bad framing).
  NetResult<std::optional<Negotiated>> on_bytes(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  std::vector<std::string> protocols_;
  int refused_ = 0;
  MultistreamDecoder decoder_;
};

}  // namespace p2p
