// The built-in aggregates: count, sum, total, avg (exact integer sums, then
// compensated float sums), min, max, group_concat and string_agg, and the
// ordered-set aggregates mode, percentile_cont and percentile_disc that the
// planner makes from WITHIN GROUP calls.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/ascii.h"
#include "engine/core/functions/functions.h"
#include "engine/core/functions/internal.h"
#include "engine/core/functions/ordered_set.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/json/functions.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/numeric/text_to_numeric.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/affinity/affinity.h"

namespace qorda_core::functions {

namespace {

using types::Value;
using types::ValueRef;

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
      // (a point or exponent as in '1.0' or '9e3', a number prefix, a blob,
      // no number at all) makes the sum a float.
      std::optional<numeric::Numeric> whole;
      if (v.is_text()) {
        vdbe::ParsedNumber p = vdbe::try_for_float(v.text_view());
        if (p.form == vdbe::FloatTextForm::WholeInteger && p.number && p.number->is_integer()) {
          whole = p.number;
        }
      }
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
        if (!__builtin_add_overflow(isum_, i, &r)) {
          isum_ = r;
          return {};
        }
        // An integer input overflowing is an error; a text that reads as
        // an integer moves the sum over to floats instead.
        if (v.is_numeric()) return ombry::err(VarloError::integer_overflow());
        approx_ = true;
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
// Texts compare under the argument's collation, as an ORDER BY would.
class MinMaxCtx final : public vdbe::AggContext {
 public:
  explicit MinMaxCtx(bool want_max) : want_max_(want_max) {}
  void set_collation(types::CollationSeq c) override { collation_ = c; }
  void set_text_order(TextOrder order) override { text_order_ = std::move(order); }
  VResult<void> step(std::span<const ValueRef> args) override {
    if (args.empty() || args[0].is_null()) return {};
    if (!best_) {
      best_ = args[0].to_owned();
      return {};
    }
    const ValueRef cur = best_->as_ref();
    auto o = text_order_ && args[0].is_text() && cur.is_text()
                 ? text_order_(args[0].text_view(), cur.text_view())
                 : types::compare_immutable_single(args[0], cur, collation_);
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
  types::CollationSeq collation_ = types::CollationSeq::binary();
  TextOrder text_order_;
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

// group_concat(x [, separator]) and string_agg(x, separator): NULL inputs
// are skipped; the separator of each later row goes before its value (","
// without one, nothing for a NULL one).
class GroupConcatCtx final : public vdbe::AggContext {
 public:
  VResult<void> step(std::span<const ValueRef> args) override {
    if (args.empty() || args[0].is_null()) return {};
    if (text_) {
      if (args.size() < 2) {
        text_->push_back(',');
      } else if (!args[1].is_null()) {
        text_->append(detail::text_of(args[1]));
      }
    } else {
      text_.emplace();
    }
    text_->append(detail::text_of(args[0]));
    if (static_cast<std::int64_t>(text_->size()) > detail::kMaxValueLength) {
      return ombry::err(VarloError::too_big());
    }
    return {};
  }
  VResult<Value> value() const override { return text_ ? Value::text(*text_) : Value::null(); }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<GroupConcatCtx>(*this);
  }
  std::string debug() const override { return "group_concat"; }

 private:
  std::optional<std::string> text_;
};

// mode, percentile_cont and percentile_disc: the step collects the non-NULL
// values (argument 0) and the fraction (argument 1, percentiles only; the
// last row's wins).
class OrderedSetCtx final : public vdbe::AggContext {
 public:
  OrderedSetCtx(OrderedSet kind, types::CollationSeq collation)
      : kind_(kind), collation_(collation) {}
  VResult<void> step(std::span<const ValueRef> args) override {
    if (kind_ != OrderedSet::Mode && args.size() >= 2) {
      fraction_ = TRY(checked_fraction(kind_, args[1]));
    }
    if (!args.empty() && !args[0].is_null()) values_.push_back(args[0].to_owned());
    return {};
  }
  VResult<Value> value() const override {
    if (values_.empty()) return Value::null();
    switch (kind_) {
      case OrderedSet::Mode:
        return ordered_set_mode(values_, collation_);
      case OrderedSet::PercentileCont:
        if (!fraction_) return Value::null();
        return ordered_set_percentile_cont(values_, *fraction_);
      case OrderedSet::PercentileDisc:
        if (!fraction_) return Value::null();
        return ordered_set_percentile_disc(values_, collation_, *fraction_);
    }
    return Value::null();
  }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<OrderedSetCtx>(*this);
  }
  std::string debug() const override { return "ordered set"; }

 private:
  OrderedSet kind_;
  types::CollationSeq collation_;
  std::vector<Value> values_;
  std::optional<double> fraction_;
};

class OrderedSetAggregate final : public vdbe::AggregateFunction {
 public:
  OrderedSetAggregate(OrderedSet kind, types::CollationSeq collation)
      : kind_(kind), collation_(collation) {}
  std::string_view name() const override { return ordered_set_name(kind_); }
  std::unique_ptr<vdbe::AggContext> new_context() const override {
    return std::make_unique<OrderedSetCtx>(kind_, collation_);
  }

 private:
  OrderedSet kind_;
  types::CollationSeq collation_;
};

template <typename T, auto... A>
std::unique_ptr<vdbe::AggContext> make() {
  return std::make_unique<T>(A...);
}

const AggregateEntry kAggregates[] = {
    {"count", 0, make<CountCtx, true>},          {"count", 1, make<CountCtx, false>},
    {"sum", 1, make<SumCtx, SumCtx::Kind::Sum>}, {"total", 1, make<SumCtx, SumCtx::Kind::Total>},
    {"avg", 1, make<SumCtx, SumCtx::Kind::Avg>}, {"min", 1, make<MinMaxCtx, false>},
    {"max", 1, make<MinMaxCtx, true>},           {"group_concat", 1, make<GroupConcatCtx>},
    {"group_concat", 2, make<GroupConcatCtx>},   {"string_agg", 2, make<GroupConcatCtx>},
};

}  // namespace

std::shared_ptr<const vdbe::AggregateFunction> resolve_aggregate(std::string_view name,
                                                                 std::size_t arg_count) {
  const std::string n = ombry::ascii::lower(name);
  for (const auto& e : kAggregates) {
    if (e.name == n && static_cast<std::size_t>(e.args) == arg_count) {
      return std::make_shared<BuiltinAggregate>(e.name, e.make);
    }
  }
  if (auto j = json::resolve_json_aggregate(n, arg_count)) return j;
  auto ext = current_symbols().resolve_function(name, arg_count);
  if (ext && ext->kind == ExternalFunc::Kind::Aggregate) return ext->aggregate;
  return nullptr;
}

// An aggregate's result depends on the rows it is given, so none is listed
// as deterministic.
void detail::list_aggregates(std::vector<FunctionListEntry>& out) {
  for (const auto& e : kAggregates) out.push_back({std::string(e.name), "a", e.args, false});
}

bool is_aggregate_name(std::string_view name) {
  const std::string n = ombry::ascii::lower(name);
  for (const auto& e : kAggregates) {
    if (e.name == n) return true;
  }
  if (json::resolve_json_aggregate(n, 1) || json::resolve_json_aggregate(n, 2)) return true;
  // Only the built-in set's aggregates report a wrong count; any other
  // aggregate of another arity counts as absent.
  auto ext = current_symbols().find_function(name);
  return ext && ext->kind == ExternalFunc::Kind::Aggregate && ext->count_checked;
}

bool aggregate_takes(std::string_view name, std::size_t arg_count) {
  return resolve_aggregate(name, arg_count) != nullptr;
}

std::shared_ptr<const vdbe::AggregateFunction> resolve_ordered_set(OrderedSet kind,
                                                                   types::CollationSeq collation) {
  return std::make_shared<OrderedSetAggregate>(kind, collation);
}

}  // namespace qorda_core::functions
