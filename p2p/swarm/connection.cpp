#include "p2p/swarm/connection.hpp"

#include <cstring>

#include "p2p/swarm/negotiate.hpp"

namespace p2p {

namespace {
constexpr std::size_t kReadChunk = 1024 * 1024;

void rethrow_nothing(std::exception_ptr) {
  // A handler that threw has already dropped (and so reset) its stream; the
  // connection itself is unaffected.
}
}  // namespace

std::vector<std::string> ProtocolRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers) out.push_back(name);
  return out;
}

// ---- Stream ----

Stream::Stream(Stream&& o) noexcept
    : conn_(std::move(o.conn_)), id_(std::exchange(o.id_, 0)), protocol_(std::move(o.protocol_)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->release(id_);
    conn_ = std::move(o.conn_);
    id_ = std::exchange(o.id_, 0);
    protocol_ = std::move(o.protocol_);
  }
  return *this;
}

Stream::~Stream() {
  if (conn_) conn_->release(id_);
}

awaitable<NetResult<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  if (!conn_) co_return net_fail(Errc::Closed, "stream is not open");
  if (buf.empty()) co_return 0;
  auto& c = *conn_;
  for (;;) {
    auto& slot = c.slot(id_);
    if (!slot.unread.empty()) {
      const std::size_t n = std::min(buf.size(), slot.unread.size());
      std::memcpy(buf.data(), slot.unread.data(), n);
      slot.unread.erase(slot.unread.begin(), slot.unread.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    const auto r = c.mux_.read(id_, buf);
    if (c.mux_.outbound_size() > 0) c.kick_writer();
    if (r.n > 0) co_return r.n;
    if (r.reset) co_return net_fail(Errc::StreamReset, "stream reset");
    if (r.eof) co_return 0;
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    co_await Connection::wait(slot.read_wake);
  }
}

awaitable<NetResult<void>> Stream::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::Closed, "stream ended early");
    buf = buf.subspan(*n);
  }
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> Stream::write(std::span<const std::uint8_t> data) {
  if (!conn_) co_return net_fail(Errc::Closed, "stream is not open");
  auto& c = *conn_;
  while (!data.empty()) {
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    auto r = c.mux_.write(id_, data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    data = data.subspan(*r);
    if (*r > 0) {
      c.kick_writer();
      if (c.mux_.outbound_size() >= c.cfg_.write_high_watermark) co_await Connection::wait(c.drained_);
    } else {
      co_await Connection::wait(c.slot(id_).write_wake);
    }
  }
  co_return NetResult<void>{};
}

void Stream::close_write() {
  if (!conn_) return;
  conn_->mux_.close_write(id_);
  conn_->kick_writer();
}

void Stream::reset() {
  if (!conn_) return;
  conn_->mux_.reset(id_);
  conn_->kick_writer();
}

void Stream::ignore_for_keep_alive() {
  if (!conn_) return;
  conn_->slot(id_).keep_alive = false;
}

void Stream::unread(std::vector<std::uint8_t> bytes) {
  if (!conn_ || bytes.empty()) return;
  auto& u = conn_->slot(id_).unread;
  u.insert(u.begin(), bytes.begin(), bytes.end());
}

// ---- Connection ----

Connection::Connection(asio::ip::tcp::socket sock, std::unique_ptr<NoiseTransport> noise, std::vector<std::uint8_t> early,
                       Direction dir, PeerId remote, Multiaddr remote_addr,
                       std::shared_ptr<const ProtocolRegistry> protocols, ConnectionConfig cfg)
    : ex_(sock.get_executor()),
      sock_(std::move(sock)),
      noise_(std::move(noise)),
      mux_(dir == Direction::Outbound ? YamuxSession::Role::Client : YamuxSession::Role::Server, cfg.yamux),
      dir_(dir),
      remote_(std::move(remote)),
      remote_addr_(std::move(remote_addr)),
      protocols_(std::move(protocols)),
      cfg_(cfg),
      writer_wake_(ex_, Clock::time_point::max()),
      drained_(ex_, Clock::time_point::max()),
      raw_ch_(ex_, 2),
      wire_ch_(ex_, 2),
      early_(std::move(early)) {}

Connection::~Connection() = default;

awaitable<void> Connection::wait(asio::steady_timer& t) {
  // The timer never expires: a wait ends when someone cancels it (a wake-up).
  co_await t.async_wait(use_nothrow);
}

Connection::Slot& Connection::slot(std::uint32_t id) {
  auto& s = slots_[id];
  if (!s) {
    s = std::make_unique<Slot>(ex_);
    s->read_wake.expires_at(Clock::time_point::max());
    s->write_wake.expires_at(Clock::time_point::max());
  }
  return *s;
}

bool Connection::has_keep_alive_streams() const {
  for (const auto& [_, s] : slots_)
    if (s->keep_alive) return true;
  return false;
}

void Connection::release(std::uint32_t id) {
  mux_.release(id);
  if (auto it = slots_.find(id); it != slots_.end()) {
    if (it->second->keep_alive) last_activity_ = Clock::now();
    slots_.erase(it);
  }
  kick_writer();
}

void Connection::kick_writer() { writer_wake_.cancel(); }

void Connection::start(std::function<void(const NetError&)> on_closed) {
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(ex_, self->reader(), rethrow_nothing);
  asio::co_spawn(ex_, self->decryptor(), rethrow_nothing);
  asio::co_spawn(ex_, self->encryptor(), rethrow_nothing);
  asio::co_spawn(ex_, self->sender(), rethrow_nothing);
}

void Connection::dispatch_events() {
  while (auto e = mux_.next_event()) {
    if (auto* o = std::get_if<YamuxStreamOpened>(&*e)) {
      // An inbound stream counts as use once its protocol is agreed.
      slot(o->id).keep_alive = false;
      asio::co_spawn(ex_, serve_inbound(o->id), rethrow_nothing);
    } else if (auto* r = std::get_if<YamuxStreamReadable>(&*e)) {
      if (auto it = slots_.find(r->id); it != slots_.end()) it->second->read_wake.cancel();
    } else if (auto* w = std::get_if<YamuxStreamWritable>(&*e)) {
      if (auto it = slots_.find(w->id); it != slots_.end()) it->second->write_wake.cancel();
    }
    // Pongs and GoAway need no action: no new stream is opened after a GoAway
    // (the session refuses), and open streams run to their end.
  }
}

namespace {

constexpr std::size_t kOffloadMin = 64 * 1024;

// One Noise batch run on a crypto thread; co_spawn keeps this object alive
// for the coroutine, and the awaiting connection keeps the buffers alive.
struct CryptoJob {
  NoiseTransport* noise;
  bool encrypt;
  std::span<const std::uint8_t> in;
  std::vector<std::uint8_t>* out;
  NetResult<void>* result;

  awaitable<void> operator()() {
    if (encrypt) noise->encrypt(in, *out);
    else *result = noise->decrypt(in, *out);
    co_return;
  }
};

}  // namespace

Executor crypto_executor() {
  static auto* pool = new asio::thread_pool(2);  // never destroyed: jobs may be in flight at exit
  return pool->get_executor();
}

awaitable<void> Connection::crypt(bool encrypt, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                                  NetResult<void>& result) {
  if (!cfg_.offload_crypto || in.size() < kOffloadMin) {
    if (encrypt) noise_->encrypt(in, out);
    else result = noise_->decrypt(in, out);
    co_return;
  }
  co_await asio::co_spawn(crypto_executor(), CryptoJob{noise_.get(), encrypt, in, &out, &result}, use_nothrow);
}

awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::uint8_t> raw;
    if (!spare_raw_.empty()) {
      raw = std::move(spare_raw_.back());
      spare_raw_.pop_back();
    }
    raw.resize(kReadChunk);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(raw), use_nothrow);
    if (ec) {
      if (ec == asio::error::eof) fail(NetError(Errc::Closed, "connection closed by the peer"));
      else fail(io_error(ec, "connection read failed"));
      co_return;
    }
    raw.resize(n);
    auto [sec] = co_await raw_ch_.async_send({}, std::move(raw), use_nothrow);
    if (sec) co_return;
  }
}

awaitable<void> Connection::decryptor() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> plain;
  if (!early_.empty()) {
    auto r = mux_.on_bytes(early_);
    early_.clear();
    dispatch_events();
    kick_writer();
    if (!r) {
      fail(std::move(r.error()));
      co_return;
    }
  }
  for (;;) {
    auto [ec, raw] = co_await raw_ch_.async_receive(use_nothrow);
    if (ec || closed_) co_return;
    plain.clear();
    NetResult<void> d;
    co_await crypt(false, raw, plain, d);
    if (spare_raw_.size() < 2) spare_raw_.push_back(std::move(raw));
    if (closed_) co_return;
    if (!d) {
      fail(std::move(d.error()));
      co_return;
    }
    auto r = mux_.on_bytes(plain);
    dispatch_events();
    kick_writer();
    if (!r) {
      fail(std::move(r.error()));
      co_return;
    }
  }
}

awaitable<void> Connection::encryptor() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> plain;
  for (;;) {
    if (closed_) co_return;
    if (mux_.outbound_size() == 0) {
      if (closing_) {
        co_await wire_ch_.async_send({}, std::vector<std::uint8_t>{}, use_nothrow);
        co_return;
      }
      co_await wait(writer_wake_);
      continue;
    }
    plain.clear();
    mux_.take_outbound(plain);
    drained_.cancel();
    std::vector<std::uint8_t> cipher;
    if (!spare_wire_.empty()) {
      cipher = std::move(spare_wire_.back());
      spare_wire_.pop_back();
      cipher.clear();
    }
    NetResult<void> ignore;
    co_await crypt(true, plain, cipher, ignore);
    auto [ec] = co_await wire_ch_.async_send({}, std::move(cipher), use_nothrow);
    if (ec) co_return;
  }
}

awaitable<void> Connection::sender() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, cipher] = co_await wire_ch_.async_receive(use_nothrow);
    if (ec || closed_) co_return;
    if (cipher.empty()) {
      boost::system::error_code ignore;
      sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignore);
      fail(NetError(Errc::Closed, "connection closed"));
      co_return;
    }
    // write_some in a loop: async_write would hand the kernel 64 KiB per call.
    for (std::size_t off = 0; off < cipher.size();) {
      auto [wec, n] = co_await sock_.async_write_some(asio::buffer(cipher.data() + off, cipher.size() - off), use_nothrow);
      if (wec) {
        fail(io_error(wec, "connection write failed"));
        co_return;
      }
      off += n;
    }
    if (spare_wire_.size() < 2) spare_wire_.push_back(std::move(cipher));
  }
}

awaitable<void> Connection::serve_inbound(std::uint32_t id) {
  auto self = shared_from_this();
  Stream s(self, id);
  auto proto = co_await with_timeout(negotiate_inbound(s, protocols_->names()), cfg_.stream_negotiation_timeout,
                                     "inbound stream negotiation");
  if (!proto) co_return;  // dropping `s` resets the stream
  auto it = protocols_->handlers.find(*proto);
  if (it == protocols_->handlers.end()) co_return;
  s.protocol_ = std::move(*proto);
  slot(id).keep_alive = true;
  auto handler = it->second;  // a copy: the registry may change while it runs
  co_await handler(std::move(s));
}

awaitable<NetResult<Stream>> Connection::open_stream(std::vector<std::string> protocols, bool keep_alive) {
  if (closed_) co_return std::unexpected(NetError(Errc::Closed, error_->error).context("connection closed"));
  auto id = mux_.open_stream();
  if (!id) co_return std::unexpected(std::move(id.error()));
  slot(*id).keep_alive = keep_alive;
  kick_writer();
  Stream s(shared_from_this(), *id);
  auto proto = co_await with_timeout(negotiate_outbound(s, std::move(protocols)), cfg_.stream_negotiation_timeout,
                                     "outbound stream negotiation");
  if (!proto) co_return std::unexpected(std::move(proto.error()));
  s.protocol_ = std::move(*proto);
  co_return std::move(s);
}

void Connection::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  mux_.go_away(YamuxGoAway::Normal);
  kick_writer();
}

void Connection::fail(NetError why) {
  if (closed_) return;
  closed_ = true;
  if (closing_ && why.code != Errc::Closed) why = NetError(Errc::Closed, "connection closed");
  error_ = why;
  boost::system::error_code ignore;
  sock_.close(ignore);
  writer_wake_.cancel();
  drained_.cancel();
  raw_ch_.close();
  wire_ch_.close();
  for (auto& [_, s] : slots_) {
    s->read_wake.cancel();
    s->write_wake.cancel();
  }
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    cb(why);
  }
}

}  // namespace p2p
