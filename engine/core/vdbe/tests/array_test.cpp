// Array forms: reading and writing the text form, decoding the blob form
// with its error texts, ordering and the length rules.
#include <gtest/gtest.h>

#include "engine/core/vdbe/array/array.h"

namespace qorda_core::vdbe::array {
namespace {

using types::Value;

// The elements of a text form as their debug forms; "none" when the text
// is not an array.
std::string read(std::string_view text) {
  auto a = parse_text_array(text);
  if (!a) return "none";
  std::string out;
  for (const auto& v : *a) out += (out.empty() ? "" : ", ") + v.as_ref().debug();
  return out;
}

TEST(ArrayText, Reading) {
  struct Case {
    const char* text;
    const char* elements;
  };
  const Case cases[] = {
      {"{1,2,3}", "Integer(1), Integer(2), Integer(3)"},
      {" { 1 , 2 , 3 } ", "Integer(1), Integer(2), Integer(3)"},
      {"{}", ""},
      {"{  }", ""},
      {"\xc2\xa0{1}\xe2\x80\xaf", "Integer(1)"},
      {"{nULL}", "Null"},
      {"{\"NULL\"}", "Text { data: \"NULL\", truncated: false }"},
      {"{nulls}", "Text { data: \"nulls\", truncated: false }"},
      {"{+5}", "Integer(5)"},
      {"{-}", "Text { data: \"-\", truncated: false }"},
      {"{+}", "Text { data: \"+\", truncated: false }"},
      {"{0x10}", "Text { data: \"0x10\", truncated: false }"},
      {"{1e5}", "Float(100000.0)"},
      {"{9223372036854775808}", "Float(9.223372036854776e18)"},
      {"{1e-400}", "Float(0.0)"},
      {"{,1}", "Text { data: \"\", truncated: false }, Integer(1)"},
      {"{{1,2},{3,4}}",
       "Text { data: \"{1\", truncated: false }, Text { data: \"2}\", truncated: false }, Text { "
       "data: \"{3\", truncated: false }, Text { data: \"4}\", truncated: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.elements) << c.text;
  // Escapes inside quotes: \" \\ \n, and any other character as itself.
  auto q = parse_text_array("{\"a\\\"b\\\\c\\n\\u00\"}");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].as_text().value(), "a\"b\\c\nu00");
  for (const char* bad : {"{inf}", "{NaN}", "{1e400}", "{1,}", "{1 2}", "{\"a\"b}", "{\"a}",
                          "{\"a\\}", "[1,2]", "1,2", "",
                          // E2 80 then a byte that is no continuation: not a space.
                          "\xe2\x80\x05{1}", "{1}\xe2\x80\x05"}) {
    EXPECT_EQ(read(bad), "none") << bad;
  }
}

TEST(ArrayText, WritingTheBlobFormAsText) {
  const std::vector<Value> elements = {Value::integer(1),    Value::text("a b"),
                                       Value::null(),        Value::from_f64(2.5),
                                       Value::from_f64(3.0), Value::blob({0x0a})};
  auto blob = values_to_record_blob(elements).value();
  EXPECT_EQ(blob_to_text_array(blob.as_blob()).value(), "{1,\"a b\",NULL,2.5,3.0,\"X'0A'\"}");
  const std::vector<Value> quoted = {
      Value::text(""),  Value::text("null"),   Value::text("x\"y"),   Value::text("f\fg"),
      Value::text("1"), Value::from_f64(1e20), Value::from_f64(-0.0), Value::blob({})};
  auto q = values_to_record_blob(quoted).value();
  EXPECT_EQ(blob_to_text_array(q.as_blob()).value(),
            "{\"\",\"null\",\"x\\\"y\",\"f\\u000cg\",1,100000000000000000000.0,0.0,\"X''\"}");
  EXPECT_EQ(blob_to_text_array(std::vector<std::uint8_t>{0x01}).value(), "{}");
  EXPECT_EQ(blob_to_text_array(std::vector<std::uint8_t>{}).value(), "{}");
}

TEST(ArrayBlob, DecodingErrors) {
  struct Case {
    std::vector<std::uint8_t> blob;
    const char* error;
  };
  const Case cases[] = {
      {{}, "Corrupt database: Invalid varint"},
      {{0x81}, "Corrupt database: Invalid varint"},
      {{0x05, 0x01}, "Corrupt database: Payload too small for indicated header size"},
  };
  for (const auto& c : cases) {
    auto r = array_values_from_blob(c.blob);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(array_values_from_blob(std::vector<std::uint8_t>{0x01}).value().size(), 0u);
}

TEST(ArrayBlob, OrderingAndLength) {
  auto blob = [](std::string_view text) {
    return values_to_record_blob(*parse_text_array(text)).value().as_blob();
  };
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"{1,2}", "{1,3}", -1}, {"{1,2}", "{1,2,0}", -1}, {"{NULL}", "{0}", -1}, {"{9}", "{a}", -1},
      {"{1}", "{1.0}", 0},    {"{NULL,5}", "{0}", -1},  {"{2}", "{1,9}", 1},   {"{}", "{}", 0},
  };
  for (const auto& c : cases) {
    auto o = compare_arrays(blob(c.a), blob(c.b)).value();
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.sign) << c.a << " " << c.b;
  }
  const auto v = Value::blob(blob("{1,2,3}"));
  EXPECT_EQ(compute_array_length(v.as_ref()), 3);
  EXPECT_EQ(compute_array_length(Value::blob({0x01}).as_ref()), 0);
  EXPECT_EQ(compute_array_length(Value::blob({}).as_ref()), std::nullopt);
  EXPECT_EQ(compute_array_length(Value::integer(3).as_ref()), std::nullopt);
  // Dimension 2 looks at the first element only.
  std::vector<Value> nested = {Value::blob(blob("{1,2,3}")), Value::integer(7)};
  const auto n = values_to_record_blob(nested).value();
  EXPECT_EQ(compute_array_length_at_dim(n.as_ref(), 2), 3);
  EXPECT_EQ(compute_array_length_at_dim(Value::text("{1,2}").as_ref(), 2), std::nullopt);
  EXPECT_EQ(compute_array_length_at_dim(Value::text("{1,2}").as_ref(), 0), std::nullopt);
}

}  // namespace
}  // namespace qorda_core::vdbe::array
