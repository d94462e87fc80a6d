// Fuzz target: the strict base64 decoder. Accepted text is exactly the
// canonical encoding of what it decodes to; refusals carry the base64 error;
// any bytes encode to text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/crypto.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace velquin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = decode_bytes(text)) {
    FUZZ_CHECK(base64_encode(*bytes) == text, "accepted text is not the canonical encoding");
  } else {
    FUZZ_CHECK(bytes.error().what().starts_with("base64 decode failed: "), "unexpected error text");
  }
  const std::string encoded = base64_encode(ByteView(data, size));
  auto back = decode_bytes(encoded);
  FUZZ_CHECK(back && *back == Bytes(data, data + size), "encoded bytes do not decode back");
  return 0;
}
