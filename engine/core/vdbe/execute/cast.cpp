#include "engine/core/vdbe/execute/cast.h"

#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/text_to_numeric.h"

namespace qorda_core::vdbe {

using types::Numeric;
using types::Value;
using types::ValueRef;

namespace {

// The text a number or a text/blob reads as for the numeric targets.
std::string text_of(const ValueRef& v) {
  if (v.is_text()) return std::string(v.text_view());
  return numeric::utf8_lossy(v.text_view());  // a blob's bytes as text
}

std::string number_text(Numeric n) {
  if (n.is_integer()) return std::to_string(n.as_integer());
  return numeric::format_float(n.as_float());
}

}  // namespace

Value exec_cast(const ValueRef& v, std::string_view type_name) {
  return exec_cast(v, Affinity::affinity(type_name));
}

Value exec_cast(const ValueRef& v, Affinity affinity) {
  if (v.is_null()) return Value::null();
  switch (affinity.kind()) {
    case Affinity::Kind::Text:
      if (v.is_numeric()) return Value::text(number_text(v.as_numeric()));
      if (v.is_text()) return Value::text(std::string(v.text_view()));
      return Value::text(numeric::utf8_lossy(v.text_view()));
    case Affinity::Kind::Blob: {
      if (v.is_numeric()) {
        const std::string t = number_text(v.as_numeric());
        return Value::blob(types::Blob(t.begin(), t.end()));
      }
      return Value::blob(types::Blob(v.bytes().begin(), v.bytes().end()));
    }
    case Affinity::Kind::Integer:
      if (v.is_integer()) return Value::integer(*v.as_integer());
      if (v.is_float()) return Value::integer(numeric::f64_to_i64_saturating(*v.as_float()));
      return Value::integer(numeric::str_to_i64_checked(text_of(v)).saturated());
    case Affinity::Kind::Real: {
      if (v.is_numeric()) return Value::from_f64(v.as_numeric().to_f64());
      const auto r = numeric::str_to_f64(text_of(v));
      return Value::from_f64(r ? r->value : 0.0);
    }
    case Affinity::Kind::Numeric: {
      if (v.is_numeric()) return Value::numeric(v.as_numeric());
      const auto n =
          numeric::checked_cast_text_to_numeric(text_of(v), numeric::TextToNumericMode::Prefix);
      return n ? Value::numeric(*n) : Value::integer(0);
    }
  }
  return Value::null();
}

InsnResult op_cast(ProgramState& state, const insn::Cast& insn) {
  Register* r = TRY(state.reg(insn.reg));
  const ValueRef v = TRY(r->get_value());
  Value cast = exec_cast(v, Affinity::affinity(insn.affinity.type_name()));
  r->set_value(std::move(cast));
  ++state.pc;
  return InsnOutcome::Continue;
}

}  // namespace qorda_core::vdbe
