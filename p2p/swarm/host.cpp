/*
 * Turns accepted or dialed TCP sockets into encrypted, multiplexed peer connections and keeps
 * track of them for a host. upgrade_connection negotiates Noise over plain bytes, runs the
 * handshake, then negotiates yamux over encrypted bytes before building a Connection, and carries
 * bytes already read forward at each step. Host::State owns the listeners, the live connections
 * and the stopped flag. Both accept loops and dials go through upgrade_connection under the set-up
 * timeout and then adopt the result. stop closes everything, and checks after each await keep a
 * connection that finishes after stop from being adopted.
 */
#include "p2p/swarm/host.hpp"

#include <cstring>

#include "p2p/swarm/negotiate.hpp"

namespace p2p {

namespace {

// Used as the completion handler of detached coroutines, so any exception they end with is
// dropped.
void ignore_exception(std::exception_ptr) {}

// Raw TCP bytes with a push-back buffer, for the negotiation before Noise.
struct TcpIo {
  asio::ip::tcp::socket& sock;
  // Bytes pushed back by unread, handed out before any new socket read.
  std::vector<std::uint8_t> pending;

  // Pending bytes are served without touching the socket: with 10 pending and a 4-byte buffer it
  // returns 4 and leaves 6. EOF becomes a 0-byte result rather than an error, so callers must
  // treat 0 as closed.
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (!pending.empty()) {
      const std::size_t n = std::min(buf.size(), pending.size());
      std::memcpy(buf.data(), pending.data(), n);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec, "read failed"));
    co_return n;
  }
  awaitable<NetResult<void>> write(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), use_nothrow);
    if (ec) co_return std::unexpected(io_error(ec, "write failed"));
    co_return NetResult<void>{};
  }
  // Inserts at the front, so pushed-back bytes come out before those already pending.
  void unread(std::vector<std::uint8_t> bytes) { pending.insert(pending.begin(), bytes.begin(), bytes.end()); }
};

// Noise-encrypted bytes with a push-back buffer, for the muxer negotiation.
struct NoiseIo {
  asio::ip::tcp::socket& sock;
  NoiseTransport& noise;
  // Decrypted bytes not yet handed to the caller, including anything pushed back or decrypted
  // early.
  std::vector<std::uint8_t> plain;

  // One socket read may hold only part of an encrypted frame and decrypt to nothing, so it keeps
  // reading chunks of up to 16 KiB until some plaintext exists. A decryption error ends the read
  // with that error.
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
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
  // Encrypts the whole buffer into a fresh vector and writes all of it.
  awaitable<NetResult<void>> write(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    noise.encrypt(data, out);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), use_nothrow);
    if (ec) co_return std::unexpected(io_error(ec, "write failed"));
    co_return NetResult<void>{};
  }
  void unread(std::vector<std::uint8_t> bytes) { plain.insert(plain.begin(), bytes.begin(), bytes.end()); }
};

// Flushes outbound handshake bytes before checking done, so the final message is sent before the
// loop exits. A 0-byte read means the peer closed mid-handshake.
awaitable<NetResult<NoiseOutcome>> noise_handshake(TcpIo& io, NoiseHandshake::Role role, const Ed25519Keypair& key,
                                                   std::optional<PeerId> expected) {
  NoiseHandshake hs(role, key, std::move(expected));
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto out = hs.take_outbound();
    if (!out.empty()) {
      auto w = co_await io.write(out);
      if (!w) co_return std::unexpected(std::move(w.error()));
    }
    if (hs.done()) break;
    auto n = co_await io.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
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

// The steps must run in this order: the security protocol is agreed in plain bytes, Noise keys the
// channel, and only then is the muxer agreed over it. Outbound sockets propose and take the Noise
// initiator role, and inbound ones answer and take the responder role.
awaitable<NetResult<std::shared_ptr<Connection>>> upgrade_connection(
    asio::ip::tcp::socket sock, Direction dir, Ed25519Keypair key, std::optional<PeerId> expected,
    std::shared_ptr<const ProtocolRegistry> protocols, ConnectionConfig cfg) {
  const bool out = dir == Direction::Outbound;
  boost::system::error_code ec;
  // If the endpoint cannot be read, for example because the peer already disconnected, an empty
  // Multiaddr is used instead of failing.
  const auto remote_ep = sock.remote_endpoint(ec);
  const Multiaddr remote_addr = ec ? Multiaddr() : tcp_multiaddr(remote_ep);

  TcpIo tio{sock, {}};
  // (Vectors built outside co_await: GCC 12 miscompiles initializer lists there.)
  std::vector<std::string> security{std::string(kNoiseProtocolId)};
  std::vector<std::string> muxers{std::string(kYamuxProtocolId)};
  // (No co_await inside ?: either: GCC 12 destroys the wrong temporary.)
  NetResult<std::string> sec;
  if (out) sec = co_await negotiate_outbound(tio, security);
  else sec = co_await negotiate_inbound(tio, security);
  if (!sec) co_return std::unexpected(std::move(sec.error()).context("security negotiation failed"));

  auto hs = co_await noise_handshake(tio, out ? NoiseHandshake::Role::Initiator : NoiseHandshake::Role::Responder, key,
                                     std::move(expected));
  if (!hs) co_return std::unexpected(std::move(hs.error()));

  NoiseIo nio{sock, *hs->transport, {}};
  // Ciphertext read together with the last handshake message is decrypted now; otherwise the first
  // muxer bytes would be lost.
  auto d = nio.noise.decrypt(hs->rest, nio.plain);
  if (!d) co_return std::unexpected(std::move(d.error()));
  NetResult<std::string> mux;
  if (out) mux = co_await negotiate_outbound(nio, muxers);
  else mux = co_await negotiate_inbound(nio, muxers);
  if (!mux) co_return std::unexpected(std::move(mux.error()).context("muxer negotiation failed"));

  // Plaintext left over after muxer negotiation goes to the Connection as early data, so yamux
  // frames that arrived with it are not dropped.
  auto early = std::move(nio.plain);
  auto conn = std::make_shared<Connection>(std::move(sock), std::move(hs->transport), std::move(early), dir,
                                           std::move(hs->remote_peer), remote_addr, std::move(protocols), cfg);
  co_return conn;
}

// Held by shared_ptr so coroutines and callbacks can keep it alive past the Host; member
// coroutines take self for that reason.
struct Host::State : std::enable_shared_from_this<Host::State> {
  Executor ex;
  Ed25519Keypair key;
  PeerId peer;
  HostConfig cfg;
  std::shared_ptr<ProtocolRegistry> protocols = std::make_shared<ProtocolRegistry>();
  std::function<void(const HostEvent&)> on_event;
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<Multiaddr> addrs;
  std::vector<std::shared_ptr<Connection>> conns;
  bool stopped = false;

  State(Executor e, Ed25519Keypair k, HostConfig c) : ex(std::move(e)), key(std::move(k)), peer(key.peer_id()), cfg(c) {}

  void emit(const HostEvent& e) {
    if (on_event) on_event(e);
  }

  // The connection is stored before start, so the close callback finds it to erase. The callback
  // holds only weak pointers and does nothing once either the state or the connection is gone.
  void adopt(const std::shared_ptr<Connection>& conn) {
    conns.push_back(conn);
    std::weak_ptr<State> weak = shared_from_this();
    std::weak_ptr<Connection> wc = conn;
    conn->start([weak, wc](const NetError& why) {
      auto st = weak.lock();
      auto c = wc.lock();
      if (!st || !c) return;
      std::erase(st->conns, c);
      st->emit(ConnectionClosed{c->remote_peer(), c->remote_addr(), why});
    });
    emit(ConnectionEstablished{conn->remote_peer(), conn->remote_addr(), conn->direction()});
  }

  // After stop, an accept error ends the loop. Any other error waits 100 ms and retries.
  awaitable<void> accept_loop(std::shared_ptr<TcpListener> l) {
    auto self = shared_from_this();
    for (;;) {
      auto sock = co_await l->accept();
      if (!sock) {
        if (stopped) co_return;
        // Out of descriptors and the like: back off briefly and keep serving.
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        co_await t.async_wait(use_nothrow);
        continue;
      }
      // Each inbound upgrade runs in its own coroutine, so a slow handshake does not hold up
      // further accepts.
      asio::co_spawn(ex, self->inbound(std::move(*sock)), ignore_exception);
    }
  }

  // The address is read before the socket is moved into the upgrade, so a failure event can still
  // report it.
  awaitable<void> inbound(asio::ip::tcp::socket sock) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    const Multiaddr addr = ec ? Multiaddr() : tcp_multiaddr(ep);
    auto conn = co_await with_timeout(
        upgrade_connection(std::move(sock), Direction::Inbound, key, std::nullopt, protocols, cfg.connection),
        cfg.setup_timeout, "inbound connection set-up");
    if (!conn) {
      emit(IncomingConnectionFailed{addr, std::move(conn.error())});
      co_return;
    }
    // stop may have run during the upgrade. In that case the connection is closed instead of
    // adopted.
    if (stopped) {
      (*conn)->close();
      co_return;
    }
    adopt(*conn);
  }

  awaitable<NetResult<std::shared_ptr<Connection>>> dial_and_upgrade(Multiaddr addr) {
    auto sock = co_await tcp_dial(addr);
    if (!sock) co_return std::unexpected(std::move(sock.error()));
    // The peer id carried in the address, if any, is the identity the handshake expects.
    co_return co_await upgrade_connection(std::move(*sock), Direction::Outbound, key, addr.peer_id(), protocols,
                                          cfg.connection);
  }
};

Host::Host(Executor ex, Ed25519Keypair key, HostConfig cfg)
    : st_(std::make_shared<State>(std::move(ex), std::move(key), cfg)) {}

// Destroying the host stops it, which closes its listeners and connections.
Host::~Host() { stop(); }

const PeerId& Host::peer_id() const { return st_->peer; }

void Host::set_handler(std::string protocol, StreamHandler handler) {
  // Every connection shares this registry, so the change reaches them all.
  st_->protocols->handlers[std::move(protocol)] = std::move(handler);
}

void Host::on_event(std::function<void(const HostEvent&)> cb) { st_->on_event = std::move(cb); }

NetResult<std::vector<Multiaddr>> Host::listen(const Multiaddr& addr) {
  auto l = TcpListener::listen(st_->ex, addr);
  if (!l) return std::unexpected(std::move(l.error()));
  auto shared = std::make_shared<TcpListener>(std::move(*l));
  st_->listeners.push_back(shared);
  // Addresses build up across listen calls, and listen_addrs returns all of them.
  st_->addrs.insert(st_->addrs.end(), shared->addrs().begin(), shared->addrs().end());
  asio::co_spawn(st_->ex, st_->accept_loop(shared), ignore_exception);
  return shared->addrs();
}

std::vector<Multiaddr> Host::listen_addrs() const { return st_->addrs; }

awaitable<NetResult<std::shared_ptr<Connection>>> Host::dial(Multiaddr addr) {
  // The local copy keeps the state alive across the awaits, even if the Host is destroyed
  // meanwhile.
  auto st = st_;
  if (st->stopped) co_return net_fail(Errc::Closed, "host stopped");
  auto conn = co_await with_timeout(st->dial_and_upgrade(addr), st->cfg.setup_timeout, "connection set-up");
  if (!conn) co_return std::unexpected(std::move(conn.error()).context("failed to dial " + addr.to_string()));
  if (st->stopped) {
    (*conn)->close();
    co_return net_fail(Errc::Closed, "host stopped");
  }
  st->adopt(*conn);
  co_return std::move(*conn);
}

std::vector<std::shared_ptr<Connection>> Host::connections() const { return st_->conns; }

void Host::stop() {
  // Returns at once when there is no state or it is already stopped, so repeated calls, including
  // the one from the destructor, do nothing.
  if (!st_ || st_->stopped) return;
  st_->stopped = true;
  for (auto& l : st_->listeners) l->close();
  // Walks a copy, because a close callback erases from conns and would change the vector being
  // walked if it ran during close.
  auto conns = st_->conns;
  for (auto& c : conns) c->close();
}

}  // namespace p2p
