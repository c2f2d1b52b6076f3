#include "cal/condition_read.h"

#include <array>
#include <vector>

#include "cal/payload/value_read.h"
#include "core/json.h"

namespace ombry_cal {

namespace {

using json = nlohmann::json;
using K = Condition::Kind;

struct VariantInfo {
  const char* tag;
  const char* name;
  std::array<const char*, 3> fields;
  std::size_t field_count;
};

// In position order; the position is the variant's number.
constexpr std::array<VariantInfo, 11> kVariants = {{
    {"comparison", "Comparison", {"field", "comparator", "value"}, 3},
    {"in", "In", {"field", "values", nullptr}, 2},
    {"not_in", "NotIn", {"field", "values", nullptr}, 2},
    {"is_null", "IsNull", {"field", nullptr, nullptr}, 1},
    {"is_not_null", "IsNotNull", {"field", nullptr, nullptr}, 1},
    {"contains", "Contains", {"field", "value", nullptr}, 2},
    {"starts_with", "StartsWith", {"field", "value", nullptr}, 2},
    {"and", "And", {"left", "right", nullptr}, 2},
    {"or", "Or", {"left", "right", nullptr}, 2},
    {"not", "Not", {"inner", nullptr, nullptr}, 1},
    {"is_category", "IsCategory", {"field", "category", nullptr}, 2},
}};

constexpr std::array<const char*, 6> kComparators = {"eq", "not_eq", "gte", "lte", "gt", "lt"};

JsonReadError fail(std::string m) { return JsonReadError{std::move(m)}; }
JsonReadError condition_invalid_type(const json& found, std::string_view wanted) {
  return fail("invalid type: " + ombry_core::describe_json(found) + ", expected " +
              std::string(wanted));
}
JsonReadError missing(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}
template <std::size_t N>
JsonReadError unknown_variant(const std::string& found, const std::array<const char*, N>& names) {
  std::string m = "unknown variant `" + found + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) m += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return fail(m);
}

std::string expected_len(const VariantInfo& v) {
  return "struct variant Condition::" + std::string(v.name) + " with " +
         std::to_string(v.field_count) + (v.field_count == 1 ? " element" : " elements");
}

ombry::Result<std::size_t, JsonReadError> read_tag(const json& tag, bool root) {
  if (tag.is_string()) {
    const auto& t = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants.size(); ++i)
      if (t == kVariants[i].tag) return i;
    std::array<const char*, 11> tags{};
    for (std::size_t i = 0; i < 11; ++i) tags[i] = kVariants[i].tag;
    return ombry::err(unknown_variant(t, tags));
  }
  if (!root) {
    if (auto u = ombry_core::json_as_u64(tag)) {
      if (*u < kVariants.size()) return static_cast<std::size_t>(*u);
      return ombry::err(fail("invalid value: " + ombry_core::describe_json(tag) +
                             ", expected variant index 0 <= i < 11"));
    }
  }
  return ombry::err(condition_invalid_type(tag, "variant identifier"));
}

ombry::Result<std::string, JsonReadError> read_text(const json& v) {
  if (!v.is_string()) return ombry::err(condition_invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Values inside a condition follow the value reader below the top level,
// so a variant's position may stand for its tag.
ombry::Result<std::vector<Value>, JsonReadError> read_values(const json& v) {
  return payload::values_from_json(v);
}

// One pending step of the walk.
struct Step {
  enum class Op { Read, CheckMissing, CheckLength } op = Op::Read;
  const json* src = nullptr;
  Condition* dst = nullptr;
  std::size_t depth = 0;
  bool root = false;
  // CheckMissing: the variant and which of its fields were seen.
  std::size_t variant = 0;
  std::array<bool, 3> seen{};
  // CheckLength: fields read and elements given.
  std::size_t fields_given = 0;
};

// Reads one non-condition field into `dst`.
ombry::Result<void, JsonReadError> read_leaf_field(std::string_view key, const json& v,
                                                   Condition& dst) {
  if (key == "field") {
    dst.field = TRY(read_text(v));
  } else if (key == "comparator") {
    dst.comparator = TRY(comparator_from_json(v));
  } else if (key == "value") {
    if (dst.kind == K::comparison) {
      dst.value = TRY(payload::value_from_json(v));
    } else {
      dst.text = TRY(read_text(v));
    }
  } else if (key == "values") {
    dst.values = TRY(read_values(v));
  } else if (key == "category") {
    dst.text = TRY(read_text(v));
  }
  return {};
}

bool is_condition_field(std::string_view key) {
  return key == "left" || key == "right" || key == "inner";
}

Condition* child_slot(Condition& c, std::string_view key) {
  auto& slot = key == "right" ? c.right : c.left;
  slot = std::make_unique<Condition>();
  return slot.get();
}

ombry::Result<Condition, JsonReadError> read_tree(const json& value, bool root_is_strict) {
  Condition root;
  std::vector<Step> work;
  work.push_back({Step::Op::Read, &value, &root, 1, root_is_strict});
  while (!work.empty()) {
    Step s = work.back();
    work.pop_back();
    if (s.op == Step::Op::CheckMissing) {
      const auto& v = kVariants[s.variant];
      for (std::size_t i = 0; i < v.field_count; ++i)
        if (!s.seen[i]) return ombry::err(missing(v.fields[i]));
      continue;
    }
    if (s.op == Step::Op::CheckLength) {
      const auto& v = kVariants[s.variant];
      if (s.fields_given < v.field_count) {
        return ombry::err(fail("invalid length " + std::to_string(s.fields_given) + ", expected " +
                               expected_len(v)));
      }
      return ombry::err(
          fail("invalid length " + std::to_string(s.fields_given) + ", expected " +
               (v.field_count == 1 ? std::string("1 element in sequence")
                                   : std::to_string(v.field_count) + " elements in sequence")));
    }
    if (s.depth > kMaxConditionDepth) return ombry::err(fail("recursion limit exceeded"));
    const json& src = *s.src;
    Condition& dst = *s.dst;
    if (src.is_object()) {
      auto kind = src.find("kind");
      if (kind == src.end()) return ombry::err(missing("kind"));
      std::size_t variant = TRY(read_tag(*kind, s.root));
      const auto& info = kVariants[variant];
      dst.kind = static_cast<K>(variant);
      Step check{Step::Op::CheckMissing};
      check.variant = variant;
      // Leaf fields are read in key order now; condition fields are read in
      // key order after them, which is the same order because the only
      // fields of and, or and not are conditions.
      std::vector<Step> children;
      for (auto it = src.begin(); it != src.end(); ++it) {
        const auto& key = it.key();
        std::size_t f = 0;
        while (f < info.field_count && key != info.fields[f]) ++f;
        if (f == info.field_count) continue;  // unknown keys are skipped
        check.seen[f] = true;
        if (is_condition_field(key)) {
          children.push_back({Step::Op::Read, &it.value(), child_slot(dst, key), s.depth + 1});
        } else {
          TRY(read_leaf_field(key, it.value(), dst));
        }
      }
      work.push_back(check);
      for (auto c = children.rbegin(); c != children.rend(); ++c) work.push_back(*c);
      continue;
    }
    if (src.is_array()) {
      if (src.empty()) return ombry::err(missing("kind"));
      std::size_t variant = TRY(read_tag(src[0], s.root));
      const auto& info = kVariants[variant];
      dst.kind = static_cast<K>(variant);
      std::size_t given = src.size() - 1;
      std::size_t n = std::min(given, info.field_count);
      std::vector<Step> children;
      for (std::size_t f = 0; f < n; ++f) {
        std::string_view key = info.fields[f];
        if (is_condition_field(key)) {
          children.push_back({Step::Op::Read, &src[f + 1], child_slot(dst, key), s.depth + 1});
        } else {
          TRY(read_leaf_field(key, src[f + 1], dst));
        }
      }
      if (given != info.field_count) {
        Step len{Step::Op::CheckLength};
        len.variant = variant;
        len.fields_given = given < info.field_count ? n : given;
        work.push_back(len);
      }
      for (auto c = children.rbegin(); c != children.rend(); ++c) work.push_back(*c);
      continue;
    }
    return ombry::err(condition_invalid_type(src, "internally tagged enum Condition"));
  }
  return root;
}

}  // namespace

ombry::Result<Comparator, JsonReadError> comparator_from_json(const json& v) {
  auto by_name = [](const std::string& name) -> ombry::Result<Comparator, JsonReadError> {
    for (std::size_t i = 0; i < kComparators.size(); ++i)
      if (name == kComparators[i]) return static_cast<Comparator>(i);
    return ombry::err(unknown_variant(name, kComparators));
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) {
      return ombry::err(fail("invalid value: " + ombry_core::describe_json(v) +
                             ", expected map with a single key"));
    }
    Comparator c = TRY(by_name(v.begin().key()));
    const json& unit = v.begin().value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
      return ombry::err(condition_invalid_type(unit, "unit"));
    }
    return c;
  }
  return ombry::err(condition_invalid_type(v, "string or map"));
}

ombry::Result<Condition, JsonReadError> root_condition_from_json(const json& value) {
  return read_tree(value, true);
}

ombry::Result<Condition, JsonReadError> condition_from_json(const json& value) {
  return read_tree(value, false);
}

}  // namespace ombry_cal
