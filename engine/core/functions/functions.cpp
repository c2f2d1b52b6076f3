#include "engine/core/functions/functions.h"

#include <cmath>
#include <functional>
#include <string>

#include "engine/core/numeric/numeric.h"
#include "engine/core/numeric/text_to_numeric.h"
#include "engine/core/types/compare.h"

namespace qorda_core::functions {

namespace {

using types::Value;
using types::ValueRef;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scalars.

using ScalarFn =
    std::function<VResult<Value>(std::span<const ValueRef>, const vdbe::FunctionCallContext&)>;

class BuiltinScalar final : public vdbe::ScalarFunction {
 public:
  BuiltinScalar(std::string name, bool deterministic, ScalarFn fn)
      : name_(std::move(name)), deterministic_(deterministic), fn_(std::move(fn)) {}
  std::string_view name() const override { return name_; }
  bool is_deterministic() const override { return deterministic_; }
  VResult<Value> call(std::span<const ValueRef> args,
                      const vdbe::FunctionCallContext& ctx) const override {
    return fn_(args, ctx);
  }

 private:
  std::string name_;
  bool deterministic_;
  ScalarFn fn_;
};

VResult<Value> fn_abs(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  if (a[0].is_null()) return Value::null();
  auto n = numeric::Numeric::from_value(a[0]);
  if (!n) return Value::from_f64(0.0);
  if (n->is_integer()) {
    if (n->as_integer() == INT64_MIN) return ombry::err(VarloError::integer_overflow());
    return Value::integer(n->as_integer() < 0 ? -n->as_integer() : n->as_integer());
  }
  return Value::from_f64(std::fabs(n->as_float()));
}

VResult<Value> fn_coalesce(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  for (const auto& v : a) {
    if (!v.is_null()) return v.to_owned();
  }
  return Value::null();
}

VResult<Value> fn_nullif(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  if (types::cmp(a[0], a[1]) == 0) return Value::null();
  return a[0].to_owned();
}

VResult<Value> fn_typeof(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::constant_text("null");
  if (v.is_integer()) return Value::constant_text("integer");
  if (v.is_float()) return Value::constant_text("real");
  if (v.is_text()) return Value::constant_text("text");
  return Value::constant_text("blob");
}

VResult<Value> fn_length(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_blob()) return Value::integer(static_cast<std::int64_t>(v.bytes().size()));
  std::string text = v.is_text() ? std::string(v.text_view()) : v.to_owned().display();
  std::int64_t chars = 0;
  for (unsigned char c : text) {
    if (c == 0) break;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return Value::integer(chars);
}

VResult<Value> case_map(std::span<const ValueRef> a, bool upper) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  std::string text = v.is_text() ? std::string(v.text_view()) : v.to_owned().display();
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::text(std::move(text));
}

// Scalar min()/max() of two or more arguments: NULL when any is NULL.
VResult<Value> min_max(std::span<const ValueRef> a, const vdbe::FunctionCallContext& ctx,
                       bool want_max) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) return Value::null();
    if (i == 0) continue;
    auto o = types::compare_immutable_single(a[i], a[best], ctx.collation);
    if (want_max ? o > 0 : o < 0) best = i;
  }
  return a[best].to_owned();
}

struct ScalarEntry {
  std::string_view name;
  int min_args;
  int max_args;  // -1: any number
  bool deterministic;
  VResult<Value> (*fn)(std::span<const ValueRef>, const vdbe::FunctionCallContext&);
};

VResult<Value> fn_upper(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  return case_map(a, true);
}
VResult<Value> fn_lower(std::span<const ValueRef> a, const vdbe::FunctionCallContext&) {
  return case_map(a, false);
}
VResult<Value> fn_max(std::span<const ValueRef> a, const vdbe::FunctionCallContext& c) {
  return min_max(a, c, true);
}
VResult<Value> fn_min(std::span<const ValueRef> a, const vdbe::FunctionCallContext& c) {
  return min_max(a, c, false);
}

constexpr ScalarEntry kScalars[] = {
    {"abs", 1, 1, true, fn_abs},         {"coalesce", 2, -1, true, fn_coalesce},
    {"ifnull", 2, 2, true, fn_coalesce}, {"nullif", 2, 2, true, fn_nullif},
    {"typeof", 1, 1, true, fn_typeof},   {"length", 1, 1, true, fn_length},
    {"upper", 1, 1, true, fn_upper},     {"lower", 1, 1, true, fn_lower},
    {"max", 2, -1, true, fn_max},        {"min", 2, -1, true, fn_min},
};

// ---------------------------------------------------------------------------
// Aggregates.

// count(*) and count(x).
class CountCtx final : public vdbe::AggContext {
 public:
  explicit CountCtx(bool star) : star_(star) {}
  VResult<void> step(std::span<const ValueRef> args) override {
    if (star_ || (!args.empty() && !args[0].is_null())) ++n_;
    return {};
  }
  VResult<Value> value() const override { return Value::integer(n_); }
  VResult<Value> finalize() override { return Value::integer(n_); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<CountCtx>(*this);
  }
  std::string debug() const override { return "count(" + std::to_string(n_) + ")"; }

 private:
  bool star_;
  std::int64_t n_ = 0;
};

// sum, total and avg: an exact integer sum while every input is an integer,
// then a compensated float sum (Kahan-Babuska-Neumaier).
class SumCtx final : public vdbe::AggContext {
 public:
  enum class Kind { Sum, Total, Avg };
  explicit SumCtx(Kind k) : kind_(k) {}

  VResult<void> step(std::span<const ValueRef> args) override {
    if (args.empty() || args[0].is_null()) return {};
    const ValueRef& v = args[0];
    ++count_;
    std::optional<numeric::Numeric> n;
    if (v.is_numeric()) {
      n = v.as_numeric();
    } else {
      // A text that reads wholly as an integer adds exactly; anything else
      // (a number prefix, a blob, no number at all) makes the sum a float.
      auto whole = v.is_text() ? numeric::checked_cast_text_to_numeric(
                                     v.text_view(), numeric::TextToNumericMode::Whole)
                               : std::nullopt;
      if (whole) {
        n = whole;
      } else {
        approx_ = true;
        to_float();
        auto prefix = numeric::checked_cast_text_to_numeric(
            std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size()),
            numeric::TextToNumericMode::Prefix);
        if (!prefix) return {};
        if (prefix->is_integer()) {
          add_int_float(prefix->as_integer());
        } else {
          kbn(prefix->as_float());
        }
        return {};
      }
    }
    if (!n) return {};
    if (n->is_integer()) {
      const std::int64_t i = n->as_integer();
      if (kind_ == Kind::Sum && !is_float_) {
        std::int64_t r;
        if (__builtin_add_overflow(isum_, i, &r)) return ombry::err(VarloError::integer_overflow());
        isum_ = r;
        return {};
      }
      to_float();
      add_int_float(i);
      return {};
    }
    approx_ = true;
    to_float();
    kbn(n->as_float());
    return {};
  }

  VResult<Value> value() const override { return result(); }
  VResult<Value> finalize() override { return result(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<SumCtx>(*this);
  }
  std::string debug() const override { return "sum"; }

 private:
  void to_float() {
    if (!is_float_) {
      fsum_ = static_cast<double>(isum_);
      is_float_ = true;
    }
  }
  void kbn(double x) {
    if (null_) return;
    const double a = fsum_;
    const double b = a + x;
    if (std::isnan(b)) {
      null_ = true;
      return;
    }
    if (std::isfinite(b)) comp_ += std::fabs(x) < std::fabs(a) ? (a - b) + x : (x - b) + a;
    fsum_ = b;
  }
  void add_int_float(std::int64_t i) {
    constexpr std::int64_t kSplit = 4503599627370496;  // 2^52
    if (i >= kSplit || i <= -kSplit) {
      kbn(static_cast<double>((i / 16384) * 16384));
      i = i % 16384;
    }
    kbn(static_cast<double>(i));
  }
  Value result() const {
    const double f = null_ ? std::nan("") : fsum_ + comp_;
    switch (kind_) {
      case Kind::Sum:
        if (count_ == 0) return Value::null();
        if (!is_float_) return Value::integer(isum_);
        return null_ ? Value::null() : Value::from_f64(f);
      case Kind::Total:
        if (!is_float_) return Value::from_f64(static_cast<double>(isum_));
        return null_ ? Value::null() : Value::from_f64(f);
      case Kind::Avg:
        if (count_ == 0 || null_) return Value::null();
        return Value::from_f64((is_float_ ? f : static_cast<double>(isum_)) /
                               static_cast<double>(count_));
    }
    return Value::null();
  }

  Kind kind_;
  std::int64_t count_ = 0;
  std::int64_t isum_ = 0;
  double fsum_ = 0.0;
  double comp_ = 0.0;
  bool is_float_ = false;
  bool approx_ = false;
  bool null_ = false;
};

// min(x) and max(x): NULLs are skipped; the first of equal values stays.
class MinMaxCtx final : public vdbe::AggContext {
 public:
  explicit MinMaxCtx(bool want_max) : want_max_(want_max) {}
  VResult<void> step(std::span<const ValueRef> args) override {
    if (args.empty() || args[0].is_null()) return {};
    if (!best_) {
      best_ = args[0].to_owned();
      return {};
    }
    auto o = types::cmp(args[0], best_->as_ref());
    if (want_max_ ? o > 0 : o < 0) best_ = args[0].to_owned();
    return {};
  }
  VResult<Value> value() const override { return best_ ? *best_ : Value::null(); }
  VResult<Value> finalize() override { return best_ ? *best_ : Value::null(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<MinMaxCtx>(*this);
  }
  std::string debug() const override { return want_max_ ? "max" : "min"; }

 private:
  bool want_max_;
  std::optional<Value> best_;
};

class BuiltinAggregate final : public vdbe::AggregateFunction {
 public:
  using Make = std::unique_ptr<vdbe::AggContext> (*)();
  BuiltinAggregate(std::string_view name, Make make) : name_(name), make_(make) {}
  std::string_view name() const override { return name_; }
  std::unique_ptr<vdbe::AggContext> new_context() const override { return make_(); }

 private:
  std::string_view name_;
  Make make_;
};

struct AggregateEntry {
  std::string_view name;
  int args;
  BuiltinAggregate::Make make;
};

const AggregateEntry kAggregates[] = {
    {"count", 0, [] { return std::unique_ptr<vdbe::AggContext>(new CountCtx(true)); }},
    {"count", 1, [] { return std::unique_ptr<vdbe::AggContext>(new CountCtx(false)); }},
    {"sum", 1, [] { return std::unique_ptr<vdbe::AggContext>(new SumCtx(SumCtx::Kind::Sum)); }},
    {"total", 1, [] { return std::unique_ptr<vdbe::AggContext>(new SumCtx(SumCtx::Kind::Total)); }},
    {"avg", 1, [] { return std::unique_ptr<vdbe::AggContext>(new SumCtx(SumCtx::Kind::Avg)); }},
    {"min", 1, [] { return std::unique_ptr<vdbe::AggContext>(new MinMaxCtx(false)); }},
    {"max", 1, [] { return std::unique_ptr<vdbe::AggContext>(new MinMaxCtx(true)); }},
};

}  // namespace

std::shared_ptr<const vdbe::ScalarFunction> resolve_scalar(std::string_view name,
                                                           std::size_t arg_count) {
  const std::string n = ascii_lower(name);
  for (const auto& e : kScalars) {
    if (e.name != n) continue;
    const int argc = static_cast<int>(arg_count);
    if (argc < e.min_args || (e.max_args >= 0 && argc > e.max_args)) continue;
    return std::make_shared<BuiltinScalar>(std::string(e.name), e.deterministic, e.fn);
  }
  return nullptr;
}

std::shared_ptr<const vdbe::AggregateFunction> resolve_aggregate(std::string_view name,
                                                                 std::size_t arg_count) {
  const std::string n = ascii_lower(name);
  for (const auto& e : kAggregates) {
    if (e.name == n && static_cast<std::size_t>(e.args) == arg_count) {
      return std::make_shared<BuiltinAggregate>(e.name, e.make);
    }
  }
  return nullptr;
}

bool is_aggregate_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  for (const auto& e : kAggregates) {
    if (e.name == n) return true;
  }
  return false;
}

}  // namespace qorda_core::functions
