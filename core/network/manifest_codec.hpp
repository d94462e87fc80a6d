// The manifest protocol (kManifestProtocol) as a request-response codec: a
// GetManifest request answered by a ManifestResponse, each body one CBOR
// message of manifest.hpp, bounded by kMaxManifestRequestBytes and
// kMaxManifestResponseBytes.
//
//   p2p::RequestResponseBehaviour<ManifestCodec> manifest{ManifestCodec{}};
//   manifest.send_request(peer, GetManifest{cid, password_hash});
//
// A body that does not decode fails its exchange (the request-response core
// resets the stream and reports an Io failure with the decoder's error).
// Stateless; every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/utils.hpp"
#include "core/records/manifest.hpp"

namespace velquin {

struct ManifestCodec {
  using Request = GetManifest;
  using Response = ManifestResponse;

  std::string protocol() const { return std::string(kManifestProtocol); }
  std::size_t max_request_bytes() const { return kMaxManifestRequestBytes; }
  std::size_t max_response_bytes() const { return kMaxManifestResponseBytes; }

  Bytes encode_request(const GetManifest& request) const;
  // Errors: as decode_get_manifest.
  Result<GetManifest> decode_request(std::span<const std::uint8_t> body) const;
  Bytes encode_response(const ManifestResponse& response) const;
  // Errors: as decode_manifest_response.
  Result<ManifestResponse> decode_response(std::span<const std::uint8_t> body) const;
};

}  // namespace velquin
