// Sans-I/O core of a request-response protocol: one stream per request; the
// request is the whole content the requester writes before half-closing, the
// response the whole content the responder writes before closing. The codec
// (concept RequestResponseCodec) names the protocol, its request and response
// types, their body limits and their encodings; a body past its limit or one
// that does not decode fails the exchange.
//
// The driver (the swarm):
//   * for each RrOpenStream action opens a stream to the peer and negotiates
//     the protocol, then calls on_outbound_stream_opened() or
//     on_outbound_stream_failed() (UnsupportedProtocols when the peer refuses
//     the protocol, ConnectionClosed or Io otherwise);
//   * offers each inbound stream of the protocol to on_inbound_stream();
//   * feeds each stream's bytes to on_stream_data(), its remote half-close to
//     on_stream_eof(), a reset or read/write error to on_stream_error(), and a
//     closed connection to on_connection_closed();
//   * performs RrWrite (write, then half-close when `close`) and RrReset
//     actions from next_action(), drains next_event(), and arms one timer from
//     next_deadline(), calling on_deadline() when it fires.
//
// Inbound requests are bounded in what they make this side hold while they
// arrive: each open inbound stream is charged kInboundStreamCharge (what the
// driver and the muxer keep for it) and its body the capacity its reader
// keeps, per connection and over all connections (RequestResponseConfig). A
// stream or request body that would pass its connection's budget is reset;
// one that would pass the node's makes the connection holding the most give
// way, when that one holds more than the requester's would: its partly
// received requests are reset, largest first. Otherwise the newcomer is
// reset. A request not read whole within request_timeout is reset too, so a
// peer that starts requests and never finishes them holds nothing for long.
//
//   RequestResponse<MyCodec> rr{MyCodec{}, {}};
//   auto id = rr.send_request(peer, request, now);   // -> RrOpenStream
//   while (auto a = rr.next_action()) perform(*a);
//   while (auto e = rr.next_event()) dispatch(*e);
//
// Requires: stream ids are unique among the live streams given to one core.
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/request_response/body_reader.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;
using StreamId = std::uint64_t;
using ConnectionId = std::uint64_t;

// Outbound: no complete response within request_timeout, the connection closed, the
// peer refused the protocol, or the stream failed (reset, over-limit or undecodable body).
enum class OutboundFailure : std::uint8_t { Timeout, ConnectionClosed, UnsupportedProtocols, Io };
// Inbound: no answer within request_timeout, the connection closed, or the stream
// failed (reset, over-limit or undecodable request, over-limit response).
enum class InboundFailure : std::uint8_t { Timeout, ConnectionClosed, Io };
std::string_view to_string(OutboundFailure f);
std::string_view to_string(InboundFailure f);

inline constexpr std::string_view kInboundStreamGone = "the inbound stream is gone";
inline constexpr std::string_view kTooManyInboundStreams = "too many concurrent inbound streams";
inline constexpr std::string_view kInboundBudgetExceeded = "inbound request budget exceeded";

// What an open inbound stream costs besides its body's buffer: the driver's
// read buffer (kInboundReadBuffer), the muxer's and the driver's records.
inline constexpr std::size_t kInboundReadBuffer = 4096;
inline constexpr std::size_t kInboundStreamCharge = 8192;

struct RequestResponseConfig {
  // From send_request to the complete response, and from an inbound stream's
  // arrival to our answer. Default 30 s.
  std::chrono::milliseconds request_timeout = std::chrono::seconds{30};
  // Inbound streams of one connection open at the same time; more are reset. Default 100.
  std::size_t max_concurrent_inbound_streams = 100;
  // Bytes held for one connection's inbound streams: kInboundStreamCharge
  // each, plus the buffers of the requests being read. At least the codec's
  // request limit plus one stream's charge (a smaller value counts as that).
  // Default 2 MiB: the largest request and a hundred small ones.
  std::size_t max_inbound_bytes_per_connection = 2u << 20;
  // The same over all connections; at least the per-connection budget.
  // Default 16 MiB.
  std::size_t max_inbound_bytes_total = 16u << 20;
};

// One request-response protocol: its id, its two messages, their body limits
// (bytes; the largest body read or sent) and how bodies become messages and
// back. Decoders get the whole body. The core keeps one codec object for its
// life; its functions must not fail in any other way than by their Result.
template <class C>
concept RequestResponseCodec = requires(const C& c, const typename C::Request& req, const typename C::Response& resp,
                                        std::span<const std::uint8_t> body) {
  { c.protocol() } -> std::convertible_to<std::string>;
  { c.max_request_bytes() } -> std::convertible_to<std::size_t>;
  { c.max_response_bytes() } -> std::convertible_to<std::size_t>;
  { c.encode_request(req) } -> std::same_as<std::vector<std::uint8_t>>;
  { c.decode_request(body) } -> std::same_as<velquin::Result<typename C::Request>>;
  { c.encode_response(resp) } -> std::same_as<std::vector<std::uint8_t>>;
  { c.decode_response(body) } -> std::same_as<velquin::Result<typename C::Response>>;
};

// ---- actions for the driver
struct RrOpenStream {
  OutboundRequestId id;
  PeerId peer;
};
struct RrWrite {
  StreamId stream;
  std::vector<std::uint8_t> data;
  bool close;  // half-close (request) or close (response) after the data
};
struct RrReset {
  StreamId stream;
};
using RrAction = std::variant<RrOpenStream, RrWrite, RrReset>;

// ---- events for the owner
template <class Req>
struct RrInboundRequest {
  PeerId peer;
  InboundRequestId id;  // the response channel: pass it to send_response()
  ConnectionId connection;
  Req request;
};
template <class Resp>
struct RrResponse {
  PeerId peer;
  OutboundRequestId id;
  Resp response;
};
struct RrOutboundFailure {
  PeerId peer;
  OutboundRequestId id;
  OutboundFailure kind;
  std::string detail;
};
struct RrInboundFailure {
  PeerId peer;
  InboundRequestId id;
  InboundFailure kind;
  std::string detail;
};
template <class Req, class Resp>
using RrEvent = std::variant<RrInboundRequest<Req>, RrResponse<Resp>, RrOutboundFailure, RrInboundFailure>;

template <RequestResponseCodec C>
class RequestResponse {
 public:
  using Codec = C;
  using Req = typename C::Request;
  using Resp = typename C::Response;
  using Event = RrEvent<Req, Resp>;

  explicit RequestResponse(Codec codec, RequestResponseConfig config = {})
      : codec_(std::move(codec)),
        config_(config),
        conn_budget_(
            std::max(config.max_inbound_bytes_per_connection, codec_.max_request_bytes() + kInboundStreamCharge)),
        total_budget_(std::max(config.max_inbound_bytes_total, conn_budget_)) {}

  const RequestResponseConfig& config() const { return config_; }
  const Codec& codec() const { return codec_; }

  // Queues RrOpenStream; the outcome is an RrResponse or an RrOutboundFailure event.
  OutboundRequestId send_request(const PeerId& peer, const Req& request, TimePoint now) {
    const OutboundRequestId id = next_id_++;
    Outbound o{peer,         now + config_.request_timeout,  std::nullopt,
               std::nullopt, codec_.encode_request(request), BodyReader(codec_.max_response_bytes())};
    if (o.request.size() > codec_.max_request_bytes()) {
      events_.push_back(RrOutboundFailure{
          peer, id, OutboundFailure::Io,
          "request body exceeds the limit of " + std::to_string(codec_.max_request_bytes()) + " bytes"});
      return id;
    }
    deadlines_.emplace(o.deadline, id);
    outbound_.emplace(id, std::move(o));
    actions_.push_back(RrOpenStream{id, peer});
    return id;
  }

  void on_outbound_stream_opened(OutboundRequestId id, ConnectionId conn, StreamId stream, TimePoint) {
    auto it = outbound_.find(id);
    if (it == outbound_.end()) {
      actions_.push_back(RrReset{stream});  // the request already ended
      return;
    }
    it->second.stream = stream;
    it->second.connection = conn;
    stream_out_[stream] = id;
    actions_.push_back(RrWrite{stream, std::move(it->second.request), true});
    it->second.request = {};
  }

  void on_outbound_stream_failed(OutboundRequestId id, OutboundFailure kind, std::string detail, TimePoint) {
    auto it = outbound_.find(id);
    if (it == outbound_.end()) return;
    fail_outbound(it, kind, std::move(detail), false);
  }

  // Accepts or refuses (false, and an RrReset) a new inbound stream: past
  // max_concurrent_inbound_streams, or when its charge finds no room.
  bool on_inbound_stream(ConnectionId conn, const PeerId& peer, StreamId stream, TimePoint now) {
    if (auto c = conns_.find(conn);
        c != conns_.end() && c->second.ids.size() >= config_.max_concurrent_inbound_streams) {
      actions_.push_back(RrReset{stream});
      return false;
    }
    if (!make_room(conn, kInboundStreamCharge)) {
      actions_.push_back(RrReset{stream});
      return false;
    }
    const InboundRequestId id = next_id_++;
    inbound_.emplace(id, Inbound{peer, conn, stream, now + config_.request_timeout,
                                 BodyReader(codec_.max_request_bytes()), false, 0});
    deadlines_.emplace(now + config_.request_timeout, id);
    conns_[conn].ids.insert(id);
    charge(inbound_.find(id)->second, kInboundStreamCharge);
    stream_in_[stream] = id;
    return true;
  }

  void on_stream_data(StreamId stream, std::span<const std::uint8_t> data, TimePoint) {
    if (auto o = stream_out_.find(stream); o != stream_out_.end()) {
      auto it = outbound_.find(o->second);
      if (auto r = it->second.reader.on_bytes(data); !r) fail_outbound(it, OutboundFailure::Io, r.error().what(), true);
      return;
    }
    if (auto i = stream_in_.find(stream); i != stream_in_.end()) {
      auto it = inbound_.find(i->second);
      auto& in = it->second;
      if (in.request_read) return;
      const std::size_t grow = in.reader.capacity_for(data.size()) - in.reader.capacity();
      if (grow > 0) {
        if (!make_room(in.connection, grow)) {
          fail_inbound(it, InboundFailure::Io, std::string(kInboundBudgetExceeded), true);
          return;
        }
        charge(in, grow);
      }
      if (auto r = in.reader.on_bytes(data); !r) fail_inbound(it, InboundFailure::Io, r.error().what(), true);
    }
  }

  // The remote side finished writing: the body is complete.
  void on_stream_eof(StreamId stream, TimePoint) {
    if (auto o = stream_out_.find(stream); o != stream_out_.end()) {
      auto it = outbound_.find(o->second);
      const auto body = it->second.reader.take();
      auto resp = codec_.decode_response(body);
      if (!resp) {
        fail_outbound(it, OutboundFailure::Io, resp.error().what(), true);
        return;
      }
      events_.push_back(RrResponse<Resp>{it->second.peer, it->first, std::move(*resp)});
      stream_out_.erase(o);
      deadlines_.erase({it->second.deadline, it->first});
      outbound_.erase(it);
      return;
    }
    if (auto i = stream_in_.find(stream); i != stream_in_.end()) {
      auto it = inbound_.find(i->second);
      if (it->second.request_read) return;
      const auto body = it->second.reader.take();
      uncharge(it->second, it->second.charged - kInboundStreamCharge);  // the body goes with this call
      auto req = codec_.decode_request(body);
      if (!req) {
        fail_inbound(it, InboundFailure::Io, req.error().what(), true);
        return;
      }
      it->second.request_read = true;
      events_.push_back(RrInboundRequest<Req>{it->second.peer, it->first, it->second.connection, std::move(*req)});
    }
  }

  // The stream was reset or failed to read or write.
  void on_stream_error(StreamId stream, std::string detail, TimePoint) {
    if (auto o = stream_out_.find(stream); o != stream_out_.end()) {
      fail_outbound(outbound_.find(o->second), OutboundFailure::Io, std::move(detail), false);
    } else if (auto i = stream_in_.find(stream); i != stream_in_.end()) {
      fail_inbound(inbound_.find(i->second), InboundFailure::Io, std::move(detail), false);
    }
  }

  void on_connection_closed(ConnectionId conn, TimePoint) {
    std::vector<OutboundRequestId> outs;
    for (const auto& [id, o] : outbound_) {
      if (o.connection == conn) outs.push_back(id);
    }
    for (auto id : outs)
      fail_outbound(outbound_.find(id), OutboundFailure::ConnectionClosed, "connection closed", false);
    std::vector<InboundRequestId> ins;
    for (const auto& [id, i] : inbound_) {
      if (i.connection == conn) ins.push_back(id);
    }
    for (auto id : ins) fail_inbound(inbound_.find(id), InboundFailure::ConnectionClosed, "connection closed", false);
  }

  // Answers inbound request `id`: queues the response write and closes the stream.
  // Errors: kInboundStreamGone when the stream was reset, timed out or its connection
  // closed, or the request was already answered; "response body exceeds the limit of
  // {n} bytes" (the stream is reset).
  [[nodiscard]] velquin::Result<void> send_response(InboundRequestId id, const Resp& response) {
    auto it = inbound_.find(id);
    if (it == inbound_.end() || !it->second.request_read) return velquin::fail(std::string(kInboundStreamGone));
    auto body = codec_.encode_response(response);
    if (body.size() > codec_.max_response_bytes()) {
      const std::string text =
          "response body exceeds the limit of " + std::to_string(codec_.max_response_bytes()) + " bytes";
      fail_inbound(it, InboundFailure::Io, text, true);
      return velquin::fail(text);
    }
    actions_.push_back(RrWrite{it->second.stream, std::move(body), true});
    release_inbound(it);
    return {};
  }

  std::optional<RrAction> next_action() { return pop(actions_); }
  std::optional<Event> next_event() { return pop(events_); }

  std::optional<TimePoint> next_deadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
  }

  void on_deadline(TimePoint now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const auto id = deadlines_.begin()->second;
      if (auto o = outbound_.find(id); o != outbound_.end()) {
        fail_outbound(o, OutboundFailure::Timeout, "request timed out", true);
      } else if (auto i = inbound_.find(id); i != inbound_.end()) {
        fail_inbound(i, InboundFailure::Timeout, "request timed out", true);
      } else {
        deadlines_.erase(deadlines_.begin());
      }
    }
  }

  // Whether actions or events wait to be taken.
  bool has_output() const { return !actions_.empty() || !events_.empty(); }

  std::size_t inbound_streams(ConnectionId conn) const {
    auto it = conns_.find(conn);
    return it == conns_.end() ? 0 : it->second.ids.size();
  }
  // Bytes charged for inbound streams and requests, on one connection and in all.
  std::size_t inbound_bytes(ConnectionId conn) const {
    auto it = conns_.find(conn);
    return it == conns_.end() ? 0 : it->second.held;
  }
  std::size_t inbound_bytes() const { return total_held_; }
  // The budgets in force (the configured ones, raised to their minimums).
  std::size_t inbound_budget_per_connection() const { return conn_budget_; }
  std::size_t inbound_budget_total() const { return total_budget_; }
  std::size_t pending_outbound() const { return outbound_.size(); }

 private:
  struct Outbound {
    PeerId peer;
    TimePoint deadline;
    std::optional<StreamId> stream;
    std::optional<ConnectionId> connection;
    std::vector<std::uint8_t> request;  // until the stream is open
    BodyReader reader;
  };
  struct Inbound {
    PeerId peer;
    ConnectionId connection;
    StreamId stream;
    TimePoint deadline;
    BodyReader reader;
    bool request_read;
    std::size_t charged;  // bytes of the budgets it holds
  };
  struct ConnInbound {
    std::set<InboundRequestId> ids;  // its open inbound streams
    std::size_t held = 0;
  };

  template <class T>
  static std::optional<T> pop(std::deque<T>& q) {
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }

  void fail_outbound(typename std::map<OutboundRequestId, Outbound>::iterator it, OutboundFailure kind,
                     std::string detail, bool reset) {
    if (it->second.stream) {
      if (reset) actions_.push_back(RrReset{*it->second.stream});
      stream_out_.erase(*it->second.stream);
    }
    events_.push_back(RrOutboundFailure{it->second.peer, it->first, kind, std::move(detail)});
    deadlines_.erase({it->second.deadline, it->first});
    outbound_.erase(it);
  }

  void fail_inbound(typename std::map<InboundRequestId, Inbound>::iterator it, InboundFailure kind, std::string detail,
                    bool reset) {
    if (reset) actions_.push_back(RrReset{it->second.stream});
    events_.push_back(RrInboundFailure{it->second.peer, it->first, kind, std::move(detail)});
    release_inbound(it);
  }

  void release_inbound(typename std::map<InboundRequestId, Inbound>::iterator it) {
    stream_in_.erase(it->second.stream);
    uncharge(it->second, it->second.charged);
    if (auto c = conns_.find(it->second.connection); c != conns_.end()) {
      c->second.ids.erase(it->first);
      if (c->second.ids.empty()) conns_.erase(c);
    }
    deadlines_.erase({it->second.deadline, it->first});
    inbound_.erase(it);
  }

  void charge(Inbound& in, std::size_t n) {
    in.charged += n;
    conns_[in.connection].held += n;
    total_held_ += n;
  }
  void uncharge(Inbound& in, std::size_t n) {
    in.charged -= n;
    if (auto c = conns_.find(in.connection); c != conns_.end()) c->second.held -= n;
    total_held_ -= n;
  }

  // Whether `n` more bytes fit for connection `conn`, after resetting partly
  // received requests of busier connections where the total needs it.
  bool make_room(ConnectionId conn, std::size_t n) {
    const auto mine = conns_.find(conn);
    const std::size_t held = mine == conns_.end() ? 0 : mine->second.held;
    if (held + n > conn_budget_) return false;
    while (total_held_ + n > total_budget_) {
      // The busiest other connection with a partly received request, holding more than `conn` would.
      std::optional<InboundRequestId> victim;
      std::size_t busiest = held + n;
      for (const auto& [c, in] : conns_) {
        if (c == conn || in.held <= busiest) continue;
        std::optional<InboundRequestId> largest;
        for (auto id : in.ids) {
          const auto& r = inbound_.at(id);
          if (!r.request_read && (!largest || r.charged > inbound_.at(*largest).charged)) largest = id;
        }
        if (!largest) continue;
        victim = largest;
        busiest = in.held;
      }
      if (!victim) return false;
      fail_inbound(inbound_.find(*victim), InboundFailure::Io, std::string(kInboundBudgetExceeded), true);
    }
    return true;
  }

  Codec codec_;
  RequestResponseConfig config_;
  std::map<OutboundRequestId, Outbound> outbound_;
  std::map<InboundRequestId, Inbound> inbound_;
  // Every open request's deadline, soonest first (ids of both directions come from one counter).
  std::set<std::pair<TimePoint, std::uint64_t>> deadlines_;
  std::map<StreamId, OutboundRequestId> stream_out_;
  std::map<StreamId, InboundRequestId> stream_in_;
  std::size_t conn_budget_;
  std::size_t total_budget_;
  std::map<ConnectionId, ConnInbound> conns_;  // connections with inbound streams
  std::size_t total_held_ = 0;
  std::deque<RrAction> actions_;
  std::deque<Event> events_;
  std::uint64_t next_id_ = 1;
};

}  // namespace p2p
