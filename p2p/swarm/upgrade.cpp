/*
 * Turns a connected byte socket into a Connection in four steps: multistream negotiation of Noise
 * over raw bytes, the Noise handshake, multistream negotiation of Yamux over the encrypted
 * channel, then building the Connection. TcpIo and NoiseIo give the negotiation code the same
 * read_some/write/unread interface over plain and encrypted bytes. Each keeps a push-back buffer,
 * so bytes read past the end of a step are not lost. Both adapters borrow the same socket, which
 * is moved into the Connection only at the end. Bytes left over at each handover are carried
 * forward, ending up as the Connection's early plaintext.
 */
#include "p2p/swarm/upgrade.hpp"

#include <cstring>

#include "p2p/swarm/negotiate.hpp"

namespace p2p {

namespace {

// Raw TCP bytes with a push-back buffer, for the negotiation before Noise.
struct TcpIo {
  ByteSocket& sock;
  std::vector<std::uint8_t> pending;

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    // Pushed-back bytes are served before the socket is read again, so stream order is preserved.
    if (!pending.empty()) {
      const std::size_t n = std::min(buf.size(), pending.size());
      std::memcpy(buf.data(), pending.data(), n);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    // End of stream becomes a zero-byte read, not an error. Callers must treat 0 as closed.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec, "read failed"));
    co_return n;
  }
  awaitable<NetResult<void>> write(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), use_nothrow);
    if (ec) co_return std::unexpected(io_error(ec, "write failed"));
    co_return NetResult<void>{};
  }
  // Prepends, so put-back bytes come out first: pending {3,4} after unread({1,2}) reads as
  // {1,2,3,4}.
  void unread(std::vector<std::uint8_t> bytes) { pending.insert(pending.begin(), bytes.begin(), bytes.end()); }
};

// Noise-encrypted bytes with a push-back buffer, for the muxer negotiation.
struct NoiseIo {
  ByteSocket& sock;
  NoiseTransport& noise;
  std::vector<std::uint8_t> plain;

  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    // Reads chunks of up to 16 KiB and decrypts them into plain until some plaintext exists. A
    // chunk that yields no plaintext simply triggers another socket read.
    std::vector<std::uint8_t> raw(16 * 1024);
    while (plain.empty()) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(raw), use_nothrow);
      if (ec == asio::error::eof) co_return 0;
      if (ec) co_return std::unexpected(io_error(ec, "read failed"));
      auto d = noise.decrypt(std::span(raw.data(), n), plain);
      if (!d) co_return std::unexpected(std::move(d.error()));
    }
    const std::size_t n = std::min(buf.size(), plain.size());
    std::memcpy(buf.data(), plain.data(), n);
    plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  awaitable<NetResult<void>> write(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    // All of data is encrypted into one buffer and sent with a single async_write.
    noise.encrypt(data, out);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), use_nothrow);
    if (ec) co_return std::unexpected(io_error(ec, "write failed"));
    co_return NetResult<void>{};
  }
  void unread(std::vector<std::uint8_t> bytes) { plain.insert(plain.begin(), bytes.begin(), bytes.end()); }
};

awaitable<NetResult<NoiseOutcome>> noise_handshake(TcpIo& io, NoiseHandshake::Role role, const Ed25519Keypair& key,
                                                   std::optional<PeerId> expected) {
  NoiseHandshake hs(role, key, std::move(expected));
  std::vector<std::uint8_t> buf(4096);
  // Pending output is flushed before checking done(), so the last handshake message is sent before
  // the loop ends.
  for (;;) {
    auto out = hs.take_outbound();
    if (!out.empty()) {
      auto w = co_await io.write(out);
      if (!w) co_return std::unexpected(std::move(w.error()));
    }
    if (hs.done()) break;
    auto n = co_await io.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero-byte read is the peer closing before the handshake finished.
    if (*n == 0) co_return net_fail(Errc::Closed, "connection closed during the noise handshake");
    auto r = hs.on_bytes(std::span(buf.data(), *n));
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  auto outcome = hs.finish();
  // Anything still pushed back belongs to the secure channel too.
  outcome.rest.insert(outcome.rest.end(), io.pending.begin(), io.pending.end());
  co_return outcome;
}

}  // namespace

awaitable<NetResult<std::shared_ptr<Connection>>> upgrade_connection(ByteSocket sock, Multiaddr remote_addr,
                                                                     Direction dir, Ed25519Keypair key,
                                                                     std::optional<PeerId> expected,
                                                                     std::shared_ptr<const ProtocolRegistry> protocols,
                                                                     ConnectionConfig cfg) {
  // The direction picks both the multistream side and the Noise role.
  const bool out = dir == Direction::Outbound;

  TcpIo tio{sock, {}};
  // (Vectors built outside co_await: GCC 12 miscompiles initializer lists there.)
  std::vector<std::string> security{std::string(kNoiseProtocolId)};
  std::vector<std::string> muxers{std::string(kYamuxProtocolId)};
  // (No co_await inside ?: either: GCC 12 destroys the wrong temporary.)
  NetResult<std::string> sec;
  if (out) sec = co_await negotiate_outbound(tio, security);
  else sec = co_await negotiate_inbound(tio, security);
  if (!sec) co_return std::unexpected(std::move(sec.error()).context("security negotiation failed"));

  // expected goes to the handshake, which fails on a mismatch.
  auto hs = co_await noise_handshake(tio, out ? NoiseHandshake::Role::Initiator : NoiseHandshake::Role::Responder, key,
                                     std::move(expected));
  if (!hs) co_return std::unexpected(std::move(hs.error()));

  NoiseIo nio{sock, *hs->transport, {}};
  // hs->rest holds ciphertext that arrived together with the handshake. It is decrypted into plain
  // first, so the muxer negotiation reads it before anything new from the socket.
  auto d = nio.noise.decrypt(hs->rest, nio.plain);
  if (!d) co_return std::unexpected(std::move(d.error()));
  NetResult<std::string> mux;
  if (out) mux = co_await negotiate_outbound(nio, muxers);
  else mux = co_await negotiate_inbound(nio, muxers);
  if (!mux) co_return std::unexpected(std::move(mux.error()).context("muxer negotiation failed"));

  // Plaintext left after muxer negotiation is the start of the Yamux stream and is passed to the
  // Connection.
  auto early = std::move(nio.plain);
  // sock is moved here, so tio and nio still refer to the moved-from socket and must not be used
  // afterwards.
  auto conn = std::make_shared<Connection>(std::move(sock), std::move(hs->transport), std::move(early), dir,
                                           std::move(hs->remote_peer), remote_addr, std::move(protocols), cfg);
  co_return conn;
}

}  // namespace p2p
