// libFuzzer: the Yamux frame decoder and session state machine. The first
// byte picks the role and how the input is split; every stream that opens
// is read from, written to and closed. The session must never crash, and a
// failed session must stay failed.
#include <cstdint>
#include <cstdlib>

#include "p2p/muxer/yamux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto role = (data[0] & 1) ? p2p::YamuxSession::Role::Client : p2p::YamuxSession::Role::Server;
  const std::size_t piece = 1 + (data[0] >> 1);
  p2p::YamuxConfig cfg;
  cfg.max_streams = 4;
  p2p::YamuxSession s(role, cfg);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[512];
  bool failed = false;
  while (!in.empty()) {
    const auto part = in.first(std::min(piece, in.size()));
    in = in.subspan(part.size());
    auto r = s.on_bytes(part);
    if (failed && r) std::abort();
    failed = failed || !r;
    while (auto e = s.next_event()) {
      if (auto* o = std::get_if<p2p::YamuxStreamOpened>(&*e)) {
        (void)s.write(o->id, std::span<const std::uint8_t>(data, std::min<std::size_t>(size, 100)));
      } else if (auto* rd = std::get_if<p2p::YamuxStreamReadable>(&*e)) {
        auto got = s.read(rd->id, buf);
        if (got.n > sizeof buf) std::abort();
        if (got.eof) s.close_write(rd->id);
        if (got.reset) s.release(rd->id);
      }
    }
    s.take_outbound(out);
    out.clear();
  }
  return 0;
}
