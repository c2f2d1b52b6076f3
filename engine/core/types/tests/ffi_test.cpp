#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    e.free_internal_type();
  }
  ext::Value json = Value::text("{}", TextSubtype::Json).to_ffi();
  EXPECT_EQ(static_cast<const ext::TextValue*>(json.value.ptr)->subtype, 0);
  json.free_internal_type();
  ext::Value from_ext = ext::Value::from_text_record(ext::TextValue::new_boxed({'[', ']'}, 7));
  EXPECT_EQ(Value::from_ffi_ref(from_ext)->as_text().subtype(), TextSubtype::Json);
  from_ext.free_internal_type();
}

TEST(Ffi, MissingRecordsNaNAndErrors) {
  EXPECT_TRUE(Value::from_ffi_ref(ext::Value::from_float(std::nan("")))->is_null());
  EXPECT_TRUE(Value::from_ffi_ref(ext::Value::from_text_record(nullptr))->is_null());
  ext::TextValue empty;  // null pointer, zero length
  auto e = Value::from_ffi_ref(ext::Value::from_text_record(&empty));
  ASSERT_TRUE(e->is_text());
  EXPECT_EQ(e->as_text().value(), "");
  ext::Value err = ext::Value::error(ext::ResultCode::InvalidArgument);
  EXPECT_EQ(Value::from_ffi_ref(err).error().to_string(), "Extension error: Invalid Argument");
  err.free_internal_type();
  ext::Value msg = ext::Value::error_with_message("bad input");
  EXPECT_EQ(Value::from_ffi_ref(msg).error().to_string(), "Extension error: bad input");
  msg.free_internal_type();
  EXPECT_EQ(ext::Value::from_float(-1e300).to_integer(), INT64_MIN);
  EXPECT_EQ(ext::Value::from_float(std::nan("")).to_integer(), 0);
}

ext::Value text_value(std::string_view s) {
  return ext::Value::from_text_record(
      ext::TextValue::new_boxed(std::vector<std::uint8_t>(s.begin(), s.end()), 0));
}

TEST(Ffi, IntegerReadingOfTextsAndFloats) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"+", 0},
               {"-", 0},
               {"", 0},
               {" 12", 0},
               {"12a", 0},
               {"+42", 42},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", 0}};
  for (const auto& c : cases) {
    ext::Value v = text_value(c.text);
    EXPECT_EQ(v.to_integer(), c.want) << "'" << c.text << "'";
    v.free_internal_type();
  }
  EXPECT_EQ(ext::Value::from_float(1e300).to_integer(), INT64_MAX);
  EXPECT_EQ(ext::Value::from_float(-2.7).to_integer(), -2);
  EXPECT_EQ(ext::Value::from_text_record(nullptr).to_integer(), std::nullopt);
  EXPECT_EQ(ext::Value::null().to_integer(), std::nullopt);
}

TEST(Ffi, TextCoercion) {
  struct Case {
    ext::Value v;
    std::optional<std::string> want;
  } cases[] = {{ext::Value::from_float(0.1), "0.1"},
               {ext::Value::from_float(100.0), "100"},
               {ext::Value::from_float(1e21), "1000000000000000000000"},
               {ext::Value::from_float(-0.0), "-0"},
               {ext::Value::from_float(std::nan("")), "NaN"},
               {ext::Value::from_float(-INFINITY), "-inf"},
               {ext::Value::from_integer(-5), "-5"},
               {ext::Value::from_integer(INT64_MIN), "-9223372036854775808"},
               {ext::Value::from_blob({0xff}), std::nullopt},
               {ext::Value::from_blob({}), ""},
               {ext::Value::from_blob({'o', 'k'}), "ok"},
               {text_value("h\xC3\xA9"), "h\xC3\xA9"},
               {ext::Value::from_text_record(nullptr), std::nullopt},
               {ext::Value::null(), std::nullopt},
               {ext::Value::error(ext::ResultCode::Busy), std::nullopt}};
  for (auto& c : cases) {
    EXPECT_EQ(c.v.to_text_coerced(), c.want);
    c.v.free_internal_type();
  }
  EXPECT_EQ(ext::result_code_text(ext::ResultCode::CustomError), "Error ");
  EXPECT_EQ(ext::result_code_text(ext::ResultCode::Error), "Error");
  ext::Value msg = ext::Value::error_with_message("m");
  EXPECT_EQ(static_cast<ext::ErrorValue*>(msg.value.ptr)->code, ext::ResultCode::CustomError);
  msg.free_internal_type();
  EXPECT_EQ(msg.value_type, ext::ValueType::Null);
}

// A module whose create answers a Latin-1 schema and counts its arguments.
ext::VTabCreateResult latin1_create(const ext::Value* args, std::int32_t argc) {
  ext::VTabCreateResult r;
  if (argc == 0) {
    r.code = ext::ResultCode::InvalidArgument;
    return r;
  }
  const char text[] = "CREATE TABLE x(caf\xE9)";
  r.schema = new char[sizeof text];
  std::memcpy(r.schema, text, sizeof text);
  r.table = const_cast<ext::Value*>(args);
  return r;
}

TEST(Ffi, ModuleCreateReleasesItsArgumentsAndMendsTheSchema) {
  ext::VTabModuleImpl m;
  m.name = "m";
  m.create = latin1_create;
  std::vector<ext::Value> args;
  args.push_back(text_value("arg"));
  auto made = m.call_create(std::move(args));
  ASSERT_TRUE(std::holds_alternative<ext::VTabModuleImpl::Created>(made));
  EXPECT_EQ(std::get<ext::VTabModuleImpl::Created>(made).schema, "CREATE TABLE x(caf\xEF\xBF\xBD)");
  auto failed = m.call_create({});
  ASSERT_TRUE(std::holds_alternative<ext::ResultCode>(failed));
  EXPECT_EQ(std::get<ext::ResultCode>(failed), ext::ResultCode::InvalidArgument);
  EXPECT_NE(m.debug().find("name: m, readonly: false, create: "), std::string::npos);
  EXPECT_EQ(ext::vtab_kind_name(ext::VTabKind::TableValuedFunction), "TableValuedFunction");
}

TEST(Ffi, IndexInfoCrossesTheBoundaryBothWays) {
  ext::IndexInfo info;
  info.constraint_usages = {{1, 2, true}, {0, 0, false}};
  info.idx_str = "by-key";
  info.estimated_cost = 12.5;
  info.idx_num = 7;
  info.estimated_rows = -1;
  info.order_by_consumed = true;
  ext::ExtIndexInfo e = std::move(info).to_ffi();
  EXPECT_EQ(e.code, ext::ResultCode::OK);
  EXPECT_EQ(e.idx_str_len, 6u);
  EXPECT_EQ(e.constraint_usage_count, 2u);
  auto back = ext::IndexInfo::from_ffi(e);
  ASSERT_TRUE(std::holds_alternative<ext::IndexInfo>(back));
  const auto& b = std::get<ext::IndexInfo>(back);
  EXPECT_EQ(b.idx_str, "by-key");
  ASSERT_EQ(b.constraint_usages.size(), 2u);
  EXPECT_EQ(b.constraint_usages[0].argv_index, 2u);
  EXPECT_TRUE(b.constraint_usages[0].omit);
  EXPECT_EQ(b.idx_num, 7);
  EXPECT_EQ(b.estimated_rows, -1);
  EXPECT_TRUE(b.order_by_consumed);

  ext::IndexInfo with_nul;
  with_nul.idx_str = std::string("a\0b", 3);
  ext::ExtIndexInfo n = std::move(with_nul).to_ffi();
  EXPECT_EQ(n.idx_str, nullptr);
  EXPECT_EQ(n.idx_str_len, 0u);

  ext::ExtIndexInfo refused;
  refused.code = ext::ResultCode::Busy;
  auto r = ext::IndexInfo::from_ffi(refused);
  ASSERT_TRUE(std::holds_alternative<ext::ResultCode>(r));
  EXPECT_EQ(std::get<ext::ResultCode>(r), ext::ResultCode::Busy);
}

}  // namespace
}  // namespace qorda_core::types
