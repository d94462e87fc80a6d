// A request-response sub-behaviour: RequestResponse<Codec> on the swarm's
// connections, for the one protocol its codec names.
//
// send_request() opens a stream on an established connection to the peer or,
// when there is none, dials the peer by its id (the addresses the
// sub-behaviours know) and opens it once connected. Inbound streams of the
// protocol are served on every connection. Events are the core's: an inbound
// request with its response channel (its id, for send_response()), a
// response, an outbound or inbound failure.
//
//   RequestResponseBehaviour<MyCodec> rr{MyCodec{}, RequestResponseConfig{}};
//   auto id = rr.send_request(peer, request);
//   // ... RrInboundRequest on the other side: rr.send_response(ev.id, answer)
//   // ... RrResponse{peer, id, response} or RrOutboundFailure{peer, id, kind}
//
// Thread: the swarm's executor. Cancel: stream tasks end with their stream,
// their connection, or when the swarm detaches the behaviour. A task that
// ends by an exception is logged and its stream ends as a failed one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

// Everything a RequestResponseBehaviour is made from, in one value (as
// ComposedBehaviour passes one argument per sub-behaviour).
template <RequestResponseCodec C>
struct RequestResponseBehaviourConfig {
  C codec;
  RequestResponseConfig request_response;
};

template <RequestResponseCodec C>
class RequestResponseBehaviour final : public SubBehaviour {
 public:
  using Core = RequestResponse<C>;
  using Codec = C;
  using Req = typename Core::Req;
  using Resp = typename Core::Resp;
  using Event = typename Core::Event;

  explicit RequestResponseBehaviour(Codec codec, RequestResponseConfig config = {})
      : st_(std::make_shared<State>(std::move(codec), config)) {}
  explicit RequestResponseBehaviour(RequestResponseBehaviourConfig<C> config)
      : RequestResponseBehaviour(std::move(config.codec), config.request_response) {}
  RequestResponseBehaviour() requires std::default_initializable<Codec> : RequestResponseBehaviour(Codec{}) {}
  ~RequestResponseBehaviour() override { detach(); }

  void attach(SwarmContext& swarm) override {
    st_->ctx = &swarm;
    st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
      VQ_LOG(Warn, kLog, "task_failed", {"error", velquin::log_debug(what)});
    });
    auto st = st_;
    swarm.set_stream_handler(st_->protocol, [st](Stream s) { return serve(st, std::move(s)); });
  }
  void detach() override {
    st_->stopped = true;
    if (st_->tasks) st_->tasks->stop();
    for (auto& [_, box] : st_->streams) box->stream.reset();
    st_->streams.clear();
  }

  void on_swarm_event(const FromSwarm& event, TimePoint now) override {
    if (st_->stopped || !st_->ctx) return;
    if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
      auto it = st_->waiting.find(e->peer);
      if (it == st_->waiting.end()) return;
      auto ids = std::move(it->second);
      st_->waiting.erase(it);
      for (auto id : ids) st_->start_open(e->id, id);
    } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
      st_->core.on_connection_closed(c->id, now);
      st_->pump();
    } else if (auto* f = std::get_if<FromSwarmDialFailure>(&event)) {
      if (!f->peer) return;
      auto it = st_->waiting.find(*f->peer);
      if (it == st_->waiting.end()) return;
      auto ids = std::move(it->second);
      st_->waiting.erase(it);
      for (auto id : ids)
        st_->core.on_outbound_stream_failed(id, OutboundFailure::Io, "dial failed: " + f->error.full(), now);
      st_->pump();
    }
  }

  std::optional<TimePoint> next_deadline() const override { return st_->core.next_deadline(); }
  void on_deadline(TimePoint now) override {
    st_->core.on_deadline(now);
    st_->pump();
  }

  std::optional<Event> poll_event(TimePoint) { return st_->core.next_event(); }

  // Sends `request` to `peer`; the outcome is an RrResponse or RrOutboundFailure event with the returned id.
  OutboundRequestId send_request(const PeerId& peer, const Req& request) {
    auto id = st_->core.send_request(peer, request, Clock::now());
    st_->pump();
    return id;
  }
  // Answers the inbound request `channel`. Errors: as RequestResponse::send_response
  // (kInboundStreamGone when the requester's stream is gone).
  [[nodiscard]] velquin::Result<void> send_response(InboundRequestId channel, const Resp& response) {
    auto r = st_->core.send_response(channel, response);
    st_->pump();
    return r;
  }

  const Core& core() const { return st_->core; }

  struct StreamBox {
    Stream stream;
    bool eof = false;     // the remote side finished writing
    bool closed = false;  // our side finished writing
  };
  struct State : std::enable_shared_from_this<State> {
    Core core;
    std::string protocol;
    SwarmContext* ctx = nullptr;
    bool stopped = false;
    std::optional<TaskGroup> tasks;  // from attach() on
    std::map<StreamId, std::shared_ptr<StreamBox>> streams;
    std::map<PeerId, std::vector<OutboundRequestId>> waiting;  // for a connection to their peer
    StreamId next_stream = 1;

    State(Codec c, RequestResponseConfig cfg) : core(std::move(c), cfg), protocol(core.codec().protocol()) {}

    // Performs the core's actions and tells the swarm to poll and re-arm.
    void pump();
    // The stream tasks, each reporting an exception to the core as a failure of its request or stream.
    void start_open(ConnectionId conn, OutboundRequestId id) {
      tasks->spawn(open(this->shared_from_this(), conn, id),
                   [weak = this->weak_from_this(), id](const std::string& what) {
                     VQ_LOG(Warn, kLog, "open_task_failed", {"error", velquin::log_debug(what)});
                     auto st = weak.lock();
                     if (!st || st->stopped) return;
                     st->core.on_outbound_stream_failed(id, OutboundFailure::Io, what, Clock::now());
                     st->pump();
                   });
    }
    // `buffer`: bytes read at a time (an inbound stream's are charged to the core's budgets).
    void start_read(StreamId sid, std::size_t buffer) {
      tasks->spawn(read_loop(this->shared_from_this(), sid, buffer), stream_failure(sid));
    }
    void start_write(StreamId sid, std::shared_ptr<StreamBox> box, std::vector<std::uint8_t> data, bool close) {
      tasks->spawn(write(this->shared_from_this(), sid, std::move(box), std::move(data), close), stream_failure(sid));
    }
    TaskGroup::OnFailure stream_failure(StreamId sid) {
      return [weak = this->weak_from_this(), sid](const std::string& what) {
        VQ_LOG(Warn, kLog, "stream_task_failed", {"error", velquin::log_debug(what)});
        auto st = weak.lock();
        if (!st || st->stopped) return;
        auto it = st->streams.find(sid);
        if (it == st->streams.end()) return;
        it->second->stream.reset();
        st->streams.erase(it);
        st->core.on_stream_error(sid, what, Clock::now());
        st->pump();
      };
    }
    // A stream both sides finished with leaves the table (dropping an open one would reset it).
    void settle(StreamId id) {
      auto it = streams.find(id);
      if (it != streams.end() && it->second->eof && it->second->closed) streams.erase(it);
    }
  };

 private:
  static constexpr std::string_view kLog = "p2p::request_response";
  // Responses (up to the codec's limit, 10 MiB for some) are read in larger pieces.
  static constexpr std::size_t kOutboundReadBuffer = 64 * 1024;

  static awaitable<void> open(std::shared_ptr<State> st, ConnectionId conn_id, OutboundRequestId id) {
    if (st->stopped) co_return;  // the swarm (and its context) may be gone
    auto conn = st->ctx->connection(conn_id);
    if (!conn) {
      st->core.on_outbound_stream_failed(id, OutboundFailure::ConnectionClosed, "connection closed", Clock::now());
      st->pump();
      co_return;
    }
    std::vector<std::string> protocols{st->protocol};
    auto s = co_await conn->open_stream(std::move(protocols));
    if (st->stopped) co_return;
    if (!s) {
      const auto kind = s.error().code == Errc::ProtocolNotSupported ? OutboundFailure::UnsupportedProtocols
                        : s.error().code == Errc::Closed             ? OutboundFailure::ConnectionClosed
                                                                     : OutboundFailure::Io;
      st->core.on_outbound_stream_failed(id, kind, s.error().full(), Clock::now());
      st->pump();
      co_return;
    }
    const StreamId sid = st->next_stream++;
    st->streams[sid] = std::make_shared<StreamBox>(StreamBox{std::move(*s)});
    st->core.on_outbound_stream_opened(id, conn_id, sid, Clock::now());
    st->pump();
    if (!st->stopped) st->start_read(sid, kOutboundReadBuffer);
  }

  static awaitable<void> serve(std::shared_ptr<State> st, Stream s) {
    if (st->stopped) co_return;
    const auto conn = s.connection();
    const StreamId sid = st->next_stream++;
    if (!st->core.on_inbound_stream(conn->id(), conn->remote_peer(), sid, Clock::now())) {
      st->pump();  // the reset action finds no stream: this one is reset as it goes out of scope
      s.reset();
      co_return;
    }
    st->streams[sid] = std::make_shared<StreamBox>(StreamBox{std::move(s)});
    st->pump();
    if (!st->stopped && st->streams.contains(sid)) st->start_read(sid, kInboundReadBuffer);
  }

  // Feeds the stream's bytes to the core until the remote side finishes or the stream fails.
  static awaitable<void> read_loop(std::shared_ptr<State> st, StreamId sid, std::size_t buffer) {
    std::vector<std::uint8_t> buf(buffer);
    for (;;) {
      auto it = st->streams.find(sid);
      if (st->stopped || it == st->streams.end()) co_return;
      auto box = it->second;
      auto n = co_await box->stream.read_some(buf);
      if (st->stopped || !st->streams.contains(sid)) co_return;
      const auto now = Clock::now();
      if (!n) {
        st->streams.erase(sid);
        st->core.on_stream_error(sid, n.error().full(), now);
        st->pump();
        co_return;
      }
      if (*n == 0) {
        box->eof = true;
        st->core.on_stream_eof(sid, now);
        st->settle(sid);
        st->pump();
        co_return;
      }
      st->core.on_stream_data(sid, std::span(buf.data(), *n), now);
      // Most pieces of a body change nothing the swarm needs to hear of.
      if (st->core.has_output()) st->pump();
    }
  }

  static awaitable<void> write(std::shared_ptr<State> st, StreamId sid, std::shared_ptr<StreamBox> box,
                               std::vector<std::uint8_t> data, bool close) {
    auto w = co_await box->stream.write(data);
    if (st->stopped) co_return;
    if (!w) {
      if (st->streams.erase(sid) > 0) {
        st->core.on_stream_error(sid, w.error().full(), Clock::now());
        st->pump();
      }
      co_return;
    }
    if (close) {
      box->stream.close_write();
      box->closed = true;
      st->settle(sid);
    }
  }

  std::shared_ptr<State> st_;
};

template <RequestResponseCodec C>
void RequestResponseBehaviour<C>::State::pump() {
  if (!ctx || stopped) return;
  while (auto a = core.next_action()) {
    if (auto* o = std::get_if<RrOpenStream>(&*a)) {
      if (auto conns = ctx->connections_to(o->peer); !conns.empty()) {
        start_open(conns.front(), o->id);
        continue;
      }
      auto& w = waiting[o->peer];
      w.push_back(o->id);
      if (w.size() > 1) continue;  // a dial for this peer is under way
      if (auto d = ctx->dial_peer(o->peer, {}); !d) {
        waiting.erase(o->peer);
        core.on_outbound_stream_failed(o->id, OutboundFailure::Io, "dial failed: " + d.error().full(), Clock::now());
      }
    } else if (auto* w = std::get_if<RrWrite>(&*a)) {
      auto it = streams.find(w->stream);
      if (it == streams.end()) continue;
      start_write(w->stream, it->second, std::move(w->data), w->close);
    } else if (auto* r = std::get_if<RrReset>(&*a)) {
      // Requests refused or ended past their budgets, limits or time: what a
      // flood of unfinished requests meets, counted from the log.
      VQ_LOG(Debug, kLog, "stream_reset", {"protocol", protocol});
      if (auto it = streams.find(r->stream); it != streams.end()) {
        it->second->stream.reset();
        streams.erase(it);
      }
    }
  }
  ctx->wake();
}

}  // namespace p2p
