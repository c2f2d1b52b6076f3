// Conversion of SQL values to exact decimals (declared with the decimals in
// engine/core/numeric/decimal, defined here beside the value types).
#include "engine/core/numeric/decimal/decimal.h"
#include "engine/core/types/value.h"

namespace qorda_core::numeric::decimal {

VResult<DecimalNumber> value_to_bigdecimal(const types::Value& v) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      return ombry::err(
          VarloError::constraint("cannot convert to numeric: \"" + v.display() + "\""));
    case types::ValueKind::Numeric: {
      const types::Numeric n = v.as_numeric();
      if (n.is_integer()) return DecimalNumber::from_i64(n.as_integer());
      auto d = decimal_from_f64(n.as_float());
      if (!d.ok()) {
        return ombry::err(VarloError::constraint("invalid numeric value: " + v.display()));
      }
      return d;
    }
    case types::ValueKind::Text:
      return parse_decimal(v.as_text().value());
    case types::ValueKind::Blob:
      return blob_to_bigdecimal(v.as_blob());
  }
  return ombry::err(VarloError::constraint("cannot convert to numeric: \"\""));
}

}  // namespace qorda_core::numeric::decimal
