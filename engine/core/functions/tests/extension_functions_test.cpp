// The built-in extension set's refusals: each bad argument gives its own
// coded error text and nothing else, and the blob form of an instant
// round-trips.
#include <gtest/gtest.h>

#include "engine/core/functions/functions.h"

namespace qorda_core::functions {
namespace {

using types::Value;

VResult<Value> ext_fn_call(std::string_view name, const std::vector<Value>& args) {
  auto f = resolve_scalar(name, args.size());
  if (!f) return ombry::err(VarloError::internal("unresolved " + std::string(name)));
  std::vector<types::ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  return f->call(refs, {});
}

Value ext_fn_blob(std::vector<std::uint8_t> bytes) { return Value::blob(std::move(bytes)); }

// 1970-01-01T00:00:00Z.
std::vector<std::uint8_t> ext_fn_epoch_bytes() {
  return {1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0};
}

TEST(ExtensionFunctions, BadArgumentsGiveTheirErrorTexts) {
  const Value epoch = ext_fn_blob(ext_fn_epoch_bytes());
  std::vector<std::uint8_t> version2 = ext_fn_epoch_bytes();
  version2[0] = 2;
  std::vector<std::uint8_t> big_nanos = ext_fn_epoch_bytes();
  big_nanos[9] = 0x77;  // 2,000,000,000 and more
  big_nanos[10] = 0x35;
  big_nanos[11] = 0x94;
  std::vector<std::uint8_t> leap_off_59 = ext_fn_epoch_bytes();
  leap_off_59[9] = 0x59;  // 1,500,000,000 at second 0
  leap_off_59[10] = 0x68;
  leap_off_59[11] = 0x2F;
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* error;
  };
  const Case cases[] = {
      {"time_get_year", {Value::null()}, "parameter should be a time blob"},
      {"time_get_year", {Value::integer(2024)}, "parameter should be a time blob"},
      {"time_get_year", {Value::text("x")}, "parameter should be a time blob"},
      {"time_milli", {Value::from_f64(1.5)}, "parameter should be an integer"},
      {"time_date",
       {Value::integer(1), Value::integer(1), Value::integer(1), Value::integer(1)},
       "Invalid Argument"},
      {"time_date",
       {Value::integer(1), Value::text("1"), Value::integer(1)},
       "all parameters should be integers"},
      {"time_unix", {Value::integer(0), Value::integer(2000000000)}, "Error"},
      {"time_parse", {Value::text("2024-05-01 10:20:30.5")}, "error parsing datetime string"},
      {"time_parse", {Value::text("2024/05/01")}, "error parsing datetime string"},
      {"time_parse", {Value::text("2024-05-01 x")}, "error parsing datetime string"},
      {"time_parse", {Value::integer(5)}, "Error"},
      {"time_get", {epoch, Value::text("Year")}, "Matching variant not found"},
      {"time_get", {epoch, Value::integer(1)}, "2nd parameter: should be a field name"},
      {"time_trunc", {epoch, Value::text("nano")}, "Matching variant not found"},
      {"time_trunc", {epoch, Value::text("isoweek")}, "Matching variant not found"},
      {"time_trunc", {epoch, Value::from_f64(1.0)}, "2nd parameter: should be a field name"},
      {"time_trunc", {epoch, Value::integer(0)}, "rounding error"},
      {"time_trunc", {epoch, Value::integer(-5)}, "rounding error"},
      {"time_round", {epoch, Value::integer(0)}, "rounding error"},
      {"time_add_date",
       {epoch, Value::integer(0), Value::from_f64(1.5)},
       "3rd parameter: should be an integer"},
      {"time_add_date",
       {epoch, Value::integer(0), Value::integer(0), Value::null()},
       "4th parameter: should be an integer"},
      {"time_add_date", {epoch, Value::integer(300000)}, "time creation error"},
      {"time_sub", {epoch, Value::null()}, "2nd parameter: should be a time blob"},
      {"time_add", {epoch, Value::text("1")}, "2nd parameter: should be an integer"},
      {"time_fmt_iso", {Value::integer(1)}, "1st parameter: should be a time blob"},
      {"time_fmt_iso", {epoch, Value::integer(86400)}, "invalid datetime format"},
      {"time_to_unix", {ext_fn_blob({})}, "invalid time blob size"},
      {"time_to_unix", {ext_fn_blob(std::vector<std::uint8_t>(12, 1))}, "invalid time blob size"},
      {"time_to_unix", {ext_fn_blob(std::vector<std::uint8_t>(14, 1))}, "invalid time blob size"},
      {"time_to_unix", {ext_fn_blob(version2)}, "mismatch time blob version"},
      {"time_to_unix", {ext_fn_blob(big_nanos)}, "invalid datetime format"},
      {"time_to_unix", {ext_fn_blob(leap_off_59)}, "invalid datetime format"},
      {"uuid7_str", {Value::text("0")}, "Invalid timestamp"},
      {"uuid7_str", {Value::text("")}, "Invalid Argument"},
      {"uuid7_str", {Value::text("+")}, "Invalid Argument"},
      {"uuid7_str", {Value::text("99999999999999999999")}, "Invalid Argument"},
      {"uuid7_str", {Value::from_f64(1.0)}, "Invalid Argument"},
      {"uuid7_str", {Value::null()}, "Invalid Argument"},
  };
  for (const auto& c : cases) {
    auto r = ext_fn_call(c.name, c.args);
    ASSERT_FALSE(r.ok()) << c.name << " gave " << r.value().debug();
    EXPECT_EQ(r.error().to_string(), std::string("Extension error: ") + c.error) << c.name;
  }
}

TEST(ExtensionFunctions, AnInstantRoundTripsThroughItsBlob) {
  // 59 seconds past the epoch may carry a leap second's nanoseconds.
  auto leap = ext_fn_call("time_unix", {Value::integer(59), Value::integer(1500000000)});
  ASSERT_TRUE(leap.ok()) << leap.error().to_string();
  auto nano = ext_fn_call("time_get_nano", {leap.value()});
  ASSERT_TRUE(nano.ok());
  EXPECT_EQ(nano.value().as_integer(), 1500000000);
  // Decoding and encoding again keeps the bytes.
  const Value epoch = ext_fn_blob(ext_fn_epoch_bytes());
  auto seconds = ext_fn_call("time_to_unix", {epoch});
  ASSERT_TRUE(seconds.ok());
  EXPECT_EQ(seconds.value().as_integer(), 0);
  auto again = ext_fn_call("to_timestamp", {seconds.value()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().as_blob(), ext_fn_epoch_bytes());
  // The far ends of the supported years build; one year beyond does not.
  for (std::int64_t year : {-262143, 262142}) {
    auto t = ext_fn_call("make_date", {Value::integer(year), Value::integer(1), Value::integer(1)});
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t.value().is_blob()) << year;
  }
  for (std::int64_t year : {-262144, 262143}) {
    auto t = ext_fn_call("make_date", {Value::integer(year), Value::integer(1), Value::integer(1)});
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t.value().is_null()) << year;
  }
}

}  // namespace
}  // namespace qorda_core::functions
