#include "p2p/protocols/perf.hpp"

#include <array>
#include <vector>

namespace p2p {

namespace {
constexpr std::size_t kBlock = 256 * 1024;
// What the server sends: zeros, shared by every stream.
constexpr std::array<std::uint8_t, kBlock> kZeros{};
// The server's receive buffer per stream grows from kServerReadFirst, doubling
// each time a read fills it, up to kServerReadBuffer: a stream that sends
// little (or nothing past its header) costs little, and an upload soon reads
// whole Yamux frames (at most 16 KiB each) at a time.
constexpr std::size_t kServerReadFirst = 512;
constexpr std::size_t kServerReadBuffer = 32 * 1024;
}  // namespace

awaitable<void> perf_handler(Stream s) {
  std::array<std::uint8_t, 8> hdr;
  if (!co_await s.read_exact(hdr)) co_return;
  std::uint64_t send = 0;
  for (auto b : hdr) send = send << 8 | b;
  std::vector<std::uint8_t> buf(kServerReadFirst);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    if (*n == buf.size() && buf.size() < kServerReadBuffer) buf.resize(buf.size() * 2);
  }
  while (send > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(send, kZeros.size()));
    if (!co_await s.write(std::span(kZeros.data(), n))) co_return;
    send -= n;
  }
  s.close_write();
  // Wait for the client's side to finish so that the stream ends cleanly.
  auto n = co_await s.read_some(buf);
  (void)n;
}

awaitable<NetResult<PerfResult>> perf_run(std::shared_ptr<Connection> conn, std::uint64_t upload,
                                          std::uint64_t download) {
  const auto start = Clock::now();
  std::vector<std::string> protocols{std::string(kPerfProtocol)};
  auto s = co_await conn->open_stream(protocols);
  if (!s) co_return std::unexpected(std::move(s.error()));
  std::array<std::uint8_t, 8> hdr;
  for (int i = 0; i < 8; ++i) hdr[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(download >> (56 - 8 * i));
  if (auto w = co_await s->write(hdr); !w) co_return std::unexpected(std::move(w.error()));
  std::vector<std::uint8_t> buf(kBlock, 0);
  for (std::uint64_t left = upload; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto w = co_await s->write(std::span(buf.data(), n)); !w) co_return std::unexpected(std::move(w.error()));
    left -= n;
  }
  s->close_write();
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got != download) {
    co_return net_fail(Errc::ProtocolViolation,
                       "perf: received " + std::to_string(got) + " bytes, asked for " + std::to_string(download));
  }
  PerfResult r{upload, download, std::chrono::duration<double>(Clock::now() - start).count()};
  co_return r;
}

}  // namespace p2p
