/*
 * Implements multistream-select framing and the two negotiation roles as sans-I/O state machines.
 * Each role pushes incoming bytes into its MultistreamDecoder, which cuts out whole messages and
 * checks the header once. Replies are appended to the caller's `out` vector. When a protocol is
 * agreed, the decoder's unconsumed bytes are handed back in Negotiated::rest, so nothing the peer
 * pipelined is lost.
 */
#include "p2p/multistream/multistream.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {

void multistream_append(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts the trailing newline, so "na" goes out as the four bytes 0x03, n, a,
  // newline.
  varint_append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

NetResult<std::optional<std::string>> MultistreamDecoder::next() {
  // Consumed messages stay in buf_; pos_ marks where the next one starts until take_rest resets
  // both.
  std::span<const std::uint8_t> avail(buf_.data() + pos_, buf_.size() - pos_);
  if (avail.empty()) return std::nullopt;
  auto len = varint_decode(avail);
  if (!len) {
    // A varint longer than 2 bytes already exceeds the limit; otherwise wait for more.
    if (avail.size() < 3 && (avail.back() & 0x80)) return std::nullopt;
    return net_fail(Errc::ProtocolViolation, "multistream: invalid message length");
  }
  // A length of zero could not even hold the newline. The limit is checked before waiting for the
  // body, so an oversized length fails at once instead of buffering up to it.
  if (len->value == 0 || len->value > kMultistreamMaxMessage) {
    return net_fail(Errc::ProtocolViolation,
                    "multistream: message length " + std::to_string(len->value) + " out of range");
  }
  // The body is incomplete: nothing is consumed, and the same length is decoded again on the next
  // call.
  if (avail.size() - len->length < len->value) return std::nullopt;
  auto body = avail.subspan(len->length, static_cast<std::size_t>(len->value));
  if (body.back() != '\n') return net_fail(Errc::ProtocolViolation, "multistream: message without newline");
  std::string text(body.begin(), body.end() - 1);
  if (!velquin::is_valid_utf8(text)) return net_fail(Errc::ProtocolViolation, "multistream: message is not UTF-8");
  // pos_ moves only after every check has passed, so an incomplete or failed message leaves the
  // decoder where it was.
  pos_ += len->length + body.size();
  return text;
}

NetResult<std::optional<std::string>> MultistreamDecoder::next_after_header() {
  for (;;) {
    auto msg = next();
    // Errors, a need for more bytes, and every message after the header pass straight through.
    // Only the first message is compared with the header; it is then swallowed and the loop reads
    // the message behind it.
    if (!msg || !*msg || header_seen_) return msg;
    if (**msg != kMultistreamHeader) {
      return net_fail(Errc::ProtocolViolation, "multistream: unexpected header \"" + **msg + "\"");
    }
    header_seen_ = true;
  }
}

std::vector<std::uint8_t> MultistreamDecoder::take_rest() {
  // After this the decoder is empty, so every later byte goes to the caller and not to
  // negotiation.
  std::vector<std::uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

MultistreamDialer::MultistreamDialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

std::vector<std::uint8_t> MultistreamDialer::start() {
  std::vector<std::uint8_t> out;
  multistream_append(out, kMultistreamHeader);
  // The first proposal rides with the header without waiting for the listener.
  if (!protocols_.empty()) multistream_append(out, protocols_[0]);
  return out;
}

NetResult<std::optional<Negotiated>> MultistreamDialer::on_bytes(std::span<const std::uint8_t> in,
                                                                 std::vector<std::uint8_t>& out) {
  decoder_.push(in);
  for (;;) {
    auto msg = decoder_.next_after_header();
    if (!msg) return std::unexpected(std::move(msg.error()));
    if (!*msg) return std::nullopt;
    const std::string& text = **msg;
    // Reached when the dialer was built with no protocols: any message after the header answers
    // nothing.
    if (current_ >= protocols_.size()) return net_fail(Errc::ProtocolNotSupported, "multistream: no protocol proposed");
    // An echo of the current proposal means acceptance; whatever is buffered behind it belongs to
    // the chosen protocol.
    if (text == protocols_[current_]) return Negotiated{text, decoder_.take_rest()};
    if (text != "na") {
      return net_fail(Errc::ProtocolViolation,
                      "multistream: unexpected answer \"" + text + "\" to \"" + protocols_[current_] + "\"");
    }
    // Example with {"/a/1", "/b/1"}: the first "na" moves on and proposes "/b/1"; a second "na"
    // makes current_ 2, the size, and the error lists both.
    if (++current_ == protocols_.size()) {
      std::string all;
      for (const auto& p : protocols_) all += (all.empty() ? "" : ", ") + p;
      return net_fail(Errc::ProtocolNotSupported, "protocol not supported by the peer: " + all);
    }
    multistream_append(out, protocols_[current_]);
  }
}

MultistreamListener::MultistreamListener(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

std::vector<std::uint8_t> MultistreamListener::start() {
  std::vector<std::uint8_t> out;
  multistream_append(out, kMultistreamHeader);
  return out;
}

NetResult<std::optional<Negotiated>> MultistreamListener::on_bytes(std::span<const std::uint8_t> in,
                                                                   std::vector<std::uint8_t>& out) {
  decoder_.push(in);
  for (;;) {
    auto msg = decoder_.next_after_header();
    if (!msg) return std::unexpected(std::move(msg.error()));
    if (!*msg) return std::nullopt;
    const std::string& text = **msg;
    // A match is echoed before returning, so the dialer sees its proposal come back.
    if (std::find(protocols_.begin(), protocols_.end(), text) != protocols_.end()) {
      multistream_append(out, text);
      return Negotiated{text, decoder_.take_rest()};
    }
    // With the limit of 32, the first 32 refusals each get "na" and the 33rd fails without an
    // answer.
    if (++refused_ > kMultistreamMaxProposals) {
      return net_fail(Errc::ProtocolViolation, "multistream: too many refused proposals");
    }
    multistream_append(out, "na");
  }
}

}  // namespace p2p
