#include "cal/payload/value_read.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "core/json.h"

namespace ombry_cal::payload {

namespace {

using json = nlohmann::json;
using VK = Value::Kind;

struct Variant {
  const char* tag;
  const char* name;
  const char* field;
};
// In position order: a numeric tag is this index.
constexpr std::array<Variant, 6> kVariants = {{{"string", "String", "value"},
                                               {"number", "Number", "value"},
                                               {"boolean", "Boolean", "value"},
                                               {"array", "Array", "values"},
                                               {"hash", "Hash", "value"},
                                               {"parameter", "Parameter", "name"}}};

JsonReadError fail(std::string m) { return JsonReadError{std::move(m)}; }
JsonReadError invalid_type(const json& found, std::string_view wanted) {
  return fail("invalid type: " + ombry_core::describe_json(found) + ", expected " +
              std::string(wanted));
}
JsonReadError invalid_length(std::size_t n, std::string_view wanted) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(wanted));
}
JsonReadError missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}
JsonReadError duplicate_field(std::string_view key) {
  return fail("duplicate field `" + std::string(key) + "`");
}

ReadResult<std::size_t> read_tag(const json& tag, bool top) {
  if (tag.is_string()) {
    const auto& t = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants.size(); ++i)
      if (t == kVariants[i].tag) return i;
    std::string m = "unknown variant `" + t + "`, expected one of ";
    for (std::size_t i = 0; i < kVariants.size(); ++i)
      m += (i ? ", `" : "`") + std::string(kVariants[i].tag) + "`";
    return ombry::err(fail(std::move(m)));
  }
  if (!top &&
      (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0))) {
    std::uint64_t i = tag.is_number_unsigned()
                          ? tag.get<std::uint64_t>()
                          : static_cast<std::uint64_t>(tag.get<std::int64_t>());
    if (i < kVariants.size()) return static_cast<std::size_t>(i);
    return ombry::err(fail("invalid value: " + ombry_core::describe_json(tag) +
                           ", expected variant index 0 <= i < 6"));
  }
  return ombry::err(invalid_type(tag, "variant identifier"));
}

// Reads a value tree; only the root is read by the top-level tag rule.
ReadResult<Value> read_tree(const json& doc, bool top_root) {
  Value root;
  struct Step {
    const json* src;
    Value* dst;
    bool top;
  };
  std::vector<Step> work{{&doc, &root, top_root}};
  while (!work.empty()) {
    Step s = work.back();
    work.pop_back();
    const json& src = *s.src;
    const json* tag = nullptr;
    const json* field = nullptr;
    std::size_t variant = 0;
    if (src.is_object()) {
      auto k = src.find("kind");
      if (k == src.end()) return ombry::err(missing_field("kind"));
      variant = TRY(read_tag(*k, s.top));
      auto f = src.find(kVariants[variant].field);
      if (f == src.end()) return ombry::err(missing_field(kVariants[variant].field));
      field = &*f;
    } else if (src.is_array()) {
      if (src.empty()) return ombry::err(missing_field("kind"));
      tag = &src[0];
      variant = TRY(read_tag(*tag, s.top));
      if (src.size() == 1) {
        return ombry::err(invalid_length(
            0,
            "struct variant Value::" + std::string(kVariants[variant].name) + " with 1 element"));
      }
      if (src.size() > 2)
        return ombry::err(invalid_length(src.size() - 1, "1 element in sequence"));
      field = &src[1];
    } else {
      return ombry::err(invalid_type(src, "internally tagged enum Value"));
    }
    Value& dst = *s.dst;
    dst.kind = static_cast<VK>(variant);
    switch (dst.kind) {
      case VK::string:
      case VK::hash:
      case VK::parameter:
        if (!field->is_string()) return ombry::err(invalid_type(*field, "a string"));
        dst.text = field->get<std::string>();
        break;
      case VK::number:
        if (!field->is_number()) return ombry::err(invalid_type(*field, "f64"));
        dst.number = field->get<double>();
        break;
      case VK::boolean:
        if (!field->is_boolean()) return ombry::err(invalid_type(*field, "a boolean"));
        dst.boolean = field->get<bool>();
        break;
      case VK::array:
        if (!field->is_array()) return ombry::err(invalid_type(*field, "a sequence"));
        dst.items.resize(field->size());
        // Reverse, so the first element's failure is the one reported.
        for (std::size_t i = field->size(); i-- > 0;)
          work.push_back({&(*field)[i], &dst.items[i], false});
        break;
    }
  }
  return root;
}

ReadResult<std::optional<Value>> read_optional_top(const json& v) {
  if (v.is_null()) return std::optional<Value>{};
  Value out = TRY(read_tree(v, true));
  return std::optional<Value>{std::move(out)};
}

// ---- Text ----

// A cursor over the document that knows lines and columns.
class TextCursor {
 public:
  explicit TextCursor(JsonTextReader& r) : r_(r) {}

  void ws() {
    while (r_.pos < r_.text.size() && (r_.text[r_.pos] == ' ' || r_.text[r_.pos] == '\t' ||
                                       r_.text[r_.pos] == '\n' || r_.text[r_.pos] == '\r'))
      ++r_.pos;
  }
  bool at_end() const { return r_.pos >= r_.text.size(); }
  char peek() const { return at_end() ? '\0' : r_.text[r_.pos]; }
  std::size_t pos() const { return r_.pos; }
  void advance(std::size_t n = 1) { r_.pos += n; }

  // " at line L column C" for the last byte consumed before `end`.
  std::string where(std::size_t end) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end && i < r_.text.size(); ++i) {
      if (r_.text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " +
           std::to_string(end >= line_start ? end - line_start : 0);
  }
  JsonReadError at(JsonReadError e, std::size_t end) const {
    e.message += where(end);
    return e;
  }

  // Reads one JSON value starting here into a parsed form, refusing a
  // duplicate key and nesting past the reader's limit.
  ReadResult<json> value(std::size_t extra_depth) {
    ws();
    std::size_t start = r_.pos;
    std::size_t depth = r_.depth + extra_depth;
    bool in_string = false;
    std::size_t i = start;
    std::size_t open = 0;
    for (; i < r_.text.size(); ++i) {
      char ch = r_.text[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (open == 0) {
            ++i;
            break;
          }
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '[' || ch == '{') {
        ++open;
        if (depth + open >= r_.max_depth)
          return ombry::err(at(fail("recursion limit exceeded"), i + 1));
      } else if (ch == ']' || ch == '}') {
        if (open == 0) break;
        if (--open == 0) {
          ++i;
          break;
        }
      } else if (open == 0 &&
                 (ch == ',' || ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == ':')) {
        break;
      }
    }
    // A backslash as the last byte steps past the end.
    i = std::min(i, r_.text.size());
    std::string_view slice = r_.text.substr(start, i - start);
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (event == json::parse_event_t::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == json::parse_event_t::key && !keys.empty() && parsed.is_string() &&
                 !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
        duplicate = parsed.get<std::string>();
      }
      return true;
    };
    try {
      json doc = json::parse(slice.begin(), slice.end(), callback);
      r_.pos = i;
      if (duplicate) return ombry::err(at(duplicate_field(*duplicate), i));
      return doc;
    } catch (const json::parse_error& e) {
      std::string m = e.what();
      // Keep the reader's own wording, with the document's position.
      auto colon = m.find(": ");
      if (colon != std::string::npos) m = m.substr(colon + 2);
      std::size_t off = start + (e.byte > 0 ? e.byte - 1 : 0);
      return ombry::err(at(fail(std::move(m)), std::min(off + 1, r_.text.size())));
    } catch (const json::exception& e) {
      return ombry::err(at(fail(e.what()), i));
    }
  }

  // A JSON string key at the cursor, unescaped.
  ReadResult<std::string> key() {
    ws();
    if (peek() != '"') return ombry::err(at(fail("key must be a string"), pos() + 1));
    json k = TRY(value(0));
    return k.get<std::string>();
  }

  ReadResult<void> expect(char ch, const char* what) {
    ws();
    if (peek() != ch) {
      if (at_end()) return ombry::err(at(fail(std::string("EOF while parsing ") + what), pos()));
      return ombry::err(at(fail(std::string("expected `") + ch + "`"), pos() + 1));
    }
    advance();
    return {};
  }

 private:
  JsonTextReader& r_;
};

ReadResult<std::optional<Value>> optional_value_at(TextCursor& c, std::size_t extra_depth) {
  json v = TRY(c.value(extra_depth));
  auto out = read_optional_top(v);
  if (!out.ok()) return ombry::err(c.at(std::move(out).error(), c.pos()));
  return out;
}

ReadResult<QueryParam> param_object(TextCursor& c) {
  QueryParam p;
  bool have_name = false;
  bool have_default = false;
  c.advance();  // '{'
  c.ws();
  if (c.peek() == '}') {
    c.advance();
    return ombry::err(c.at(missing_field("name"), c.pos()));
  }
  while (true) {
    std::string key = TRY(c.key());
    TRY(c.expect(':', "an object"));
    if (key == "name") {
      if (have_name) return ombry::err(c.at(duplicate_field("name"), c.pos()));
      have_name = true;
      json v = TRY(c.value(2));
      if (!v.is_string()) return ombry::err(c.at(invalid_type(v, "a string"), c.pos()));
      p.name = v.get<std::string>();
    } else if (key == "default") {
      if (have_default) return ombry::err(c.at(duplicate_field("default"), c.pos()));
      have_default = true;
      p.default_value = TRY(optional_value_at(c, 2));
    } else {
      TRY(c.value(2));  // other keys only need to be well formed
    }
    c.ws();
    if (c.peek() == ',') {
      c.advance();
      continue;
    }
    TRY(c.expect('}', "an object"));
    break;
  }
  if (!have_name) return ombry::err(c.at(missing_field("name"), c.pos()));
  return p;
}

ReadResult<QueryParam> param_array(TextCursor& c) {
  QueryParam p;
  c.advance();  // '['
  std::size_t found = 0;
  while (true) {
    c.ws();
    if (c.peek() == ']') {
      c.advance();
      if (found < 2)
        return ombry::err(
            c.at(invalid_length(found, "struct QueryParam with 2 elements"), c.pos()));
      return p;
    }
    if (found == 2) return ombry::err(c.at(fail("trailing characters"), c.pos() + 1));
    if (found == 0) {
      json v = TRY(c.value(2));
      if (!v.is_string()) return ombry::err(c.at(invalid_type(v, "a string"), c.pos()));
      p.name = v.get<std::string>();
    } else {
      p.default_value = TRY(optional_value_at(c, 2));
    }
    ++found;
    c.ws();
    if (c.peek() == ',') {
      c.advance();
    } else if (c.peek() != ']') {
      TRY(c.expect(']', "a list"));
    }
  }
}

}  // namespace

ReadResult<Value> value_from_json(const json& v) { return read_tree(v, false); }

ReadResult<std::vector<Value>> values_from_json(const json& v) {
  if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
  std::vector<Value> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(read_tree(e, false)));
  return out;
}

ReadResult<std::optional<Value>> optional_value_from_json(const json& v) {
  return read_optional_top(v);
}

ReadResult<std::vector<QueryParam>> query_params_from_json(const json& v) {
  if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
  std::vector<QueryParam> out;
  for (const auto& e : v) {
    QueryParam p;
    if (e.is_object()) {
      auto name = e.find("name");
      if (name == e.end()) return ombry::err(missing_field("name"));
      if (!name->is_string()) return ombry::err(invalid_type(*name, "a string"));
      p.name = name->get<std::string>();
      auto def = e.find("default");
      if (def != e.end()) p.default_value = TRY(read_optional_top(*def));
    } else if (e.is_array()) {
      if (e.size() < 2)
        return ombry::err(invalid_length(e.size(), "struct QueryParam with 2 elements"));
      if (e.size() > 2) return ombry::err(invalid_length(e.size(), "fewer elements in array"));
      if (!e[0].is_string()) return ombry::err(invalid_type(e[0], "a string"));
      p.name = e[0].get<std::string>();
      p.default_value = TRY(read_optional_top(e[1]));
    } else {
      return ombry::err(invalid_type(e, "struct QueryParam"));
    }
    out.push_back(std::move(p));
  }
  return out;
}

ReadResult<std::optional<Value>> optional_value_from_json_text(JsonTextReader& r) {
  TextCursor c(r);
  return optional_value_at(c, 0);
}

ReadResult<std::vector<QueryParam>> query_params_from_json_text(JsonTextReader& r) {
  TextCursor c(r);
  c.ws();
  if (c.peek() != '[') {
    json v = TRY(c.value(0));
    return ombry::err(c.at(invalid_type(v, "a sequence"), c.pos()));
  }
  if (r.depth + 1 >= r.max_depth)
    return ombry::err(c.at(fail("recursion limit exceeded"), c.pos() + 1));
  c.advance();
  std::vector<QueryParam> out;
  c.ws();
  if (c.peek() == ']') {
    c.advance();
    return out;
  }
  while (true) {
    c.ws();
    char ch = c.peek();
    if (ch == '{' || ch == '[') {
      if (r.depth + 2 >= r.max_depth)
        return ombry::err(c.at(fail("recursion limit exceeded"), c.pos() + 1));
      out.push_back(TRY(ch == '{' ? param_object(c) : param_array(c)));
    } else {
      json v = TRY(c.value(1));
      return ombry::err(c.at(invalid_type(v, "struct QueryParam"), c.pos()));
    }
    c.ws();
    if (c.peek() == ',') {
      c.advance();
      continue;
    }
    TRY(c.expect(']', "a list"));
    return out;
  }
}

}  // namespace ombry_cal::payload
