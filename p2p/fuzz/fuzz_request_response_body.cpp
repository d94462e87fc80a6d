// libFuzzer entry: an inbound request stream of a request-response protocol cut into
// chunks (the first byte of each chunk gives the next chunk's length) and read
// with a small body limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/request_response/body_reader.hpp"
#include "p2p/protocols/request_response/request_response.hpp"

namespace {

// Text bodies of at most 512 bytes; a body starting with 0xff does not decode.
struct TextCodec {
  using Request = std::string;
  using Response = std::string;
  std::string protocol() const { return "/fuzz/text/1"; }
  std::size_t max_request_bytes() const { return 512; }
  std::size_t max_response_bytes() const { return 512; }
  static std::vector<std::uint8_t> encode(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  static velquin::Result<std::string> decode(std::span<const std::uint8_t> b) {
    if (!b.empty() && b[0] == 0xff) return velquin::fail("undecodable body");
    return std::string(b.begin(), b.end());
  }
  std::vector<std::uint8_t> encode_request(const std::string& s) const { return encode(s); }
  std::vector<std::uint8_t> encode_response(const std::string& s) const { return encode(s); }
  velquin::Result<std::string> decode_request(std::span<const std::uint8_t> b) const { return decode(b); }
  velquin::Result<std::string> decode_response(std::span<const std::uint8_t> b) const { return decode(b); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p;
  using Rr = RequestResponse<TextCodec>;
  static const PeerId remote = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{2}).to_bytes()).value();

  Rr rr(TextCodec{});
  BodyReader plain(512);

  const TimePoint now{};
  if (!rr.on_inbound_stream(1, remote, 1, now)) return 0;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    const auto chunk = in.subspan(1, n);
    (void)plain.on_bytes(chunk);
    rr.on_stream_data(1, chunk, now);
    in = in.subspan(1 + n);
  }
  rr.on_stream_eof(1, now);
  while (auto e = rr.next_event()) {
    if (const auto* req = std::get_if<RrInboundRequest<std::string>>(&*e))
      (void)rr.send_response(req->id, req->request);
  }
  while (rr.next_action()) {
  }
  return 0;
}
