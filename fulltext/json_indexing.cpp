#include "fulltext/json_indexing.h"

#include <charconv>
#include <cmath>

namespace ombry::fulltext {

namespace {

void append_be(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The canonical typed value of a number: whole floats become integers.
struct Canonical {
  uint8_t code;
  uint64_t image;
};

Canonical canonical_f64(double x) {
  constexpr double k2p63 = 9223372036854775808.0;
  constexpr double k2p64 = 18446744073709551616.0;
  if (std::trunc(x) == x && std::fabs(x) <= k2p63) {
    const int64_t v = x >= k2p63 ? INT64_MAX : static_cast<int64_t>(x);
    return {'i', i64_to_u64(v)};
  }
  if (std::trunc(x) == x && x >= 0 && x <= k2p64) {
    const uint64_t v = x >= k2p64 ? UINT64_MAX : static_cast<uint64_t>(x);
    return {'u', v};
  }
  return {'f', f64_to_u64(x)};
}

Canonical canonical_u64(uint64_t v) {
  if (v <= static_cast<uint64_t>(INT64_MAX)) return {'i', i64_to_u64(static_cast<int64_t>(v))};
  return {'u', v};
}

void append_canonical(IndexingTerm& term, Canonical c) {
  term.push(c.code);
  std::vector<uint8_t> b;
  append_be(b, c.image);
  term.append_bytes(b);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

}  // namespace

void JsonPathWriter::push(std::string_view segment) {
  indices_.push_back(path_.size());
  if (indices_.size() > 1) path_.push_back('\x01');
  const size_t start = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    for (size_t i = start; i < path_.size(); ++i)
      if (path_[i] == '.') path_[i] = '\x01';
  }
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

void index_json_value(uint32_t doc, const OwnedValue& value, TextAnalyzer& analyzer,
                      IndexingTerm& term, JsonPathWriter& path, PostingsWriter& postings,
                      IndexingContext& ctx, IndexingPositionsPerPath& positions) {
  if (const auto* obj = std::get_if<OwnedObject>(&value.v)) {
    for (const auto& e : *obj) {
      if (e.key.find('\0') != std::string::npos) continue;
      path.push(e.key);
      index_json_value(doc, e.value, analyzer, term, path, postings, ctx, positions);
      path.pop();
    }
    return;
  }
  if (const auto* arr = std::get_if<OwnedArray>(&value.v)) {
    for (const auto& e : *arr)
      index_json_value(doc, e, analyzer, term, path, postings, ctx, positions);
    return;
  }
  if (std::holds_alternative<std::monostate>(value.v)) return;
  if (const auto* f = std::get_if<double>(&value.v); f && !std::isfinite(*f)) return;
  if (std::holds_alternative<Facet>(value.v)) {
    fatal("not implemented: Facet support in dynamic fields is not yet implemented");
  }
  if (std::holds_alternative<BytesValue>(value.v)) {
    fatal("not implemented: Bytes support in dynamic fields is not yet implemented");
  }
  if (std::holds_alternative<IpV6>(value.v)) {
    fatal("not implemented: IP address support in dynamic fields is not yet implemented");
  }
  if (std::holds_alternative<PreTokenizedString>(value.v)) {
    fatal("not implemented: Pre-tokenized string support in dynamic fields is not yet implemented");
  }
  const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  term.truncate_to_field();
  term.append_path_id(path_id);
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    term.push('s');
    auto stream = analyzer.token_stream(*s);
    postings.index_text(doc, *stream, term, ctx, positions.get_position_from_id(path_id));
    return;
  }
  if (const auto* u = std::get_if<uint64_t>(&value.v)) {
    append_canonical(term, canonical_u64(*u));
  } else if (const auto* i = std::get_if<int64_t>(&value.v)) {
    term.append_type_and_i64(*i);
  } else if (const auto* f = std::get_if<double>(&value.v)) {
    append_canonical(term, canonical_f64(*f));
  } else if (const auto* d = std::get_if<DateTime>(&value.v)) {
    term.push('d');
    std::vector<uint8_t> b;
    append_be(b, i64_to_u64(d->nanos / 1000000000 * 1000000000));
    term.append_bytes(b);
  } else if (const auto* b = std::get_if<bool>(&value.v)) {
    append_canonical(term, Canonical{'o', *b ? 1u : 0u});
  } else {
    return;
  }
  postings.subscribe(doc, 0, term, ctx);
}

std::optional<NumberText> parse_number_text(std::string_view text) {
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (all_digits(body)) {
    // Signed first; a positive value past i64 reads as unsigned.
    int64_t i = 0;
    std::string signed_text = (neg ? "-" : "") + std::string(body);
    auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
    if (ec == std::errc() && p == signed_text.data() + signed_text.size()) {
      return NumberText{NumberText::Kind::I64, i, 0, 0};
    }
    if (!neg) {
      uint64_t u = 0;
      auto [q, ec2] = std::from_chars(body.data(), body.data() + body.size(), u);
      if (ec2 == std::errc() && q == body.data() + body.size()) {
        return NumberText{NumberText::Kind::U64, 0, u, 0};
      }
    }
  }
  if (body.empty()) return std::nullopt;
  double f = 0;
  auto [p, ec] =
      std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
  // An overflowing exponent reads as infinity, as decimal parsers do.
  if (ec == std::errc::result_out_of_range && p == body.data() + body.size()) {
    bool big = false;
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] == 'e' || body[k] == 'E') big = k + 1 < body.size() && body[k + 1] != '-';
    }
    f = big ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return NumberText{NumberText::Kind::F64, 0, 0, neg ? -f : f};
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 60 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (d > days_in_month(y, mo)) return std::nullopt;
  size_t at = 19;
  uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || at + 3 >= s.size() || s[at + 3] != ':') {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  const DateTime dt = DateTime::from_utc(y, static_cast<uint32_t>(mo), static_cast<uint32_t>(d),
                                         static_cast<uint32_t>(h), static_cast<uint32_t>(mi),
                                         static_cast<uint32_t>(std::min(se, 59)), nanos, offset);
  return dt.nanos;
}

std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term,
                                                                  std::string_view text,
                                                                  bool truncate_date) {
  const auto bytes = term.serialized_value_bytes();
  if (term.typ() != Type::Json || bytes.size() < 2) {
    fatal("expecting a Term with a json type and json path");
  }
  const auto body = bytes.subspan(1);
  const auto zero = std::find(body.begin(), body.end(), uint8_t{0});
  if (zero == body.end()) fatal("expecting a Term with a json type and json path");
  if (zero + 1 != body.end()) fatal("JSON value bytes should be empty");
  std::vector<uint8_t> tail;
  if (auto nanos = parse_rfc3339(text)) {
    int64_t v = *nanos;
    if (truncate_date) v = v / 1000000000 * 1000000000;
    tail.push_back('d');
    append_be(tail, i64_to_u64(v));
  } else if (auto n = parse_number_text(text)) {
    Canonical c{};
    switch (n->kind) {
      case NumberText::Kind::I64:
        c = {'i', i64_to_u64(n->i)};
        break;
      case NumberText::Kind::U64:
        c = canonical_u64(n->u);
        break;
      case NumberText::Kind::F64:
        c = canonical_f64(n->f);
        break;
    }
    tail.push_back(c.code);
    append_be(tail, c.image);
  } else if (text == "true" || text == "false") {
    tail.push_back('o');
    append_be(tail, text == "true" ? 1 : 0);
  } else {
    return std::nullopt;
  }
  Term out = term;
  out.append_bytes(tail);
  return out;
}

}  // namespace ombry::fulltext
