// multistream-select drivers over any byte channel `Io` with
//   awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t>);  // 0 = end
//   awaitable<NetResult<void>> write(std::span<const std::uint8_t>);
//   void unread(std::vector<std::uint8_t>);
// Bytes that followed the agreed protocol go back into `io` with unread().
// Requires: `io` outlives the awaited call (the caller awaits it at once).
#pragma once

#include <array>

#include "p2p/multistream/multistream.hpp"
#include "p2p/transport/asio.hpp"

namespace p2p {

template <class Io, class Core>
awaitable<NetResult<std::string>> run_multistream(Io& io, Core core) {
  auto first = core.start();
  auto w = co_await io.write(first);
  if (!w) co_return std::unexpected(std::move(w.error()));
  std::array<std::uint8_t, 1024> buf;
  for (;;) {
    auto n = co_await io.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::Closed, "multistream: closed during negotiation");
    std::vector<std::uint8_t> out;
    auto r = core.on_bytes(std::span(buf.data(), *n), out);
    if (!out.empty()) {
      auto w2 = co_await io.write(out);
      if (!w2) co_return std::unexpected(std::move(w2.error()));
    }
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) {
      io.unread(std::move((*r)->rest));
      co_return std::move((*r)->protocol);
    }
  }
}

template <class Io>
awaitable<NetResult<std::string>> negotiate_outbound(Io& io, std::vector<std::string> protocols) {
  co_return co_await run_multistream(io, MultistreamDialer(std::move(protocols)));
}

template <class Io>
awaitable<NetResult<std::string>> negotiate_inbound(Io& io, std::vector<std::string> protocols) {
  co_return co_await run_multistream(io, MultistreamListener(std::move(protocols)));
}

}  // namespace p2p
