/*
 * Maps each outbound and inbound failure kind to its enumerator's name as text.
 */
#include "p2p/protocols/request_response/request_response.hpp"

namespace p2p {

std::string_view to_string(OutboundFailure f) {
  switch (f) {
    case OutboundFailure::Timeout: return "Timeout";
    case OutboundFailure::ConnectionClosed: return "ConnectionClosed";
    case OutboundFailure::UnsupportedProtocols: return "UnsupportedProtocols";
    case OutboundFailure::Io: return "Io";
  }
  // Reached only for a value outside the listed enumerators.
  return "Io";
}

std::string_view to_string(InboundFailure f) {
  switch (f) {
    case InboundFailure::Timeout: return "Timeout";
    case InboundFailure::ConnectionClosed: return "ConnectionClosed";
    case InboundFailure::Io: return "Io";
  }
  return "Io";
}

}  // namespace p2p
