/*
 * Each member forwards to the manifest.hpp function for its direction, so the wire form and the
 * errors are exactly those of the CBOR message functions; nothing is kept between calls.
 */
#include "core/network/manifest_codec.hpp"

namespace velquin {

Bytes ManifestCodec::encode_request(const GetManifest& request) const { return encode_get_manifest(request); }

Result<GetManifest> ManifestCodec::decode_request(std::span<const std::uint8_t> body) const {
  return decode_get_manifest(body);
}

Bytes ManifestCodec::encode_response(const ManifestResponse& response) const {
  return encode_manifest_response(response);
}

Result<ManifestResponse> ManifestCodec::decode_response(std::span<const std::uint8_t> body) const {
  return decode_manifest_response(body);
}

}  // namespace velquin
