// Fuzz target: the strict JSON reader (core/json_reader.hpp) and the manifest
// record read from it. A manifest that reads must write JSON (no exception:
// its texts are valid UTF-8) that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/records/json_reader.hpp"
#include "core/records/manifest.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace velquin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json_parse(text);
  if (!doc) return 0;
  auto m = manifest_from_json(*doc);
  if (!m) return 0;
  const std::string written = nlohmann::ordered_json(*m).dump();
  auto doc2 = json_parse(written);
  FUZZ_CHECK(doc2.has_value(), "written manifest JSON does not parse");
  auto again = manifest_from_json(*doc2);
  FUZZ_CHECK(again && *again == *m, "manifest changed by JSON write and read");
  return 0;
}
