#include "cal/payload/payload.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ombry_cal {

namespace {

using payload::OmitAbsent;
using payload::OmitEmpty;

// ---- Text primitives ----

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that need no escape go out in one append.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

void write_scalar(const PayloadJson& v, std::string& out) {
  switch (v.type()) {
    case PayloadJson::value_t::null:
      out += "null";
      break;
    case PayloadJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case PayloadJson::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case PayloadJson::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case PayloadJson::value_t::number_float:
      out += payload_float_text(v.get<double>());
      break;
    case PayloadJson::value_t::string:
      write_string(v.get_ref<const std::string&>(), out);
      break;
    default:
      out += "null";  // binary values have no JSON text
  }
}

// ---- The value rendering ----

PayloadJson val(const std::string& v) { return v; }
PayloadJson val(bool v) { return v; }
PayloadJson val(std::uint64_t v) { return v; }
PayloadJson val(std::uint32_t v) { return v; }
PayloadJson val(std::int64_t v) { return v; }
PayloadJson val(double v) { return std::isfinite(v) ? PayloadJson(v) : PayloadJson(); }
PayloadJson val(const PayloadJson& v) { return v; }
PayloadJson val(const CalGrainResult& g) { return grain_result_to_json(g); }
PayloadJson val(const FieldDiff& d) { return to_json_value(d); }
PayloadJson val(const AssembleStmt& a) { return to_json_value(a); }
PayloadJson val(const WithOption& w) { return to_json_value(w); }
PayloadJson val(const payload::Results& r);
PayloadJson val(const payload::Formats& f) {
  PayloadJson out = PayloadJson::object();
  for (const auto& [k, v] : f) out[k] = v;
  return out;
}
PayloadJson val(const SourceMeta& s);
PayloadJson val(const CalVersionResult& v);
PayloadJson val(const AccumulatedDelta& d);
PayloadJson val(const CalQueryPlan& p);
template <class T>
PayloadJson val(const std::optional<T>& v) {
  return v ? val(*v) : PayloadJson();
}
template <class T>
PayloadJson val(const std::vector<T>& v) {
  PayloadJson out = PayloadJson::array();
  for (const auto& e : v) out.push_back(val(e));
  return out;
}

struct ValueWriter {
  PayloadJson obj = PayloadJson::object();
  template <class T>
  void operator()(const char* name, const T& v) {
    obj[name] = val(v);
  }
  template <class T>
  void operator()(const char* name, const OmitEmpty<T>& v) {
    if (!v.empty()) obj[name] = val(static_cast<const std::vector<T>&>(v));
  }
  template <class T>
  void operator()(const char* name, const OmitAbsent<T>& v) {
    if (v) obj[name] = val(**static_cast<const std::optional<T>*>(&v));
  }
};

// ---- The compact text rendering ----

struct TextWriter {
  std::string& out;
  bool first = true;

  void name(const char* n) {
    if (!first) out.push_back(',');
    first = false;
    write_string(n, out);
    out.push_back(':');
  }
  template <class T>
  void operator()(const char* n, const T& v) {
    name(n);
    text(v);
  }
  template <class T>
  void operator()(const char* n, const OmitEmpty<T>& v) {
    if (v.empty()) return;
    name(n);
    text(static_cast<const std::vector<T>&>(v));
  }
  template <class T>
  void operator()(const char* n, const OmitAbsent<T>& v) {
    if (!v) return;
    name(n);
    text(**static_cast<const std::optional<T>*>(&v));
  }

  void text(const std::string& v) { write_string(v, out); }
  void text(bool v) { out += v ? "true" : "false"; }
  void text(std::uint64_t v) { out += std::to_string(v); }
  void text(std::uint32_t v) { out += std::to_string(v); }
  void text(std::int64_t v) { out += std::to_string(v); }
  void text(double v) { out += payload_float_text(v); }
  void text(const PayloadJson& v) { write_payload_json(v, out); }
  void text(const FieldDiff& d) { to_json_text(d, out); }
  void text(const AssembleStmt& a) { to_json_text(a, out); }
  void text(const WithOption& w) { to_json_text(w, out); }
  void text(const payload::Results& r) {
    out.push_back('{');
    bool f = true;
    for (const auto& [k, p] : r) {
      if (!f) out.push_back(',');
      f = false;
      write_string(k, out);
      out.push_back(':');
      if (p) {
        write_payload_text(*p, out);
      } else {
        out += "null";
      }
    }
    out.push_back('}');
  }
  void text(const payload::Formats& m) {
    out.push_back('{');
    bool f = true;
    for (const auto& [k, v] : m) {
      if (!f) out.push_back(',');
      f = false;
      write_string(k, out);
      out.push_back(':');
      write_string(v, out);
    }
    out.push_back('}');
  }
  template <class R>
  requires requires(const R& r, TextWriter& w) { describe(r, w); }
  void text(const R& r) {
    TextWriter inner{out};
    out.push_back('{');
    describe(r, inner);
    out.push_back('}');
  }
  template <class T>
  void text(const std::optional<T>& v) {
    if (v) {
      text(*v);
    } else {
      out += "null";
    }
  }
  template <class T>
  void text(const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      text(v[i]);
    }
    out.push_back(']');
  }
};

// ---- Records, described once for both renderings ----

template <class V>
void describe(const CalGrainResult& g, V& v) {
  v("hash", g.hash);
  v("grain_type", g.grain_type);
  v("score", g.score);
  v("fields", g.fields);
  v("score_breakdown", OmitAbsent<PayloadJson>(g.score_breakdown));
  v("explanation", OmitAbsent<std::string>(g.explanation));
  v("relative_time", OmitAbsent<std::string>(g.relative_time));
  v("is_deterministic", g.is_deterministic ? OmitAbsent<bool>(true) : OmitAbsent<bool>());
  v("contested_by", OmitAbsent<std::vector<std::string>>(g.contested_by));
}
template <class V>
void describe(const SourceMeta& s, V& v) {
  v("label", s.label);
  v("tokens_allocated", s.tokens_allocated);
  v("tokens_used", s.tokens_used);
  v("grain_count", s.grain_count);
}
template <class V>
void describe(const CalVersionResult& r, V& v) {
  v("hash", r.hash);
  v("object", r.object);
  v("created_at", r.created_at);
  v("confidence", r.confidence);
  v("superseded_by", r.superseded_by);
}
template <class V>
void describe(const AccumulatedDelta& d, V& v) {
  v("field", d.field);
  v("old_value", d.old_value);
  v("new_value", d.new_value);
}
template <class V>
void describe(const CalQueryPlan& p, V& v) {
  v("statement_type", p.statement_type);
  v("grain_type", p.grain_type);
  v("query_routing", p.query_routing);
  v("index_usage", p.index_usage);
  v("estimated_cost", p.estimated_cost);
  v("filters", p.filters);
  v("pipeline", p.pipeline);
}

#define OMBRY_PAYLOAD_VISIT(name, ...) v(#name, r.name);
#define OMBRY_PAYLOAD_DESCRIBE(Rec, tag, members) \
  template <class V>                              \
  void describe(const payload::Rec& r, V& v) {    \
    members                                       \
  }
OMBRY_CAL_PAYLOADS(OMBRY_PAYLOAD_DESCRIBE, OMBRY_PAYLOAD_VISIT)
#undef OMBRY_PAYLOAD_DESCRIBE
#undef OMBRY_PAYLOAD_VISIT

template <class R>
PayloadJson record_value(const R& r) {
  ValueWriter w;
  describe(r, w);
  return std::move(w.obj);
}

PayloadJson val(const SourceMeta& s) { return record_value(s); }
PayloadJson val(const CalVersionResult& v) { return record_value(v); }
PayloadJson val(const AccumulatedDelta& d) { return record_value(d); }
PayloadJson val(const CalQueryPlan& p) { return record_value(p); }
PayloadJson val(const payload::Results& r) {
  PayloadJson out = PayloadJson::object();
  for (const auto& [k, p] : r) out[k] = p ? payload_to_json(*p) : PayloadJson();
  return out;
}

}  // namespace

std::string_view CalResultPayload::type() const {
  return std::visit(
      [](const auto& r) -> std::string_view {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, std::monostate>) {
          return "";
        } else {
          return R::kType;
        }
      },
      body);
}

std::string payload_float_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int e = std::atoi(std::string(s.substr(e_at + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      out += digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
    } else if (e >= 0) {
      out += digits.substr(0, static_cast<std::size_t>(e + 1)) + "." +
             digits.substr(static_cast<std::size_t>(e + 1));
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) out += "." + digits.substr(1);
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

void write_payload_json(const PayloadJson& root, std::string& out) {
  // An explicit stack: free-form members may nest as deep as any value.
  struct Frame {
    const PayloadJson* v;
    PayloadJson::const_iterator it;
  };
  std::vector<Frame> stack;
  auto open = [&](const PayloadJson& v) {
    if (v.is_array() || v.is_object()) {
      out.push_back(v.is_array() ? '[' : '{');
      stack.push_back({&v, v.begin()});
    } else {
      write_scalar(v, out);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->end()) {
      out.push_back(f.v->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.it != f.v->begin()) out.push_back(',');
    if (f.v->is_object()) {
      write_string(f.it.key(), out);
      out.push_back(':');
    }
    const PayloadJson& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack; `f` is not used after this
  }
}

PayloadJson grain_result_to_json(const CalGrainResult& g) { return record_value(g); }

void write_grain_result_text(const CalGrainResult& g, std::string& out) {
  TextWriter w{out};
  w.text(g);
}

PayloadJson sources_to_json(const std::vector<SourceMeta>& sources) { return val(sources); }

PayloadJson payload_to_json(const CalResultPayload& p) {
  return std::visit(
      [](const auto& r) -> PayloadJson {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, std::monostate>) {
          return PayloadJson::object();
        } else {
          PayloadJson out = record_value(r);
          out["type"] = R::kType;
          return out;
        }
      },
      p.body);
}

void write_payload_text(const CalResultPayload& p, std::string& out) {
  std::visit(
      [&out](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        out.push_back('{');
        if constexpr (!std::is_same_v<R, std::monostate>) {
          write_string("type", out);
          out.push_back(':');
          write_string(R::kType, out);
          TextWriter w{out, false};
          describe(r, w);
        }
        out.push_back('}');
      },
      p.body);
}

CalResultPayload::CalResultPayload() = default;
CalResultPayload::CalResultPayload(const CalResultPayload&) = default;
CalResultPayload::CalResultPayload(CalResultPayload&&) noexcept = default;
CalResultPayload& CalResultPayload::operator=(const CalResultPayload&) = default;
CalResultPayload& CalResultPayload::operator=(CalResultPayload&&) noexcept = default;
CalResultPayload::~CalResultPayload() = default;

}  // namespace ombry_cal
