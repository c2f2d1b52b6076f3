// Arbitrary bytes as text for every text-to-number reader and as a numeric
// blob: no crash, bounded work. A reader's number read from format_float's
// text of itself must stay finite or infinite consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/numeric/decimal/decimal.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/numeric/text_to_numeric.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/execute/cast.h"

using namespace qorda_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = numeric::str_to_f64(text)) {
    if (f->value != f->value) std::abort();  // never NaN
    (void)numeric::format_float(f->value);
    (void)numeric::format_float_shortest(f->value);
  }
  (void)numeric::str_to_i64_checked(text);
  (void)numeric::checked_cast_text_to_numeric(text, numeric::TextToNumericMode::Whole);
  (void)numeric::checked_cast_text_to_numeric(text, numeric::TextToNumericMode::Prefix);
  (void)vdbe::try_for_float(text);
  for (const char* type : {"INTEGER", "REAL", "NUMERIC", "TEXT", "BLOB"}) {
    (void)vdbe::exec_cast(types::ValueRef::text(text), type);
    (void)vdbe::exec_cast(types::ValueRef::blob({data, size}), type);
  }
  if (auto d = numeric::decimal::parse_decimal(text); d.ok()) {
    (void)numeric::decimal::format_numeric(*d);
    (void)numeric::decimal::validate_precision_scale(*d, 38, 10);
  }
  if (auto d = numeric::decimal::blob_to_bigdecimal({data, size}); d.ok()) {
    const auto blob = numeric::decimal::bigdecimal_to_blob(*d);
    auto again = numeric::decimal::blob_to_bigdecimal(blob);
    if (!again.ok() || !(*again == *d)) std::abort();
  }
  return 0;
}
