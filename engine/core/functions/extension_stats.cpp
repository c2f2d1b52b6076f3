// The statistical aggregates of the built-in extension set: median,
// percentile (fraction 0 to 100), percentile_cont and percentile_disc
// (fraction 0 to 1, called without WITHIN GROUP) and stddev (the sample
// standard deviation). Inputs are taken as floats; what does not read as a
// number is skipped.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "engine/core/functions/internal.h"

namespace qorda_core::functions::detail {

namespace {

// Text as a float: an optional sign, then digits with an optional fraction
// and exponent, or inf, infinity or nan in any case; nothing around it.
std::optional<double> text_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ombry::ascii::iequals(body, "inf") || ombry::ascii::iequals(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (ombry::ascii::iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<double> number_of(const ValueRef& v) {
  if (v.is_numeric()) return v.as_numeric().to_f64();
  if (v.is_text()) return text_number(v.text_view());
  return std::nullopt;
}

// IEEE total order as an unsigned key: negative NaN first, positive NaN last.
std::uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The keys are integers, so the order cannot break whatever the floats are.
void sort_total(std::vector<double>& v) {
  std::vector<std::uint64_t> keys(v.size());
  std::transform(v.begin(), v.end(), keys.begin(), total_order_key);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t k = keys[i];
    v[i] = std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
  }
}

class MedianCtx final : public vdbe::AggContext {
 public:
  VResult<void> step(Args args) override {
    if (args.empty()) return {};
    if (auto x = number_of(args[0])) values_.push_back(*x);
    return {};
  }
  VResult<Value> value() const override {
    if (values_.empty()) return Value::null();
    if (values_.size() == 1) return Value::from_f64(values_[0]);
    std::vector<double> v = values_;
    sort_total(v);
    const std::size_t n = v.size();
    if (n % 2 == 1) return Value::from_f64(v[n / 2]);
    return Value::from_f64((v[n / 2 - 1] + v[n / 2]) * 0.5);
  }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<MedianCtx>(*this);
  }
  std::string debug() const override { return "median"; }

 private:
  std::vector<double> values_;
};

enum class PercentileKind { Hundredths, Cont, Disc };

// The percentile family: the fraction of the first accepted row holds for
// the group; only the first failure is kept and reported at the end.
class PercentileCtx final : public vdbe::AggContext {
 public:
  explicit PercentileCtx(PercentileKind kind) : kind_(kind) {}
  VResult<void> step(Args args) override {
    if (args.empty()) return {};
    const auto x = number_of(args[0]);
    if (args.size() == 1) return {};
    const auto p = number_of(args[1]);
    if (!x || !p) return {};
    const double top = kind_ == PercentileKind::Hundredths ? 100.0 : 1.0;
    if (!(*p >= 0.0 && *p <= top)) {
      record(kind_ == PercentileKind::Cont
                 ? "Percentile value must be between 0.0 and 1.0 inclusive"
                 : "Invalid percentile value");
      return {};
    }
    if (!fraction_) {
      fraction_ = *p;
    } else if (std::fabs(*fraction_ - *p) >= 0.001) {
      record("Inconsistent percentile values across rows");
      return {};
    }
    values_.push_back(*x);
    return {};
  }
  VResult<Value> value() const override {
    if (values_.empty()) return Value::null();
    if (error_) return ombry::err(VarloError::extension(*error_));
    if (kind_ != PercentileKind::Disc && values_.size() == 1) return Value::from_f64(values_[0]);
    std::vector<double> v = values_;
    sort_total(v);
    const double span = static_cast<double>(v.size() - 1);
    if (kind_ == PercentileKind::Disc) return Value::from_f64(v[index_of(*fraction_ * span)]);
    double rank = *fraction_ * span;
    if (kind_ == PercentileKind::Hundredths) rank /= 100.0;
    const std::size_t lo = index_of(std::floor(rank));
    const std::size_t hi = index_of(std::ceil(rank));
    if (lo == hi) return Value::from_f64(v[lo]);
    const double f = rank - static_cast<double>(lo);
    return Value::from_f64((1.0 - f) * v[lo] + f * v[hi]);
  }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<PercentileCtx>(*this);
  }
  std::string debug() const override { return "percentile"; }

 private:
  void record(const char* text) {
    if (!error_) error_ = text;
  }
  // A rank within 0 .. n-1 as an index (negative becomes 0).
  std::size_t index_of(double r) const {
    if (!(r > 0.0)) return 0;
    return std::min(static_cast<std::size_t>(r), values_.size() - 1);
  }

  PercentileKind kind_;
  std::optional<double> fraction_;
  std::vector<double> values_;
  std::optional<std::string> error_;
};

// Welford's running mean and squared deviations.
class StddevCtx final : public vdbe::AggContext {
 public:
  VResult<void> step(Args args) override {
    if (args.empty()) return {};
    const auto x = number_of(args[0]);
    if (!x) return {};
    ++count_;
    const double d = *x - mean_;
    mean_ += d / static_cast<double>(count_);
    m2_ += (*x - mean_) * d;
    return {};
  }
  VResult<Value> value() const override {
    if (count_ < 2) return Value::null();
    return Value::from_f64(std::sqrt(m2_ / static_cast<double>(count_ - 1)));
  }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<StddevCtx>(*this);
  }
  std::string debug() const override { return "stddev"; }

 private:
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

class ExtensionAggregate final : public vdbe::AggregateFunction {
 public:
  using Make = std::unique_ptr<vdbe::AggContext> (*)();
  ExtensionAggregate(std::string_view name, Make make) : name_(name), make_(make) {}
  std::string_view name() const override { return name_; }
  std::unique_ptr<vdbe::AggContext> new_context() const override { return make_(); }

 private:
  std::string_view name_;
  Make make_;
};

template <typename T, auto... A>
std::unique_ptr<vdbe::AggContext> make_ctx() {
  return std::make_unique<T>(A...);
}

struct ExtensionAggregateDef {
  std::string_view name;
  std::size_t args;
  ExtensionAggregate::Make make;
};

// In the order the set registers them.
constexpr ExtensionAggregateDef kExtensionAggregates[] = {
    {"median", 1, make_ctx<MedianCtx>},
    {"percentile", 2, make_ctx<PercentileCtx, PercentileKind::Hundredths>},
    {"percentile_cont", 2, make_ctx<PercentileCtx, PercentileKind::Cont>},
    {"percentile_disc", 2, make_ctx<PercentileCtx, PercentileKind::Disc>},
    {"stddev", 1, make_ctx<StddevCtx>},
};

}  // namespace

std::shared_ptr<const vdbe::AggregateFunction> extension_aggregate(std::string_view lower_name,
                                                                   std::size_t arg_count) {
  for (const auto& d : kExtensionAggregates) {
    if (d.name == lower_name && d.args == arg_count) {
      return std::make_shared<ExtensionAggregate>(d.name, d.make);
    }
  }
  return nullptr;
}

}  // namespace qorda_core::functions::detail
