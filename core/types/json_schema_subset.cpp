#include "core/types/json_schema_subset.h"
#include "common/utf8.h"
#include "core/json.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace ombry_core::types::json_schema_subset {

namespace {

// A compiled pattern, or why it does not compile.
struct Compiled {
  std::unique_ptr<re2::RE2> re;
  std::string error;
};

// Patterns of tool schemas repeat across calls; compiling each once keeps
// the instance check cheap. The cache is small and holds short patterns only,
// so its memory stays bounded whatever the schemas hold.
class PatternCache {
 public:
  std::shared_ptr<const Compiled> get(const std::string& pattern, std::size_t limit) {
    if (pattern.size() > kMaxCachedPattern) return compile(pattern, limit);
    std::lock_guard lock(mu_);
    auto key = std::make_pair(pattern, limit);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    auto compiled = compile(pattern, limit);
    if (entries_.size() >= kMaxEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_.emplace(key, compiled);
    order_.push_back(std::move(key));
    return compiled;
  }

 private:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxCachedPattern = 1024;

  static std::shared_ptr<const Compiled> compile(const std::string& pattern, std::size_t limit) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(static_cast<std::int64_t>(limit));
    auto out = std::make_shared<Compiled>();
    out->re = std::make_unique<re2::RE2>(pattern, opts);
    if (!out->re->ok()) {
      out->error = out->re->error_code() == re2::RE2::ErrorPatternTooLarge
                       ? "Compiled regex exceeds size limit of " + std::to_string(limit) + " bytes"
                       : out->re->error();
      out->re.reset();
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::size_t>, std::shared_ptr<const Compiled>> entries_;
  std::deque<std::pair<std::string, std::size_t>> order_;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

constexpr std::string_view kTypeNames[] = {"null",   "boolean", "object", "array",
                                           "string", "number",  "integer"};

bool known_type(std::string_view name) {
  for (auto t : kTypeNames)
    if (t == name) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

// Whether `instance` is of the JSON type `name`; unknown names match anything.
bool matches_type(const Json& instance, std::string_view name) {
  if (name == "null") return instance.is_null();
  if (name == "boolean") return instance.is_boolean();
  if (name == "object") return instance.is_object();
  if (name == "array") return instance.is_array();
  if (name == "string") return instance.is_string();
  if (name == "number") return instance.is_number();
  if (name == "integer") return instance.is_number_integer();
  return true;
}

std::optional<double> bound(const Json& schema, std::string_view key) {
  const Json* v = json_member(schema, key);
  return v ? json_as_f64(*v) : std::nullopt;
}

// A count keyword applies only when it holds a non-negative integer.
std::optional<std::uint64_t> count(const Json& schema, std::string_view key) {
  const Json* v = json_member(schema, key);
  return v ? json_as_u64(*v) : std::nullopt;
}

}  // namespace

std::string SchemaSubsetError::message() const {
  switch (kind) {
    case Kind::RootNotObject:
      return "MEM-E101: schema root must be an object with type=\"object\"";
    case Kind::UnsupportedKeyword:
      return "MEM-E102: schema uses unsupported keyword `" + text + "`";
    case Kind::UnsupportedFormat:
      return "MEM-E102: schema uses unsupported format value `" + text + "`";
    case Kind::UnsupportedType:
      return "MEM-E102: schema uses unsupported type `" + text + "`";
    case Kind::DepthExceeded:
      return "MEM-E105: schema recursion depth " + std::to_string(depth) + " exceeds limit " +
             std::to_string(kMaxSchemaDepth);
    case Kind::InvalidPattern:
      return "MEM-E106: schema pattern invalid: " + text;
  }
  return {};
}

SchemaValidator SchemaValidator::standard() {
  SchemaValidator v;
  v.keywords = {"type",
                "properties",
                "required",
                "enum",
                "description",
                "items",
                "additionalProperties",
                "default",
                "minimum",
                "maximum",
                "exclusiveMinimum",
                "exclusiveMaximum",
                "minItems",
                "maxItems",
                "minLength",
                "maxLength",
                "pattern",
                "format",
                "multipleOf",
                "maxProperties",
                "minProperties",
                "examples",
                "const",
                "title"};
  v.formats = {"date-time", "date", "time", "email", "uri", "uuid"};
  return v;
}

ombry::Result<void, SchemaSubsetError> SchemaValidator::validate(const Json& schema) const {
  const Json* type = schema.is_object() ? json_member(schema, "type") : nullptr;
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "object")
    return ombry::err(SchemaSubsetError{SchemaSubsetError::Kind::RootNotObject, {}, 0});
  return visit(schema, 0);
}

ombry::Result<void, SchemaSubsetError> SchemaValidator::visit(const Json& node,
                                                              std::uint32_t depth) const {
  using K = SchemaSubsetError::Kind;
  if (depth > max_depth) return ombry::err(SchemaSubsetError{K::DepthExceeded, {}, depth});
  if (!node.is_object() || node.empty()) return {};
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (!contains(keywords, key))
      return ombry::err(SchemaSubsetError{K::UnsupportedKeyword, key, 0});
    if (key == "items" || key == "additionalProperties") {
      if (value.is_array()) {
        for (const auto& e : value) TRY(visit(e, depth + 1));
      } else if (value.is_object()) {
        TRY(visit(value, depth + 1));
      }
    } else if (key == "properties" || key == "patternProperties") {
      if (value.is_object())
        for (const auto& sub : value) TRY(visit(sub, depth + 1));
    } else if (key == "format") {
      if (value.is_string() && !contains(formats, value.get_ref<const std::string&>()))
        return ombry::err(SchemaSubsetError{K::UnsupportedFormat, value.get<std::string>(), 0});
    } else if (key == "pattern") {
      if (value.is_string()) {
        auto compiled = pattern_cache().get(value.get<std::string>(), pattern_size_limit);
        if (!compiled->re)
          return ombry::err(SchemaSubsetError{K::InvalidPattern, compiled->error, 0});
      }
    } else if (key == "type") {
      // A misspelt type name would otherwise let every instance through.
      if (value.is_string() && !known_type(value.get_ref<const std::string&>()))
        return ombry::err(SchemaSubsetError{K::UnsupportedType, value.get<std::string>(), 0});
      if (value.is_array()) {
        for (const auto& e : value) {
          if (e.is_string() && !known_type(e.get_ref<const std::string&>()))
            return ombry::err(SchemaSubsetError{K::UnsupportedType, e.get<std::string>(), 0});
        }
      }
    }
  }
  return {};
}

std::string_view as_str(SchemaViolation v) {
  switch (v) {
    case SchemaViolation::Shape:
      return "shape";
    case SchemaViolation::Type:
      return "type";
    case SchemaViolation::Required:
      return "required";
    case SchemaViolation::Size:
      return "size";
  }
  return "shape";
}

std::optional<SchemaViolation> validate_instance_rec(const Json& instance, const Json& schema,
                                                     std::uint32_t depth) {
  using V = SchemaViolation;
  if (depth > kMaxSchemaDepth) return V::Shape;
  if (!schema.is_object()) return std::nullopt;

  if (const Json* type = json_member(schema, "type")) {
    std::vector<std::string_view> names;
    if (type->is_string()) {
      names.push_back(type->get_ref<const std::string&>());
    } else if (type->is_array()) {
      for (const auto& e : *type)
        if (e.is_string()) names.push_back(e.get_ref<const std::string&>());
    }
    if (!names.empty()) {
      bool any = false;
      for (auto n : names) any = any || matches_type(instance, n);
      if (!any) return V::Type;
    }
  }
  if (const Json* c = json_member(schema, "const"); c && !json_equal_strict(instance, *c))
    return V::Type;
  if (const Json* e = json_member(schema, "enum"); e && e->is_array()) {
    bool found = false;
    for (const auto& option : *e) found = found || json_equal_strict(instance, option);
    if (!found) return V::Type;
  }

  if (instance.is_number()) {
    double x = *json_as_f64(instance);
    if (auto v = bound(schema, "minimum"); v && x < *v) return V::Size;
    if (auto v = bound(schema, "maximum"); v && x > *v) return V::Size;
    if (auto v = bound(schema, "exclusiveMinimum"); v && x <= *v) return V::Size;
    if (auto v = bound(schema, "exclusiveMaximum"); v && x >= *v) return V::Size;
    if (auto v = bound(schema, "multipleOf"); v && *v > 0) {
      double q = x / *v;
      if (std::fabs(q - std::round(q)) > 1e-9) return V::Size;
    }
  } else if (instance.is_string()) {
    const auto& s = instance.get_ref<const std::string&>();
    std::uint64_t len = ombry::utf8::count_chars(s);
    if (auto n = count(schema, "minLength"); n && len < *n) return V::Size;
    if (auto n = count(schema, "maxLength"); n && len > *n) return V::Size;
    if (const Json* p = json_member(schema, "pattern"); p && p->is_string()) {
      auto compiled = pattern_cache().get(p->get<std::string>(), kPatternSizeLimit);
      if (!compiled->re || !re2::RE2::PartialMatch(s, *compiled->re)) return V::Shape;
    }
  } else if (instance.is_array()) {
    if (auto n = count(schema, "minItems"); n && instance.size() < *n) return V::Size;
    if (auto n = count(schema, "maxItems"); n && instance.size() > *n) return V::Size;
    if (const Json* items = json_member(schema, "items"); items && items->is_object()) {
      for (const auto& e : instance)
        if (auto v = validate_instance_rec(e, *items, depth + 1)) return v;
    }
  } else if (instance.is_object()) {
    if (const Json* req = json_member(schema, "required"); req && req->is_array()) {
      for (const auto& r : *req)
        if (r.is_string() && !instance.contains(r.get_ref<const std::string&>()))
          return V::Required;
    }
    if (auto n = count(schema, "minProperties"); n && instance.size() < *n) return V::Size;
    if (auto n = count(schema, "maxProperties"); n && instance.size() > *n) return V::Size;
    const Json* props = json_member(schema, "properties");
    const Json* additional = json_member(schema, "additionalProperties");
    for (auto it = instance.begin(); it != instance.end(); ++it) {
      const Json* sub = props && props->is_object() ? json_member(*props, it.key()) : nullptr;
      if (sub) {
        if (auto v = validate_instance_rec(it.value(), *sub, depth + 1)) return v;
      } else if (additional && additional->is_boolean() && !additional->get<bool>()) {
        return V::Shape;
      } else if (additional && additional->is_object()) {
        if (auto v = validate_instance_rec(it.value(), *additional, depth + 1)) return v;
      }
    }
  }
  return std::nullopt;
}

const re2::RE2& tool_name_re() {
  // Function-local statics: compiled once, safely under concurrent first use.
  static const re2::RE2 re{std::string(TOOL_NAME_PATTERN)};
  static const bool valid = [] {
    if (!re.ok()) {
      std::fputs("TOOL_NAME_PATTERN is valid\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)valid;
  return re;
}

}  // namespace ombry_core::types::json_schema_subset
