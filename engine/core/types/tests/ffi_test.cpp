#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/types/compare.h"
#include "engine/core/types/ext_value.h"
#include "engine/core/types/value.h"

namespace qorda_core::types {
namespace {

namespace ext = qorda_ext::types;

TEST(Ffi, RoundTripsAndSubtypes) {
  const Value values[] = {Value::null(),        Value::integer(-5),
                          Value::from_f64(2.5), Value::text("h\xC3\xA9"),
                          Value::blob({0, 1}),  Value::blob({})};
  for (const Value& v : values) {
    ext::Value e = v.to_ffi();
    auto back = Value::from_ffi_ref(e);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v) << v.debug();
    e.free();
  }
  ext::Value json = Value::text("{}", TextSubtype::Json).to_ffi();
  EXPECT_EQ(static_cast<const ext::TextValue*>(json.value.ptr)->subtype, 0);
  json.free();
  ext::Value from_ext = ext::Value::from_text_record(ext::TextValue::new_boxed({'[', ']'}, 7));
  EXPECT_EQ(Value::from_ffi_ref(from_ext)->as_text().subtype(), TextSubtype::Json);
  from_ext.free();
}

TEST(Ffi, MissingRecordsNaNAndErrors) {
  EXPECT_TRUE(Value::from_ffi_ref(ext::Value::from_float(std::nan("")))->is_null());
  EXPECT_TRUE(Value::from_ffi_ref(ext::Value::from_text_record(nullptr))->is_null());
  ext::TextValue empty;  // null pointer, zero length
  auto e = Value::from_ffi_ref(ext::Value::from_text_record(&empty));
  ASSERT_TRUE(e->is_text());
  EXPECT_EQ(e->as_text().value(), "");
  ext::Value err = ext::Value::error(ext::ResultCode::InvalidArgument, std::nullopt);
  EXPECT_EQ(Value::from_ffi_ref(err).error().to_string(), "Extension error: Invalid Argument");
  err.free();
  ext::Value msg = ext::Value::error(ext::ResultCode::Error, std::string("bad input"));
  EXPECT_EQ(Value::from_ffi_ref(msg).error().to_string(), "Extension error: bad input");
  msg.free();
  EXPECT_EQ(ext::Value::from_float(-1e300).to_integer(), INT64_MIN);
  EXPECT_EQ(ext::Value::from_float(std::nan("")).to_integer(), 0);
}

}  // namespace
}  // namespace qorda_core::types
