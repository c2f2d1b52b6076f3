#include "engine/core/incremental/aggregate_operator.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental {

namespace {

using types::Value;
using K = AggregateFunction::Kind;

VarloError bad(std::string text) { return VarloError::internal(std::move(text)); }

// The stored type code of each kind; not the declaration order.
std::int64_t type_code(K k) {
  switch (k) {
    case K::Count:
      return 0;
    case K::Sum:
      return 1;
    case K::Avg:
      return 2;
    case K::Min:
      return 3;
    case K::Max:
      return 4;
    case K::CountDistinct:
      return 5;
    case K::SumDistinct:
      return 6;
    case K::AvgDistinct:
      return 7;
  }
  return 0;
}

// The kind's name in the reader's messages.
const char* kind_label(K k) {
  switch (k) {
    case K::Count:
      return "COUNT";
    case K::Sum:
      return "SUM";
    case K::Avg:
      return "AVG";
    case K::Min:
      return "MIN";
    case K::Max:
      return "MAX";
    case K::CountDistinct:
      return "COUNT(DISTINCT)";
    case K::SumDistinct:
      return "SUM(DISTINCT)";
    case K::AvgDistinct:
      return "AVG(DISTINCT)";
  }
  return "";
}

// A float as a value: NULL for NaN.
Value float_value(double f) { return std::isnan(f) ? Value::null() : Value::from_f64(f); }

template <class M, class T>
T value_or(const M& map, std::size_t column, T fallback) {
  auto it = map.find(column);
  return it == map.end() ? fallback : it->second;
}

// Reads values[pos] as what `want` names; the messages are the reader's.
class Reader {
 public:
  explicit Reader(std::span<const Value> values) : values_(values) {}
  std::size_t pos = 0;

  VResult<std::int64_t> integer(const std::string& what) {
    if (pos >= values_.size()) return ombry::err(bad("Missing " + what));
    const Value& v = values_[pos];
    if (!v.is_integer())
      return ombry::err(bad("Expected Integer for " + what + ", got " + v.debug()));
    ++pos;
    return *v.as_integer();
  }
  VResult<double> real(const std::string& what) {
    if (pos >= values_.size()) return ombry::err(bad("Missing " + what));
    const Value& v = values_[pos];
    if (!v.is_float()) return ombry::err(bad("Expected Float for " + what + ", got " + v.debug()));
    ++pos;
    return *v.as_float();
  }
  VResult<Value> any(const std::string& missing) {
    if (pos >= values_.size()) return ombry::err(bad(missing));
    return values_[pos++];
  }

 private:
  std::span<const Value> values_;
};

}  // namespace

std::vector<Value> AggregateFunction::to_values() const {
  if (kind == K::Count) return {Value::integer(0)};
  return {Value::integer(type_code(kind)), Value::integer(static_cast<std::int64_t>(column))};
}

VResult<AggregateFunction> AggregateFunction::from_values(std::span<const Value> values,
                                                          std::size_t& pos) {
  if (pos >= values.size()) return ombry::err(bad("Missing aggregate type code"));
  const Value& code = values[pos];
  static constexpr K kByCode[8] = {K::Count, K::Sum,           K::Avg,         K::Min,
                                   K::Max,   K::CountDistinct, K::SumDistinct, K::AvgDistinct};
  if (!code.is_integer() || *code.as_integer() < 0 || *code.as_integer() > 7) {
    return ombry::err(bad("Unknown aggregate type code: " + code.debug()));
  }
  const K kind = kByCode[*code.as_integer()];
  ++pos;
  if (kind == K::Count) return AggregateFunction::count();
  const std::string what = std::string(kind_label(kind)) + " column index";
  if (pos >= values.size()) return ombry::err(bad("Missing " + what));
  const Value& col = values[pos];
  if (!col.is_integer()) {
    return ombry::err(bad("Expected Integer for " + what + ", got " + col.debug()));
  }
  ++pos;
  return AggregateFunction::of(kind, static_cast<std::size_t>(*col.as_integer()));
}

std::vector<Value> AggregateState::to_value_vector(
    std::span<const AggregateFunction> aggregates) const {
  std::vector<Value> out;
  out.push_back(Value::integer(count));
  out.push_back(Value::integer(static_cast<std::int64_t>(aggregates.size())));
  for (const AggregateFunction& a : aggregates) {
    for (Value& v : a.to_values()) out.push_back(std::move(v));
    const std::size_t c = a.column;
    auto distinct_count = [&] {
      return Value::integer(
          static_cast<std::int64_t>(value_or(distinct_counts, c, std::uint64_t{0})));
    };
    switch (a.kind) {
      case K::Count:
        break;
      case K::CountDistinct:
        out.push_back(distinct_count());
        break;
      case K::Sum:
        out.push_back(float_value(value_or(sums, c, 0.0)));
        break;
      case K::SumDistinct:
      case K::AvgDistinct:
        out.push_back(distinct_count());
        out.push_back(float_value(value_or(distinct_sums, c, 0.0)));
        break;
      case K::Avg: {
        const auto avg = value_or(avgs, c, std::pair<double, std::int64_t>{0.0, 0});
        out.push_back(float_value(avg.first));
        out.push_back(Value::integer(avg.second));
        break;
      }
      case K::Min:
      case K::Max: {
        const auto& m = a.kind == K::Min ? mins : maxs;
        auto it = m.find(c);
        if (it == m.end()) {
          out.push_back(Value::integer(0));
        } else {
          out.push_back(Value::integer(1));
          out.push_back(it->second);
        }
        break;
      }
    }
  }
  if (!totals.empty() || !distinct_totals.empty()) {
    out.push_back(Value::text("totals"));
    for (const auto* m : {&totals, &distinct_totals}) {
      for (const auto& [c, t] : *m) {
        out.push_back(Value::integer(m == &totals ? 0 : 1));
        out.push_back(Value::integer(static_cast<std::int64_t>(c)));
        out.push_back(Value::integer(t.non_null));
        out.push_back(Value::integer(t.approximate));
        out.push_back(Value::integer(t.integer_sum));
        out.push_back(Value::from_f64(t.real_sum));
      }
    }
  }
  return out;
}

VResult<AggregateState> AggregateState::from_value_vector(std::span<const Value> values) {
  AggregateState s;
  if (values.empty()) return ombry::err(bad("Aggregate state missing count"));
  Reader r(values);
  s.count = TRY(r.integer("count"));
  if (values.size() < 2) return ombry::err(bad("Missing number of aggregates"));
  const std::int64_t n = TRY(r.integer("aggregate count"));
  for (std::int64_t i = 0; i < n; ++i) {
    const AggregateFunction a = TRY(AggregateFunction::from_values(values, r.pos));
    const std::size_t c = a.column;
    switch (a.kind) {
      case K::Count:
        break;
      case K::CountDistinct:
        s.distinct_counts[c] = static_cast<std::uint64_t>(TRY(r.integer("COUNT(DISTINCT) value")));
        break;
      case K::Sum:
        s.sums[c] = TRY(r.real("SUM value"));
        break;
      case K::SumDistinct:
      case K::AvgDistinct: {
        const std::string label = kind_label(a.kind);
        s.distinct_counts[c] = static_cast<std::uint64_t>(TRY(r.integer(label + " count")));
        s.distinct_sums[c] = TRY(r.real(label + " sum"));
        break;
      }
      case K::Avg: {
        if (r.pos >= values.size()) return ombry::err(bad("Missing AVG sum value"));
        const double sum = TRY(r.real("AVG sum"));
        if (r.pos >= values.size()) return ombry::err(bad("Missing AVG count value"));
        const std::int64_t cnt = TRY(r.integer("AVG count"));
        s.avgs[c] = {sum, cnt};
        break;
      }
      case K::Min:
      case K::Max: {
        const std::string label = kind_label(a.kind);
        const std::int64_t flag = TRY(r.integer(label + " has_value flag"));
        if (flag == 1) {
          Value v = TRY(r.any("Missing " + label + " value"));
          (a.kind == K::Min ? s.mins : s.maxs)[c] = std::move(v);
        }
        break;
      }
    }
  }
  if (r.pos < values.size() && values[r.pos].is_text() &&
      values[r.pos].as_text().value() == "totals") {
    ++r.pos;
    while (r.pos < values.size()) {
      const std::int64_t which = TRY(r.integer("totals kind"));
      const auto c = static_cast<std::size_t>(TRY(r.integer("totals column")));
      NumericTotals t;
      t.non_null = TRY(r.integer("totals count"));
      t.approximate = TRY(r.integer("totals non-integer count"));
      t.integer_sum = TRY(r.integer("totals integer sum"));
      t.real_sum = TRY(r.real("totals other sum"));
      (which == 0 ? s.totals : s.distinct_totals)[c] = t;
    }
  }
  return s;
}

VResult<std::vector<std::uint8_t>> AggregateState::to_blob(
    std::span<const AggregateFunction> aggregates, std::span<const Value> group_key) const {
  std::vector<Value> fields;
  fields.push_back(Value::integer(static_cast<std::int64_t>(group_key.size())));
  fields.insert(fields.end(), group_key.begin(), group_key.end());
  for (Value& v : to_value_vector(aggregates)) fields.push_back(std::move(v));
  types::ImmutableRecord rec =
      TRY(types::ImmutableRecord::from_values(std::span<const Value>(fields)));
  return std::move(rec).into_payload();
}

VResult<std::pair<AggregateState, std::vector<Value>>> AggregateState::from_blob(
    std::span<const std::uint8_t> bytes) {
  std::vector<Value> fields = TRY(types::immutable_record::values_owned(bytes));
  if (fields.empty()) return ombry::err(bad("Aggregate state blob is empty"));
  if (!fields[0].is_integer()) {
    return ombry::err(bad("Expected Integer for group key count, got " + fields[0].debug()));
  }
  const std::int64_t k = *fields[0].as_integer();
  if (k < 0) return ombry::err(bad("Negative group key count: " + std::to_string(k)));
  const std::size_t after = fields.size() - 1;
  if (static_cast<std::uint64_t>(k) > after) {
    return ombry::err(bad("Blob too short: expected at least " + std::to_string(k) +
                          " values for group key, got " + std::to_string(after)));
  }
  std::vector<Value> key(fields.begin() + 1, fields.begin() + 1 + k);
  AggregateState s = TRY(from_value_vector(std::span<const Value>(fields).subspan(1 + k)));
  return std::make_pair(std::move(s), std::move(key));
}

std::vector<Value> AggregateState::to_values(std::span<const AggregateFunction> aggregates) const {
  std::vector<Value> out;
  for (const AggregateFunction& a : aggregates) {
    const std::size_t c = a.column;
    switch (a.kind) {
      case K::Count:
        out.push_back(Value::integer(count));
        break;
      case K::CountDistinct:
        out.push_back(Value::integer(
            static_cast<std::int64_t>(value_or(distinct_counts, c, std::uint64_t{0}))));
        break;
      case K::Sum:
        out.push_back(float_value(value_or(sums, c, 0.0)));
        break;
      case K::SumDistinct:
        out.push_back(float_value(value_or(distinct_sums, c, 0.0)));
        break;
      case K::Avg: {
        auto it = avgs.find(c);
        if (it == avgs.end() || it->second.second < 1) {
          out.push_back(Value::null());
        } else {
          out.push_back(float_value(it->second.first / static_cast<double>(it->second.second)));
        }
        break;
      }
      case K::AvgDistinct: {
        auto it = distinct_counts.find(c);
        if (it == distinct_counts.end() || it->second < 1) {
          out.push_back(Value::null());
        } else {
          out.push_back(
              float_value(value_or(distinct_sums, c, 0.0) / static_cast<double>(it->second)));
        }
        break;
      }
      case K::Min:
      case K::Max: {
        const auto& m = a.kind == K::Min ? mins : maxs;
        auto it = m.find(c);
        out.push_back(it == m.end() ? Value::null() : it->second);
        break;
      }
    }
  }
  return out;
}

Hash128 hash_value(const Value& value, std::size_t column) {
  return HashableRow(static_cast<std::int64_t>(column), {equality_key(value)}).cached_hash();
}

}  // namespace qorda_core::incremental

// -- Group keys and the keys of state rows --------------------------------------

namespace qorda_core::incremental {

namespace {

using types::Value;

// The fewest digits that read back as the same double; exponent form for
// non-zero magnitudes below 1e-4 or from 1e16 on.
std::string render_real(double f) {
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  const double mag = std::fabs(f);
  if (f != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string s(buf, r.ptr);
    const std::size_t e = s.find('e');
    return s.substr(0, e) + "e" + std::to_string(std::stoi(s.substr(e + 1)));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool escaped_in_key(char32_t c) {
  if (c == U' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

std::string quoted_key_text(std::string_view t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = ombry::utf8::next_permissive(t, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (escaped_in_key(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
      out += "\\u{";
      out += hex;
      out += "}";
    } else {
      ombry::utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

void render_key_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      out += "Null";
      return;
    case types::ValueKind::Numeric:
      if (v.is_integer()) {
        out += "Numeric(Integer(" + std::to_string(*v.as_integer()) + "))";
      } else {
        out += "Numeric(Float(NonNan(" + render_real(*v.as_float()) + ")))";
      }
      return;
    case types::ValueKind::Text:
      out += "Text(Text { value: " + quoted_key_text(v.as_text().value()) + ", subtype: ";
      out += v.as_text().subtype() == types::TextSubtype::Json ? "Json })" : "Text })";
      return;
    case types::ValueKind::Blob: {
      out += "Blob([";
      const auto& b = v.as_blob();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
      }
      out += "])";
      return;
    }
  }
}

}  // namespace

std::vector<Value> extract_group_key(std::span<const std::size_t> group_by,
                                     std::span<const Value> row) {
  std::vector<Value> key;
  key.reserve(group_by.size());
  for (const std::size_t i : group_by) key.push_back(i < row.size() ? row[i] : Value::null());
  return key;
}

std::string group_key_to_string(std::span<const Value> key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ',';
    render_key_value(out, key[i]);
  }
  return out;
}

VResult<std::int64_t> storage_id(std::int64_t operator_id, std::size_t column, StateRowKind kind) {
  if (column >= 16384) return ombry::err(VarloError::internal("Column index too large"));
  return operator_id * 65536 + static_cast<std::int64_t>(column) * 4 +
         static_cast<std::int64_t>(kind);
}

std::vector<std::uint8_t> group_zset_id(std::string_view key_text, bool grouped) {
  if (!grouped) return std::vector<std::uint8_t>(16, 0);
  const Hash128 h = Hash128::of_name(key_text);
  return std::vector<std::uint8_t>(h.uuid.begin(), h.uuid.end());
}

VResult<std::vector<std::uint8_t>> state_row_key(std::int64_t storage_id,
                                                 std::span<const std::uint8_t> zset_id,
                                                 const Value& element_id) {
  const std::vector<Value> parts = {Value::integer(storage_id),
                                    Value::blob(types::Blob(zset_id.begin(), zset_id.end())),
                                    element_id};
  types::ImmutableRecord rec =
      TRY(types::ImmutableRecord::from_values(std::span<const Value>(parts)));
  return std::move(rec).into_payload();
}

}  // namespace qorda_core::incremental
