// NetError: the error value of the networking layer, a ContextError with a
// code beside it so that callers can tell cases apart (retry, close, ban).
//
//   NetResult<Stream> s = co_await conn.open_stream({"/ipfs/ping/1.0.0"});
//   if (!s && s.error().code == Errc::ProtocolNotSupported) ...
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace p2p {

using velquin::ContextError;
using velquin::Result;

enum class Errc {
  Io,                    // the socket failed; the connection is gone
  Closed,                // the peer or the owner closed the connection
  Timeout,               // a bounded wait ran out
  ProtocolViolation,     // the peer sent something the protocol forbids
  ProtocolNotSupported,  // negotiation found no common protocol
  PeerIdMismatch,        // the remote is not the peer that was dialled
  StreamReset,           // the stream was reset by either side
  StreamLimit,           // too many streams on the connection
  InvalidAddress,        // an address that cannot be dialled or listened on
  Cancelled,             // the owner cancelled the operation
  Denied,                // a connection limit or another set-up rule refused the connection
};

struct NetError {
  Errc code = Errc::Io;
  ContextError error;

  NetError() = default;
  NetError(Errc c, std::string text) : code(c), error(std::move(text)) {}
  NetError(Errc c, ContextError e) : code(c), error(std::move(e)) {}

  [[nodiscard]] NetError context(std::string text) && {
    error = std::move(error).context(std::move(text));
    return std::move(*this);
  }
  [[nodiscard]] const std::string& what() const { return error.what(); }
  [[nodiscard]] std::string full() const { return error.full(); }
};

template <class T>
using NetResult = std::expected<T, NetError>;

[[nodiscard]] inline std::unexpected<NetError> net_fail(Errc code, std::string text) {
  return std::unexpected(NetError(code, std::move(text)));
}

}  // namespace p2p
