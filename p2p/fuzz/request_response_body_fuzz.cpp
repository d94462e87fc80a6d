// libFuzzer entry: an inbound request stream of the manifest protocol cut into
// chunks (the first byte of each chunk gives the next chunk's length) and read
// with a small body limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/request_response/body_reader.hpp"
#include "p2p/protocols/request_response/request_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p;
  using Rr = RequestResponse<std::string, std::string>;
  static const PeerId remote = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{2}).to_bytes()).value();

  // The decoder refuses any body starting with 0xff, so the decode-failure path can be reached.
  auto enc = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto dec = [](std::span<const std::uint8_t> b) -> velquin::Result<std::string> {
    if (!b.empty() && b[0] == 0xff) return velquin::fail("undecodable body");
    return std::string(b.begin(), b.end());
  };
  RequestResponseConfig config;
  // Both directions are capped at 512 bytes, the same limit the standalone BodyReader uses.
  config.max_request_bytes = 512;
  config.max_response_bytes = 512;
  Rr rr(Rr::Codec{enc, dec, enc, dec}, config);
  BodyReader plain(512);

  const TimePoint now{};
  // If the inbound stream is refused, nothing else runs.
  if (!rr.on_inbound_stream(1, remote, 1, now)) return 0;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    // The first byte gives the chunk length, capped at what remains. Example: the input {3, 'a',
    // 'b'} gives n = min(3, 2) = 2 and the chunk "ab", which leaves in empty.
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    const auto chunk = in.subspan(1, n);
    (void)plain.on_bytes(chunk);
    rr.on_stream_data(1, chunk, now);
    in = in.subspan(1 + n);
  }
  // EOF comes only after every chunk has been fed, so the request body ends where the input ends.
  rr.on_stream_eof(1, now);
  while (auto e = rr.next_event()) {
    // Each inbound request is answered with its own text, which sends it back through the response
    // encoder.
    if (const auto* req = std::get_if<RrInboundRequest<std::string>>(&*e)) (void)rr.send_response(req->id, req->request);
  }
  // Pending actions are drained and dropped.
  while (rr.next_action()) {
  }
  return 0;
}
