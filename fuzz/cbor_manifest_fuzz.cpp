// Fuzz target: the strict CBOR readers of manifest files and of the manifest
// protocol's request and response bodies. Whatever decodes must encode to
// canonical bytes that decode to the same record and encode identically.
#include <cstddef>
#include <cstdint>

#include "core/records/manifest.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace velquin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto m = decode_manifest(in)) {
    const Bytes canonical = encode_manifest(*m);
    auto again = decode_manifest(canonical);
    FUZZ_CHECK(again && *again == *m, "manifest changed by encode and decode");
    FUZZ_CHECK(encode_manifest(*again) == canonical, "manifest encoding is not stable");
    FUZZ_CHECK(verify_manifest_cid(*again, compute_manifest_cid(*m)).has_value(), "identifier changed");
  }

  if (auto req = decode_get_manifest(in)) {
    auto again = decode_get_manifest(encode_get_manifest(*req));
    FUZZ_CHECK(again && *again == *req, "manifest request changed by encode and decode");
  }

  if (auto resp = decode_manifest_response(in)) {
    const Bytes body = encode_manifest_response(*resp);
    auto again = decode_manifest_response(body);
    FUZZ_CHECK(again && *again == *resp, "manifest response changed by encode and decode");
    FUZZ_CHECK(!debug_text(*resp).empty(), "empty debug text");
  }
  return 0;
}
