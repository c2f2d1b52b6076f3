// ANALYZE's accumulator and the three functions its program calls:
// stat_init(n), stat_push(acc, start) and stat_get(acc).
#include "engine/core/functions/stat_accum.h"

#include "engine/core/functions/internal.h"

namespace qorda_core::functions {

namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

StatAccum StatAccum::make(std::uint64_t key_columns) {
  StatAccum a;
  a.distinct.assign(key_columns, 0);
  return a;
}

void StatAccum::push(std::uint64_t start) {
  ++rows;
  for (std::uint64_t i = start; i < distinct.size(); ++i) ++distinct[i];
}

std::vector<std::uint8_t> StatAccum::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(16 + 8 * distinct.size());
  put_u64(out, distinct.size());
  put_u64(out, rows);
  for (std::uint64_t d : distinct) put_u64(out, d);
  return out;
}

std::optional<StatAccum> StatAccum::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const std::uint64_t n = get_u64(bytes, 0);
  // The count is outside input: compare without overflowing.
  if (n > (bytes.size() - 16) / 8) return std::nullopt;
  StatAccum a;
  a.rows = get_u64(bytes, 8);
  a.distinct.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) a.distinct.push_back(get_u64(bytes, 16 + 8 * i));
  return a;
}

std::string StatAccum::get_stat1() const {
  if (rows == 0) return {};
  std::string out = std::to_string(rows);
  for (std::uint64_t d : distinct) {
    const std::uint64_t avg = d == 0 ? rows : rows / d + (rows % d != 0 ? 1 : 0);
    out += ' ';
    out += std::to_string(avg);
  }
  return out;
}

namespace detail {

namespace {

// A count argument that is no integer counts as 0; a negative one too.
std::uint64_t whole_or_zero(const ValueRef& v) {
  auto i = v.as_integer();
  return i && *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
}

VResult<Value> fn_stat_init(Args a, const Ctx&) {
  // The program passes an index's key column count; anything larger than
  // an index can have is no count.
  std::uint64_t n = whole_or_zero(a[0]);
  if (n > 32767) n = 0;
  return Value::blob(StatAccum::make(n).to_bytes());
}

VResult<Value> fn_stat_push(Args a, const Ctx&) {
  if (!a[0].is_blob()) return Value::null();
  auto acc = StatAccum::from_bytes(a[0].bytes());
  if (!acc) return Value::null();
  acc->push(whole_or_zero(a[1]));
  return Value::blob(acc->to_bytes());
}

VResult<Value> fn_stat_get(Args a, const Ctx&) {
  if (!a[0].is_blob()) return Value::null();
  auto acc = StatAccum::from_bytes(a[0].bytes());
  if (!acc) return Value::null();
  std::string text = acc->get_stat1();
  if (text.empty()) return Value::null();
  return Value::text(std::move(text));
}

constexpr ScalarDef kStat[] = {
    {"stat_init", 1, 1, false, fn_stat_init},
    {"stat_push", 2, 2, false, fn_stat_push},
    {"stat_get", 1, 1, false, fn_stat_get},
};

}  // namespace

std::span<const ScalarDef> stat_scalars() { return kStat; }

}  // namespace detail

}  // namespace qorda_core::functions
