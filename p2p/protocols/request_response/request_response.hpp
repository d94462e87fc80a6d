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
//   RequestResponse<MyCodec> rr{MyCodec{}, {}};
//   auto id = rr.send_request(peer, request, now);   // -> RrOpenStream
//   while (auto a = rr.next_action()) perform(*a);
//   while (auto e = rr.next_event()) dispatch(*e);
//
// Requires: stream ids are unique among the live streams given to one core.
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/clock.hpp"
#include "p2p/protocols/request_response/body_reader.hpp"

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

struct RequestResponseConfig {
  // From send_request to the complete response, and from an inbound stream's
  // arrival to our answer. Default 30 s.
  std::chrono::milliseconds request_timeout = std::chrono::seconds{30};
  // Inbound streams of one connection open at the same time; more are reset. Default 100.
  std::size_t max_concurrent_inbound_streams = 100;
};

// One request-response protocol: its id, its two messages, their body limits
// (bytes; the largest body read or sent) and how bodies become messages and
// back. Decoders get the whole body. The core keeps one codec object for its
// life; its functions must not fail in any other way than by their Result.
template <class C>
concept RequestResponseCodec =
    requires(const C& c, const typename C::Request& req, const typename C::Response& resp,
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
      : codec_(std::move(codec)), config_(config) {}

  const RequestResponseConfig& config() const { return config_; }
  const Codec& codec() const { return codec_; }

  // Queues RrOpenStream; the outcome is an RrResponse or an RrOutboundFailure event.
  OutboundRequestId send_request(const PeerId& peer, const Req& request, TimePoint now) {
    const OutboundRequestId id = next_id_++;
    Outbound o{peer, now + config_.request_timeout, std::nullopt, std::nullopt,
               codec_.encode_request(request), BodyReader(codec_.max_response_bytes())};
    if (o.request.size() > codec_.max_request_bytes()) {
      events_.push_back(RrOutboundFailure{peer, id, OutboundFailure::Io,
                                          "request body exceeds the limit of " +
                                              std::to_string(codec_.max_request_bytes()) + " bytes"});
      return id;
    }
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

  // Accepts or refuses (false, and an RrReset) a new inbound stream.
  bool on_inbound_stream(ConnectionId conn, const PeerId& peer, StreamId stream, TimePoint now) {
    auto& count = inbound_per_conn_[conn];
    if (count >= config_.max_concurrent_inbound_streams) {
      actions_.push_back(RrReset{stream});
      return false;
    }
    ++count;
    const InboundRequestId id = next_id_++;
    inbound_.emplace(id, Inbound{peer, conn, stream, now + config_.request_timeout,
                                 BodyReader(codec_.max_request_bytes()), false});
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
      if (it->second.request_read) return;
      if (auto r = it->second.reader.on_bytes(data); !r) fail_inbound(it, InboundFailure::Io, r.error().what(), true);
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
      outbound_.erase(it);
      return;
    }
    if (auto i = stream_in_.find(stream); i != stream_in_.end()) {
      auto it = inbound_.find(i->second);
      if (it->second.request_read) return;
      const auto body = it->second.reader.take();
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
    for (auto id : outs) fail_outbound(outbound_.find(id), OutboundFailure::ConnectionClosed, "connection closed", false);
    std::vector<InboundRequestId> ins;
    for (const auto& [id, i] : inbound_) {
      if (i.connection == conn) ins.push_back(id);
    }
    for (auto id : ins) fail_inbound(inbound_.find(id), InboundFailure::ConnectionClosed, "connection closed", false);
    inbound_per_conn_.erase(conn);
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
    std::optional<TimePoint> d;
    for (const auto& [id, o] : outbound_) {
      if (!d || o.deadline < *d) d = o.deadline;
    }
    for (const auto& [id, i] : inbound_) {
      if (!d || i.deadline < *d) d = i.deadline;
    }
    return d;
  }

  void on_deadline(TimePoint now) {
    std::vector<OutboundRequestId> outs;
    for (const auto& [id, o] : outbound_) {
      if (o.deadline <= now) outs.push_back(id);
    }
    for (auto id : outs) fail_outbound(outbound_.find(id), OutboundFailure::Timeout, "request timed out", true);
    std::vector<InboundRequestId> ins;
    for (const auto& [id, i] : inbound_) {
      if (i.deadline <= now) ins.push_back(id);
    }
    for (auto id : ins) fail_inbound(inbound_.find(id), InboundFailure::Timeout, "request timed out", true);
  }

  std::size_t inbound_streams(ConnectionId conn) const {
    auto it = inbound_per_conn_.find(conn);
    return it == inbound_per_conn_.end() ? 0 : it->second;
  }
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
    outbound_.erase(it);
  }

  void fail_inbound(typename std::map<InboundRequestId, Inbound>::iterator it, InboundFailure kind,
                    std::string detail, bool reset) {
    if (reset) actions_.push_back(RrReset{it->second.stream});
    events_.push_back(RrInboundFailure{it->second.peer, it->first, kind, std::move(detail)});
    release_inbound(it);
  }

  void release_inbound(typename std::map<InboundRequestId, Inbound>::iterator it) {
    stream_in_.erase(it->second.stream);
    if (auto c = inbound_per_conn_.find(it->second.connection); c != inbound_per_conn_.end()) {
      if (c->second > 0) --c->second;
      if (c->second == 0) inbound_per_conn_.erase(c);
    }
    inbound_.erase(it);
  }

  Codec codec_;
  RequestResponseConfig config_;
  std::map<OutboundRequestId, Outbound> outbound_;
  std::map<InboundRequestId, Inbound> inbound_;
  std::map<StreamId, OutboundRequestId> stream_out_;
  std::map<StreamId, InboundRequestId> stream_in_;
  std::map<ConnectionId, std::size_t> inbound_per_conn_;
  std::deque<RrAction> actions_;
  std::deque<Event> events_;
  std::uint64_t next_id_ = 1;
};

}  // namespace p2p
