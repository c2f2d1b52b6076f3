// The array SQL functions. Arrays come in either form and every array
// result is the blob form; an argument that cannot be read as an array
// gives NULL, never an error.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/functions/internal.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/array/array.h"

namespace qorda_core::functions::detail {

namespace {

namespace arr = vdbe::array;

struct ByValue {
  bool operator()(const Value& a, const Value& b) const {
    return types::cmp(a.as_ref(), b.as_ref()) < 0;
  }
};

bool same(const ValueRef& a, const ValueRef& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.kind() != b.kind()) return false;
  return types::cmp(a, b) == 0;
}

VResult<void> arity(Args args, std::size_t n) {
  if (args.size() == n) return {};
  return ombry::err(VarloError::internal("expected " + std::to_string(n) + " argument(s), got " +
                                         std::to_string(args.size())));
}

VResult<Value> encode(const std::vector<Value>& elements) {
  return arr::values_to_record_blob(elements);
}

VResult<Value> array_append(Args args, const Ctx&) {
  TRY(arity(args, 2));
  std::vector<Value> a;
  if (!args[0].is_null()) {
    auto r = arr::read_array(args[0]);
    if (!r) return Value::null();
    a = std::move(*r);
  }
  a.push_back(args[1].to_owned());
  return encode(a);
}

VResult<Value> array_prepend(Args args, const Ctx&) {
  TRY(arity(args, 2));
  std::vector<Value> a;
  a.push_back(args[0].to_owned());
  if (!args[1].is_null()) {
    auto r = arr::read_array(args[1]);
    if (!r) return Value::null();
    for (auto& v : *r) a.push_back(std::move(v));
  }
  return encode(a);
}

VResult<Value> array_cat(Args args, const Ctx&) {
  TRY(arity(args, 2));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  auto a = arr::read_array(args[0]);
  auto b = arr::read_array(args[1]);
  if (!a || !b) return Value::null();
  for (auto& v : *b) a->push_back(std::move(v));
  return encode(*a);
}

VResult<Value> array_remove(Args args, const Ctx&) {
  TRY(arity(args, 2));
  if (args[0].is_null()) return Value::null();
  auto a = arr::read_array(args[0]);
  if (!a) return Value::null();
  std::vector<Value> out;
  for (auto& v : *a) {
    if (!same(v.as_ref(), args[1])) out.push_back(std::move(v));
  }
  return encode(out);
}

VResult<Value> array_contains(Args args, const Ctx&) {
  TRY(arity(args, 2));
  const ValueRef& a = args[0];
  if (a.is_blob()) {
    // An unreadable blob holds nothing.
    auto r = arr::array_values_from_blob(a.bytes());
    if (!r.ok()) return Value::integer(0);
    for (const auto& v : r.value()) {
      if (same(v.as_ref(), args[1])) return Value::integer(1);
    }
    return Value::integer(0);
  }
  if (!a.is_text()) return Value::null();
  auto r = arr::parse_text_array(a.text_view());
  if (!r) return Value::null();
  for (const auto& v : *r) {
    if (same(v.as_ref(), args[1])) return Value::integer(1);
  }
  return Value::integer(0);
}

VResult<Value> array_position(Args args, const Ctx&) {
  TRY(arity(args, 2));
  auto a = arr::read_array(args[0]);
  if (!a) return Value::null();
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (same((*a)[i].as_ref(), args[1])) return Value::integer(static_cast<std::int64_t>(i + 1));
  }
  return Value::null();
}

VResult<Value> array_slice(Args args, const Ctx&) {
  TRY(arity(args, 3));
  return arr::slice_array(args[0], args[1], args[2]);
}

VResult<Value> array_overlap_or_all(Args args, bool all) {
  TRY(arity(args, 2));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  auto a = arr::read_array(args[0]);
  auto b = arr::read_array(args[1]);
  if (!a || !b) return Value::null();
  std::set<Value, ByValue> have;
  for (auto& v : *a) have.insert(std::move(v));
  for (const auto& v : *b) {
    const bool hit = have.contains(v);
    if (all && !hit) return Value::integer(0);
    if (!all && hit) return Value::integer(1);
  }
  return Value::integer(all ? 1 : 0);
}

VResult<Value> array_overlap(Args args, const Ctx&) { return array_overlap_or_all(args, false); }
VResult<Value> array_contains_all(Args args, const Ctx&) {
  return array_overlap_or_all(args, true);
}

VResult<Value> array_length(Args args, const Ctx&) {
  std::int64_t dim = 1;
  if (args.size() >= 2) dim = args[1].as_integer().value_or(0);
  auto n = arr::compute_array_length_at_dim(args[0], dim);
  if (!n) return Value::null();
  return Value::integer(*n);
}

VResult<Value> string_to_array(Args args, const Ctx&) {
  if (args[0].is_null()) return Value::null();
  const std::string t = text_of(args[0]);
  std::optional<std::string> null_text;
  if (args.size() >= 3 && !args[2].is_null()) null_text = text_of(args[2]);
  std::vector<std::string> pieces;
  if (args[1].is_null()) {
    for (std::size_t i = 0; i < t.size();) {
      const std::size_t start = i;
      (void)next_char(t, i);
      pieces.push_back(t.substr(start, i - start));
    }
  } else {
    const std::string d = text_of(args[1]);
    if (d.empty()) {
      pieces.push_back(t);
    } else {
      std::size_t start = 0;
      for (;;) {
        const std::size_t at = t.find(d, start);
        if (at == std::string::npos) {
          pieces.push_back(t.substr(start));
          break;
        }
        pieces.push_back(t.substr(start, at - start));
        start = at + d.size();
      }
    }
  }
  std::vector<Value> out;
  for (auto& p : pieces) {
    out.push_back(null_text && p == *null_text ? Value::null() : Value::text(std::move(p)));
  }
  return encode(out);
}

VResult<Value> array_to_string(Args args, const Ctx&) {
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const bool from_blob = args[0].is_blob();
  auto a = arr::read_array(args[0]);
  if (!a) return Value::null();
  const std::string d = text_of(args[1]);
  std::optional<std::string> null_text;
  if (args.size() >= 3 && !args[2].is_null()) null_text = text_of(args[2]);
  std::string out;
  bool first = true;
  for (const auto& v : *a) {
    std::string piece;
    if (v.is_null()) {
      if (!null_text) continue;
      piece = *null_text;
    } else if (v.is_float()) {
      piece = from_blob ? numeric::format_float_shortest(*v.as_float())
                        : numeric::format_float(*v.as_float());
    } else {
      piece = text_of(v.as_ref());
    }
    if (!first) out += d;
    first = false;
    out += piece;
  }
  return Value::text(std::move(out));
}

// array_element and array_set_element compile to their own instructions;
// these bodies give the same answers for a call reached any other way, and
// their entries fix the argument counts.
VResult<Value> array_element(Args args, const Ctx&) {
  TRY(arity(args, 2));
  const auto n = args[1].as_integer();
  if (!args[0].is_blob() || !n || *n < 1) return Value::null();
  auto elements = arr::array_values_from_blob(args[0].bytes());
  if (!elements.ok() || static_cast<std::uint64_t>(*n) > elements.value().size()) {
    return Value::null();
  }
  return std::move(elements.value()[static_cast<std::size_t>(*n - 1)]);
}

VResult<Value> array_set_element(Args args, const Ctx&) {
  TRY(arity(args, 3));
  if (args[0].is_null()) return Value::null();
  const auto n = args[1].as_integer();
  if (!n || *n < 1 || !args[0].is_blob()) return args[0].to_owned();
  std::vector<Value> elements = TRY(arr::array_values_from_blob(args[0].bytes()));
  if (static_cast<std::uint64_t>(*n) > elements.size()) return args[0].to_owned();
  elements[static_cast<std::size_t>(*n - 1)] = args[2].to_owned();
  return encode(elements);
}

constexpr ScalarDef kArrayScalars[] = {
    {"array_length", 1, kVariadic, true, array_length},
    {"array_upper", 1, kVariadic, true, array_length},
    {"array_append", 0, kVariadic, true, array_append},
    {"array_prepend", 0, kVariadic, true, array_prepend},
    {"array_cat", 0, kVariadic, true, array_cat},
    {"array_remove", 0, kVariadic, true, array_remove},
    {"array_contains", 0, kVariadic, true, array_contains},
    {"array_position", 0, kVariadic, true, array_position},
    {"array_slice", 0, kVariadic, true, array_slice},
    {"string_to_array", 2, kVariadic, true, string_to_array},
    {"array_to_string", 2, kVariadic, true, array_to_string},
    {"array_overlap", 0, kVariadic, true, array_overlap},
    {"array_overlaps", 0, kVariadic, true, array_overlap},
    {"array_contains_all", 0, kVariadic, true, array_contains_all},
    {"array_element", 2, 2, true, array_element},
    {"array_set_element", 3, 3, true, array_set_element},
};

}  // namespace

std::span<const ScalarDef> array_scalars() { return kArrayScalars; }

}  // namespace qorda_core::functions::detail
