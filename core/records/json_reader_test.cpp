/*
 * Tests the JSON reader by parsing text into a small record through JsonObjectReader, then
 * checking either the fields read or the error text. read_record fetches fields in a fixed order
 * and returns the first error, so each failing case fills in the fields before the one it breaks.
 */
#include "core/records/json_reader.hpp"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// Covers each kind of getter: a required string and u32, a defaulted i8, an optional string and a
// defaulted list of u16.
struct Record {
  std::string name;
  std::uint32_t count = 0;
  std::int8_t delta = 0;
  std::optional<std::string> note;
  std::vector<std::uint16_t> list;
};

// Fields are read in a fixed order. The first failing field decides the error, so later fields are
// never checked.
Result<Record> read_record(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto obj = JsonObjectReader::open(*doc, "struct Record");
  if (!obj) return std::unexpected(obj.error());
  Record r;
  auto name = obj->get<std::string>("name");
  if (!name) return std::unexpected(name.error());
  r.name = *name;
  auto count = obj->get<std::uint32_t>("count");
  if (!count) return std::unexpected(count.error());
  r.count = *count;
  auto delta = obj->get_or<std::int8_t>("delta", 0);
  if (!delta) return std::unexpected(delta.error());
  r.delta = *delta;
  auto note = obj->get_optional<std::string>("note");
  if (!note) return std::unexpected(note.error());
  r.note = *note;
  auto list = obj->get_or<std::vector<std::uint16_t>>("list", {});
  if (!list) return std::unexpected(list.error());
  r.list = *list;
  return r;
}

TEST(JsonReaderTest, AcceptsKeysInAnyOrderAndSkipsUnknown) {
  auto r = read_record(R"( {"list": [1, 65535], "zzz": {"deep": [null, true, 1.5e3]}, "count": 4294967295,
                            "note": null, "name": "a\u00e9\ud83d\ude00\n", "delta": -128} )");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->name, "aé😀\n");
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->delta, -128);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->list, (std::vector<std::uint16_t>{1, 65535}));
}

TEST(JsonReaderTest, RefusesWithPreciseTexts) {
  const struct {
    const char* why;
    std::string text;
    std::string error;
  } kCases[] = {
      {"missing field", R"({"name": "x"})", "missing field `count` at line 1 column 13"},
      {"duplicate field", "{\"name\": \"x\",\n \"name\": \"y\", \"count\": 1}",
       "duplicate field `name` at line 2 column 10"},
      {"u32 overflow", R"({"name": "x", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"negative unsigned", R"({"name": "x", "count": -1})", "invalid value: integer `-1`, expected u32"},
      {"i8 underflow", R"({"name": "x", "count": 1, "delta": -129})", "invalid value: integer `-129`, expected i8"},
      {"float for integer", R"({"name": "x", "count": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"string for integer", R"({"name": "x", "count": "1"})", "invalid type: string \"1\", expected u32"},
      {"number for string", R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string"},
      {"bool for optional string", R"({"name": "x", "count": 1, "note": true})",
       "invalid type: boolean `true`, expected a string"},
      {"wrong item type", R"({"name": "x", "count": 1, "list": [1, "2"]})", "invalid type: string \"2\", expected u16"},
      {"not an object", R"([1])", "invalid type: sequence, expected struct Record at line 1 column 1"},
      {"trailing text", R"({"name": "x", "count": 1} {})", "trailing characters at line 1 column 27"},
      {"trailing comma", R"({"name": "x", "count": 1,})", "key must be a string"},
      {"leading zero", R"({"name": "x", "count": 01})", "invalid number"},
      {"raw control character", "{\"name\": \"a\tb\", \"count\": 1}", "control character"},
      {"bad escape", R"({"name": "\x", "count": 1})", "invalid escape"},
      {"lone low surrogate", R"({"name": "\udc00", "count": 1})", "surrogate"},
      {"single quotes", R"({'name': 'x'})", "key must be a string"},
      {"truncated", R"({"name": "x)", "EOF while parsing a string"},
      {"invalid utf-8", "{\"name\": \"\xc3\x28\", \"count\": 1}", "invalid UTF-8"},
      {"nan", R"({"name": "x", "count": NaN})", "expected value"},
  };
  for (const auto& c : kCases) {
    auto r = read_record(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.why << ": got " << r.error().what();
  }
}

// 100 levels stay under the 128 limit. 100000 levels must fail with the recursion error instead of
// running out of stack.
TEST(JsonReaderTest, NestingIsBounded) {
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json_parse(ok));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json_parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("recursion limit exceeded"), std::string::npos);
}

// The u64 maximum and INT64_MIN parse exactly in their own widths. The same u64 maximum is refused
// as i64 because from_chars reports it out of range. 1e2 reads as float 100 but not as u64, since
// the exponent makes it Float.
TEST(JsonReaderTest, NumbersKeepTheirWidths) {
  auto doc = json_parse("[18446744073709551615, -9223372036854775808, 0.25, 1e2]");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*json_get<std::uint64_t>(doc->items[0]), 18446744073709551615ull);
  EXPECT_EQ(*json_get<std::int64_t>(doc->items[1]), INT64_MIN);
  EXPECT_FALSE(json_get<std::int64_t>(doc->items[0]));
  EXPECT_EQ(*json_get<double>(doc->items[2]), 0.25);
  EXPECT_EQ(*json_get<float>(doc->items[3]), 100.0f);
  EXPECT_FALSE(json_get<std::uint64_t>(doc->items[3])) << "1e2 is a float in JSON";
}

}  // namespace
}  // namespace velquin
