#include "engine/core/vector/vector.h"

#include <array>
#include <cmath>
#include <string>

namespace qorda_core::vector {

namespace {

using types::Value;
using types::ValueRef;
using Args = std::span<const ValueRef>;

struct Entry {
  std::string_view name;
  VectorFunc func;
};

constexpr std::array<Entry, 13> kEntries{{
    {"vector", VectorFunc::Vector},
    {"vector32", VectorFunc::Vector32},
    {"vector32_sparse", VectorFunc::Vector32Sparse},
    {"vector64", VectorFunc::Vector64},
    {"vector8", VectorFunc::Vector8},
    {"vector1bit", VectorFunc::Vector1Bit},
    {"vector_extract", VectorFunc::VectorExtract},
    {"vector_distance_cos", VectorFunc::VectorDistanceCos},
    {"vector_distance_l2", VectorFunc::VectorDistanceL2},
    {"vector_distance_jaccard", VectorFunc::VectorDistanceJaccard},
    {"vector_distance_dot", VectorFunc::VectorDistanceDot},
    {"vector_concat", VectorFunc::VectorConcat},
    {"vector_slice", VectorFunc::VectorSlice},
}};

Value blob_of(const Vector& v) { return Value::blob(vector_serialize(v)); }

// NaN is the NULL of a distance.
Value real_or_null(double d) { return std::isnan(d) ? Value::null() : Value::from_f64(d); }

VResult<Value> convert_to(Args args, VectorType t, const char* arity_error) {
  if (args.size() != 1) return ombry::err(VarloError::conversion(arity_error));
  const Vector v = TRY(parse_vector(args[0], t));
  return blob_of(TRY(vector_convert(v, t)));
}

VResult<Value> extract(Args args) {
  if (args.size() != 1) {
    return ombry::err(VarloError::conversion("vector_extract requires exactly one argument"));
  }
  if (!args[0].is_blob()) return ombry::err(VarloError::conversion("Expected blob value"));
  if (args[0].bytes().empty()) return Value::constant_text("[]");
  const Vector v = TRY(Vector::from_blob(args[0].bytes()));
  return Value::text(TRY(vector_to_text(v)));
}

template <class F>
VResult<Value> distance(Args args, const char* arity_error, F f) {
  if (args.size() != 2) return ombry::err(VarloError::conversion(arity_error));
  const Vector a = TRY(parse_vector(args[0], std::nullopt));
  const Vector b = TRY(parse_vector(args[1], std::nullopt));
  return real_or_null(TRY(f(a, b)));
}

VResult<Value> concat(Args args) {
  if (args.size() != 2) {
    return ombry::err(VarloError::invalid_argument("concat requires exactly two arguments"));
  }
  const Vector a = TRY(parse_vector(args[0], std::nullopt));
  const Vector b = TRY(parse_vector(args[1], std::nullopt));
  return blob_of(TRY(vector_concat(a, b)));
}

VResult<Value> slice(Args args) {
  if (args.size() != 3) {
    return ombry::err(
        VarloError::invalid_argument("vector_slice requires exactly three arguments"));
  }
  const Vector v = TRY(parse_vector(args[0], std::nullopt));
  if (!args[1].is_integer()) {
    return ombry::err(VarloError::invalid_argument("start index must be an integer"));
  }
  if (!args[2].is_integer()) {
    return ombry::err(VarloError::invalid_argument("end_index must be an integer"));
  }
  const std::int64_t start = *args[1].as_integer(), end = *args[2].as_integer();
  if (start < 0 || end < 0) {
    return ombry::err(
        VarloError::invalid_argument("start index and end_index must be non-negative"));
  }
  return blob_of(
      TRY(vector_slice(v, static_cast<std::size_t>(start), static_cast<std::size_t>(end))));
}

class VectorFunction final : public vdbe::ScalarFunction {
 public:
  explicit VectorFunction(const Entry& e) : e_(e) {}
  std::string_view name() const override { return e_.name; }
  bool is_deterministic() const override { return true; }
  VResult<Value> call(Args args, const vdbe::FunctionCallContext&) const override {
    return call_vector_func(e_.func, args);
  }

 private:
  const Entry& e_;
};

}  // namespace

VResult<Vector> parse_vector(const ValueRef& v, std::optional<VectorType> hint) {
  if (v.is_blob()) return Vector::from_blob(v.bytes());
  if (v.is_text()) return vector_from_text(hint.value_or(VectorType::Float32Dense), v.text_view());
  return ombry::err(VarloError::conversion("Invalid vector type"));
}

std::vector<std::string_view> vector_function_names() {
  std::vector<std::string_view> out;
  out.reserve(kEntries.size());
  for (const Entry& e : kEntries) out.push_back(e.name);
  return out;
}

std::optional<VectorFunc> vector_func_by_name(std::string_view lower_name) {
  for (const Entry& e : kEntries) {
    if (e.name == lower_name) return e.func;
  }
  return std::nullopt;
}

VResult<Value> call_vector_func(VectorFunc f, Args args) {
  switch (f) {
    case VectorFunc::Vector:
    case VectorFunc::Vector32:
      return convert_to(args, VectorType::Float32Dense, "vector32 requires exactly one argument");
    case VectorFunc::Vector32Sparse:
      return convert_to(args, VectorType::Float32Sparse,
                        "vector32_sparse requires exactly one argument");
    case VectorFunc::Vector64:
      return convert_to(args, VectorType::Float64Dense, "vector64 requires exactly one argument");
    case VectorFunc::Vector8:
      return convert_to(args, VectorType::Float8, "vector8 requires exactly one argument");
    case VectorFunc::Vector1Bit:
      return convert_to(args, VectorType::Float1Bit, "vector1bit requires exactly one argument");
    case VectorFunc::VectorExtract:
      return extract(args);
    case VectorFunc::VectorDistanceCos:
      return distance(args, "vector_distance_cos requires exactly two arguments",
                      [](const Vector& a, const Vector& b) { return vector_distance_cos(a, b); });
    case VectorFunc::VectorDistanceL2:
      return distance(args, "distance_l2 requires exactly two arguments",
                      [](const Vector& a, const Vector& b) { return vector_distance_l2(a, b); });
    case VectorFunc::VectorDistanceJaccard:
      return distance(
          args, "distance_jaccard requires exactly two arguments",
          [](const Vector& a, const Vector& b) { return vector_distance_jaccard(a, b); });
    case VectorFunc::VectorDistanceDot:
      return distance(args, "distance_dot requires exactly two arguments",
                      [](const Vector& a, const Vector& b) { return vector_distance_dot(a, b); });
    case VectorFunc::VectorConcat:
      return concat(args);
    case VectorFunc::VectorSlice:
      return slice(args);
  }
  return ombry::err(VarloError::internal("unknown vector function"));
}

std::shared_ptr<const vdbe::ScalarFunction> resolve_vector_function(std::string_view lower_name) {
  for (const Entry& e : kEntries) {
    if (e.name == lower_name) return std::make_shared<VectorFunction>(e);
  }
  return nullptr;
}

}  // namespace qorda_core::vector
