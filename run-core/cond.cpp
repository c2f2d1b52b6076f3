#include "run-core/cond.h"

#include "run-core/json_read.h"

namespace ombry_run::cond {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool segment_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Objects only: arrays are never indexed, so "a.0" on an array is missing.
const Json* resolve(const Path& path, const Json& document) {
  const Json* current = &document;
  for (const auto& segment : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

}  // namespace

bool Cond::operator==(const Cond& other) const {
  return kind == other.kind && path == other.path && op == other.op &&
         ombry_core::json_equal_strict(literal, other.literal) && negated == other.negated;
}

ombry::Result<Path, std::string> parse_path(std::string_view text) {
  Path path;
  bool ok = true;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view segment =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) ok = false;
    for (char c : segment) {
      if (!segment_char(c)) ok = false;
    }
    path.emplace_back(segment);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok)
    return ombry::err("path '" + std::string(text) +
                      "' is invalid: segments are [A-Za-z0-9_-]+ joined by '.'");
  return path;
}

ombry::Result<Cond, std::string> parse(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty()) return ombry::err(std::string("empty condition"));
  std::size_t eq = text.find("==");
  std::size_t ne = text.find("!=");
  if (eq != std::string_view::npos || ne != std::string_view::npos) {
    bool is_eq = ne == std::string_view::npos || (eq != std::string_view::npos && eq < ne);
    std::size_t at = is_eq ? eq : ne;
    std::string op_text = is_eq ? "==" : "!=";
    Cond cond;
    cond.kind = Cond::Kind::Compare;
    cond.op = is_eq ? CmpOp::Eq : CmpOp::Ne;
    cond.path = TRY(parse_path(trim(text.substr(0, at))));
    std::string_view right = trim(text.substr(at + 2));
    if (right.empty()) return ombry::err("'" + op_text + "' needs a JSON literal on the right");
    auto literal = parse_json_text(right);
    if (!literal.ok())
      return ombry::err(
          "right side of '" + op_text +
          "' must be a JSON literal (string/number/true/false/null): " + literal.error());
    if (literal->is_array() || literal->is_object())
      return ombry::err(std::string("object/array literals are not in the v1 grammar"));
    cond.literal = std::move(*literal);
    return cond;
  }
  constexpr std::string_view kExists = " exists";
  Cond cond;
  if (text.size() >= kExists.size() && text.substr(text.size() - kExists.size()) == kExists) {
    cond.kind = Cond::Kind::Exists;
    cond.path = TRY(parse_path(trim(text.substr(0, text.size() - kExists.size()))));
    return cond;
  }
  cond.kind = Cond::Kind::Truthy;
  if (text.front() == '!') {
    cond.negated = true;
    text = trim(text.substr(1));
  }
  cond.path = TRY(parse_path(text));
  return cond;
}

bool eval(const Cond& cond, const Json& document) {
  const Json* value = resolve(cond.path, document);
  switch (cond.kind) {
    case Cond::Kind::Compare: {
      bool equal = value != nullptr && ombry_core::json_equal_strict(*value, cond.literal);
      return cond.op == CmpOp::Eq ? equal : !equal;
    }
    case Cond::Kind::Exists:
      return value != nullptr;
    case Cond::Kind::Truthy:
      return (value != nullptr && truthy(*value)) != cond.negated;
  }
  return false;
}

}  // namespace ombry_run::cond
