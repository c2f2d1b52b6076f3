#include "cal/ast_read.h"

#include <set>

#include "cal/number_format.h"

namespace ombry_cal {

namespace {

using json = nlohmann::json;

std::string describe_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean ") + (j.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return "integer " + std::to_string(j.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return "integer " + std::to_string(j.get<std::uint64_t>());
    case json::value_t::number_float:
      return "floating point " + number_format::plain(j.get<double>());
    case json::value_t::string:
      return "string \"" + j.get_ref<const std::string&>() + "\"";
    case json::value_t::array:
      return "a sequence";
    case json::value_t::object:
      return "a map";
    default:
      return "an unsupported value";
  }
}

JsonReadError invalid_type(const json& found, std::string_view wanted) {
  return JsonReadError{"invalid type: " + describe_json(found) + ", expected " +
                       std::string(wanted)};
}

// Parses JSON text, refusing an object that names one member twice (a
// document would silently keep only the last one).
ombry::Result<json, JsonReadError> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() &&
            !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), callback);
    if (duplicate) return ombry::err(JsonReadError{"duplicate field `" + *duplicate + "`"});
    return doc;
  } catch (const json::exception& e) {
    return ombry::err(JsonReadError{e.what()});
  }
}

}  // namespace

ombry::Result<Value, JsonReadError> read_value(const json& doc) {
  static constexpr std::string_view kTags =
      "expected one of `string`, `number`, `boolean`, `array`, `hash`, `parameter`";
  Value root;
  std::vector<std::pair<const json*, Value*>> work{{&doc, &root}};
  while (!work.empty()) {
    const json* src = work.back().first;
    Value* dst = work.back().second;
    work.pop_back();
    if (!src->is_object()) return ombry::err(invalid_type(*src, "a Value object"));
    auto kind_it = src->find("kind");
    if (kind_it == src->end()) return ombry::err(JsonReadError{"missing field `kind`"});
    if (!kind_it->is_string()) return ombry::err(invalid_type(*kind_it, "a variant name"));
    const std::string& tag = kind_it->get_ref<const std::string&>();
    auto member = [&](const char* name) -> ombry::Result<const json*, JsonReadError> {
      auto it = src->find(name);
      if (it == src->end())
        return ombry::err(JsonReadError{std::string("missing field `") + name + "`"});
      return &*it;
    };
    if (tag == "string" || tag == "hash") {
      const json* v = TRY(member("value"));
      if (!v->is_string()) return ombry::err(invalid_type(*v, "a string"));
      dst->kind = tag == "string" ? Value::Kind::string : Value::Kind::hash;
      dst->text = v->get<std::string>();
    } else if (tag == "number") {
      const json* v = TRY(member("value"));
      if (!v->is_number()) return ombry::err(invalid_type(*v, "f64"));
      dst->kind = Value::Kind::number;
      dst->number = v->get<double>();
    } else if (tag == "boolean") {
      const json* v = TRY(member("value"));
      if (!v->is_boolean()) return ombry::err(invalid_type(*v, "a boolean"));
      dst->kind = Value::Kind::boolean;
      dst->boolean = v->get<bool>();
    } else if (tag == "parameter") {
      const json* v = TRY(member("name"));
      if (!v->is_string()) return ombry::err(invalid_type(*v, "a string"));
      dst->kind = Value::Kind::parameter;
      dst->text = v->get<std::string>();
    } else if (tag == "array") {
      const json* v = TRY(member("values"));
      if (!v->is_array()) return ombry::err(invalid_type(*v, "a sequence"));
      dst->kind = Value::Kind::array;
      dst->items.resize(v->size());
      for (std::size_t i = 0; i < v->size(); ++i) work.push_back({&(*v)[i], &dst->items[i]});
    } else {
      return ombry::err(JsonReadError{"unknown variant `" + tag + "`, " + std::string(kTags)});
    }
  }
  return root;
}

ombry::Result<std::optional<Value>, JsonReadError> read_optional_value(std::string_view json_text) {
  json doc = TRY(parse_strict(json_text));
  if (doc.is_null()) return std::optional<Value>{};
  Value v = TRY(read_value(doc));
  return std::optional<Value>{std::move(v)};
}

ombry::Result<std::vector<QueryParam>, JsonReadError> read_query_params(
    std::string_view json_text) {
  json doc = TRY(parse_strict(json_text));
  if (!doc.is_array()) return ombry::err(invalid_type(doc, "a sequence"));
  std::vector<QueryParam> params;
  for (const json& e : doc) {
    if (!e.is_object()) return ombry::err(invalid_type(e, "a QueryParam object"));
    auto name = e.find("name");
    if (name == e.end()) return ombry::err(JsonReadError{"missing field `name`"});
    if (!name->is_string()) return ombry::err(invalid_type(*name, "a string"));
    QueryParam p;
    p.name = name->get<std::string>();
    auto def = e.find("default");
    if (def != e.end() && !def->is_null()) p.default_value = TRY(read_value(*def));
    params.push_back(std::move(p));
  }
  return params;
}

std::vector<nlohmann::json> edges_to_json(const std::vector<GraphEdge>& edges) {
  std::vector<nlohmann::json> out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    json o = json::object();
    if (e.cond) o["cond"] = *e.cond;
    o["dst"] = e.dst;
    o["src"] = e.src;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::pair<std::string, double>> delta_pairs(const std::vector<DeltaOp>& ops) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(ops.size());
  for (const auto& d : ops) out.emplace_back(d.field, d.delta);
  return out;
}

}  // namespace ombry_cal
