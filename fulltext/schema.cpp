#include "fulltext/schema.h"

#include "fulltext/json_util.h"

namespace ombry::fulltext {

using json_util::Json;
using json_util::JsonError;

std::optional<Type> type_from_code(uint8_t c) {
  switch (c) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(c);
    default:
      return std::nullopt;
  }
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Str:
      return "Str";
    case Type::U64:
      return "U64";
    case Type::I64:
      return "I64";
    case Type::F64:
      return "F64";
    case Type::Bool:
      return "Bool";
    case Type::Date:
      return "Date";
    case Type::Facet:
      return "Facet";
    case Type::Bytes:
      return "Bytes";
    case Type::Json:
      return "Json";
    case Type::IpAddr:
      return "IpAddr";
  }
  return "";
}

std::string_view record_option_name(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic:
      return "basic";
    case IndexRecordOption::WithFreqs:
      return "freq";
    case IndexRecordOption::WithFreqsAndPositions:
      return "position";
  }
  return "basic";
}

namespace {

constexpr const char* kTypeNames[] = {"text", "u64",   "i64",   "f64",         "bool",
                                      "date", "facet", "bytes", "json_object", "ip_addr"};
constexpr const char* kPrecisionNames[] = {"seconds", "milliseconds", "microseconds",
                                           "nanoseconds"};

}  // namespace

Type FieldType::value_type() const {
  static constexpr Type kTypes[] = {Type::Str,  Type::U64,   Type::I64,   Type::F64,  Type::Bool,
                                    Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};
  return kTypes[static_cast<size_t>(kind_)];
}

std::optional<IndexRecordOption> FieldType::index_record_option() const {
  auto basic_if = [](bool b) {
    return b ? std::optional<IndexRecordOption>(IndexRecordOption::Basic) : std::nullopt;
  };
  switch (kind_) {
    case Kind::Str: {
      const auto& o = std::get<TextOptions>(options_);
      return o.indexing ? std::optional(o.indexing->record) : std::nullopt;
    }
    case Kind::JsonObject: {
      const auto& o = std::get<JsonObjectOptions>(options_);
      return o.indexing ? std::optional(o.indexing->record) : std::nullopt;
    }
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool:
      return basic_if(std::get<NumericOptions>(options_).indexed);
    case Kind::Date:
      return basic_if(std::get<DateOptions>(options_).indexed);
    case Kind::Facet:
      return IndexRecordOption::Basic;
    case Kind::Bytes:
      return basic_if(std::get<BytesOptions>(options_).indexed);
    case Kind::IpAddr:
      return basic_if(std::get<IpAddrOptions>(options_).indexed);
  }
  return std::nullopt;
}

bool FieldType::has_fieldnorms() const {
  switch (kind_) {
    case Kind::Str: {
      const auto& o = std::get<TextOptions>(options_);
      return o.indexing && o.indexing->fieldnorms;
    }
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool: {
      const auto& o = std::get<NumericOptions>(options_);
      return o.indexed && o.fieldnorms;
    }
    case Kind::Date: {
      const auto& o = std::get<DateOptions>(options_);
      return o.indexed && o.fieldnorms;
    }
    case Kind::Bytes: {
      const auto& o = std::get<BytesOptions>(options_);
      return o.indexed && o.fieldnorms;
    }
    case Kind::IpAddr: {
      const auto& o = std::get<IpAddrOptions>(options_);
      return o.indexed && o.fieldnorms;
    }
    case Kind::Facet:
    case Kind::JsonObject:
      return false;
  }
  return false;
}

bool FieldType::is_fast() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else if constexpr (std::is_same_v<T, TextOptions> ||
                             std::is_same_v<T, JsonObjectOptions>) {
          return o.fast.is_fast();
        } else {
          return o.fast;
        }
      },
      options_);
}

bool FieldType::is_stored() const {
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

std::optional<std::string> FieldType::indexing_tokenizer() const {
  if (auto* t = std::get_if<TextOptions>(&options_))
    return t->indexing ? std::optional(t->indexing->tokenizer) : std::nullopt;
  if (auto* j = std::get_if<JsonObjectOptions>(&options_))
    return j->indexing ? std::optional(j->indexing->tokenizer) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> FieldType::fast_value_tokenizer() const {
  if (auto* t = std::get_if<TextOptions>(&options_)) return t->fast.with_tokenizer;
  if (auto* j = std::get_if<JsonObjectOptions>(&options_)) return j->fast.with_tokenizer;
  return std::nullopt;
}

Result<FieldEntry, TindrelError> FieldEntry::create(std::string name, FieldType type) {
  if (name.empty() || name[0] == '-') {
    return err(TindrelError::schema_error("Field name must not be empty nor begin with '-': " +
                                          debug_quote(name)));
  }
  return FieldEntry{std::move(name), std::move(type)};
}

Result<Field, TindrelError> SchemaBuilder::add_field(FieldEntry entry) {
  const Field f = static_cast<Field>(fields_.size());
  if (!fields_map_.emplace(entry.name, f).second) {
    return err(TindrelError::schema_error("Field already exists in schema " + entry.name));
  }
  fields_.push_back(std::move(entry));
  return f;
}

Schema SchemaBuilder::build() {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  fields_.clear();
  fields_map_.clear();
  return Schema(std::move(inner));
}

const FieldEntry& Schema::entry(Field f) const {
  if (f >= inner_->fields.size()) fatal("field " + std::to_string(f) + " is not in the schema");
  return inner_->fields[f];
}

std::optional<Field> Schema::get_field(std::string_view name) const {
  auto it = inner_->fields_map.find(std::string(name));
  if (it == inner_->fields_map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  if (auto f = get_field(path)) return std::pair{*f, std::string_view()};
  std::vector<size_t> dots;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  for (size_t k = dots.size(); k-- > 0;) {
    size_t p = dots[k];
    std::string_view head = path.substr(0, p), rest = path.substr(p + 1);
    if (auto f = get_field(head)) return std::pair{*f, rest};
    std::string unescaped;
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\\' && i + 1 < head.size()) ++i;
      unescaped += head[i];
    }
    if (auto f = get_field(unescaped)) return std::pair{*f, rest};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- JSON

namespace {

Json indexing_json(const TextFieldIndexing& i) {
  Json o = Json::object();
  o["record"] = record_option_name(i.record);
  o["fieldnorms"] = i.fieldnorms;
  o["tokenizer"] = i.tokenizer;
  return o;
}

Json fast_json(const FastFieldTextOptions& f) {
  if (f.with_tokenizer) return Json{{"with_tokenizer", *f.with_tokenizer}};
  return f.enabled;
}

Json options_json(const FieldType& t) {
  Json o = Json::object();
  if (auto* x = t.options<TextOptions>()) {
    if (x->indexing) o["indexing"] = indexing_json(*x->indexing);
    o["stored"] = x->stored;
    o["fast"] = fast_json(x->fast);
    if (x->coerce) o["coerce"] = true;
  } else if (auto* n = t.options<NumericOptions>()) {
    o["indexed"] = n->indexed;
    o["fieldnorms"] = n->fieldnorms;
    o["fast"] = n->fast;
    o["stored"] = n->stored;
    if (n->coerce) o["coerce"] = true;
  } else if (auto* d = t.options<DateOptions>()) {
    o["indexed"] = d->indexed;
    o["fieldnorms"] = d->fieldnorms;
    o["fast"] = d->fast;
    o["stored"] = d->stored;
    o["precision"] = kPrecisionNames[static_cast<size_t>(d->precision)];
  } else if (auto* f = t.options<FacetOptions>()) {
    o["stored"] = f->stored;
  } else if (auto* b = t.options<BytesOptions>()) {
    o["indexed"] = b->indexed;
    o["fieldnorms"] = b->fieldnorms;
    o["fast"] = b->fast;
    o["stored"] = b->stored;
  } else if (auto* j = t.options<JsonObjectOptions>()) {
    o["stored"] = j->stored;
    o["indexing"] = j->indexing ? indexing_json(*j->indexing) : Json(nullptr);
    o["fast"] = fast_json(j->fast);
    o["expand_dots_enabled"] = j->expand_dots_enabled;
  } else if (auto* ip = t.options<IpAddrOptions>()) {
    o["fast"] = ip->fast;
    o["stored"] = ip->stored;
    o["indexed"] = ip->indexed;
    o["fieldnorms"] = ip->fieldnorms;
  }
  return o;
}

Result<bool, JsonError> opt_bool(const Json* v, bool dflt) {
  if (!v) return dflt;
  return json_util::as_bool(*v);
}

Result<size_t, JsonError> variant_name(const Json& v, const char* const* names, size_t n) {
  if (!v.is_string()) return err(json_util::type_error(v, "variant identifier"));
  const std::string s = v.get<std::string>();
  std::string expected;
  for (size_t i = 0; i < n; ++i) {
    if (s == names[i]) return i;
    expected += (i ? (i + 1 == n ? " or `" : ", `") : "`") + std::string(names[i]) + "`";
  }
  return err(JsonError{
      false, "unknown variant `" + s + "`, expected " + (n > 1 ? "one of " : "") + expected});
}

Result<std::optional<TextFieldIndexing>, JsonError> read_indexing(const Json* v) {
  if (!v || v->is_null()) return std::optional<TextFieldIndexing>();
  auto m =
      TRY(json_util::record(*v, "struct TextFieldIndexing", {"record", "fieldnorms", "tokenizer"}));
  TextFieldIndexing i;
  if (m[0]) {
    static const char* const kRec[] = {"basic", "freq", "position"};
    i.record = static_cast<IndexRecordOption>(TRY(variant_name(*m[0], kRec, 3)));
  }
  i.fieldnorms = TRY(opt_bool(m[1], true));
  if (m[2]) i.tokenizer = TRY(json_util::as_string(*m[2]));
  return std::optional<TextFieldIndexing>(i);
}

Result<FastFieldTextOptions, JsonError> read_fast_text(const Json* v) {
  FastFieldTextOptions f;
  if (!v) return f;
  if (v->is_boolean()) {
    f.enabled = v->get<bool>();
    return f;
  }
  if (v->is_object()) {
    auto it = v->find("with_tokenizer");
    if (it == v->end()) {
      return err(JsonError{false,
                           "data did not match any variant of untagged enum "
                           "FastFieldTextOptions"});
    }
    f.with_tokenizer = TRY(json_util::as_string(*it));
    return f;
  }
  return err(JsonError{false,
                       "data did not match any variant of untagged enum "
                       "FastFieldTextOptions"});
}

Result<FieldType, JsonError> read_field_type(const std::string& type, const Json& opts) {
  using K = FieldType::Kind;
  size_t idx = TRY(variant_name(Json(type), kTypeNames, 10));
  switch (static_cast<K>(idx)) {
    case K::Str: {
      auto m = TRY(
          json_util::record(opts, "struct TextOptions", {"indexing", "stored", "fast", "coerce"}));
      TextOptions o;
      o.indexing = TRY(read_indexing(m[0]));
      o.stored = TRY(opt_bool(m[1], false));
      o.fast = TRY(read_fast_text(m[2]));
      o.coerce = TRY(opt_bool(m[3], false));
      return FieldType::text(std::move(o));
    }
    case K::U64:
    case K::I64:
    case K::F64:
    case K::Bool: {
      const char* what = "struct NumericOptionsDeser";
      auto m =
          TRY(json_util::record(opts, what, {"indexed", "fieldnorms", "fast", "stored", "coerce"}));
      TRY(json_util::require(m, opts, what, {{0, "indexed"}, {3, "stored"}}));
      NumericOptions o;
      o.indexed = TRY(json_util::as_bool(*m[0]));
      o.fieldnorms = TRY(opt_bool(m[1], o.indexed));
      o.fast = TRY(opt_bool(m[2], false));
      o.stored = TRY(json_util::as_bool(*m[3]));
      o.coerce = TRY(opt_bool(m[4], false));
      return FieldType::numeric(static_cast<K>(idx), o);
    }
    case K::Date: {
      const char* what = "struct DateOptions";
      auto m = TRY(
          json_util::record(opts, what, {"indexed", "fieldnorms", "fast", "stored", "precision"}));
      TRY(json_util::require(m, opts, what, {{0, "indexed"}, {1, "fieldnorms"}, {3, "stored"}}));
      DateOptions o;
      o.indexed = TRY(json_util::as_bool(*m[0]));
      o.fieldnorms = TRY(json_util::as_bool(*m[1]));
      o.fast = TRY(opt_bool(m[2], false));
      o.stored = TRY(json_util::as_bool(*m[3]));
      if (m[4])
        o.precision = static_cast<DateTimePrecision>(TRY(variant_name(*m[4], kPrecisionNames, 4)));
      return FieldType::date(o);
    }
    case K::Facet: {
      auto m = TRY(json_util::record(opts, "struct FacetOptions", {"stored"}));
      TRY(json_util::require(m, opts, "struct FacetOptions", {{0, "stored"}}));
      return FieldType::facet(FacetOptions{TRY(json_util::as_bool(*m[0]))});
    }
    case K::Bytes: {
      const char* what = "struct BytesOptionsDeser";
      auto m = TRY(json_util::record(opts, what, {"indexed", "fieldnorms", "fast", "stored"}));
      TRY(json_util::require(m, opts, what, {{0, "indexed"}, {2, "fast"}, {3, "stored"}}));
      BytesOptions o;
      o.indexed = TRY(json_util::as_bool(*m[0]));
      o.fieldnorms = TRY(opt_bool(m[1], o.indexed));
      o.fast = TRY(json_util::as_bool(*m[2]));
      o.stored = TRY(json_util::as_bool(*m[3]));
      return FieldType::bytes(o);
    }
    case K::JsonObject: {
      const char* what = "struct JsonObjectOptions";
      auto m =
          TRY(json_util::record(opts, what, {"stored", "indexing", "fast", "expand_dots_enabled"}));
      TRY(json_util::require(m, opts, what, {{0, "stored"}, {2, "fast"}}));
      JsonObjectOptions o;
      o.stored = TRY(json_util::as_bool(*m[0]));
      o.indexing = TRY(read_indexing(m[1]));
      o.fast = TRY(read_fast_text(m[2]));
      o.expand_dots_enabled = TRY(opt_bool(m[3], false));
      return FieldType::json_object(std::move(o));
    }
    case K::IpAddr: {
      const char* what = "struct IpAddrOptions";
      auto m = TRY(json_util::record(opts, what, {"fast", "stored", "indexed", "fieldnorms"}));
      TRY(json_util::require(m, opts, what,
                             {{0, "fast"}, {1, "stored"}, {2, "indexed"}, {3, "fieldnorms"}}));
      IpAddrOptions o;
      o.fast = TRY(json_util::as_bool(*m[0]));
      o.stored = TRY(json_util::as_bool(*m[1]));
      o.indexed = TRY(json_util::as_bool(*m[2]));
      o.fieldnorms = TRY(json_util::as_bool(*m[3]));
      return FieldType::ip_addr(o);
    }
  }
  return err(JsonError{false, "unknown field type"});
}

Result<Schema, JsonError> schema_from_json(const Json& v) {
  if (!v.is_array()) return err(json_util::type_error(v, "struct Schema"));
  SchemaBuilder b;
  for (const auto& e : v) {
    auto m = TRY(json_util::record(e, "struct FieldEntry", {"name", "type", "options"}));
    TRY(json_util::require(m, e, "struct FieldEntry", {{0, "name"}, {1, "type"}, {2, "options"}}));
    std::string name = TRY(json_util::as_string(*m[0]));
    std::string type = TRY(json_util::as_string(*m[1]));
    FieldType ft = TRY(read_field_type(type, *m[2]));
    auto entry = FieldEntry::create(std::move(name), std::move(ft));
    if (!entry.ok()) return err(JsonError{false, entry.error().display()});
    auto added = b.add_field(std::move(entry).value());
    if (!added.ok()) return err(JsonError{false, added.error().display()});
  }
  return b.build();
}

}  // namespace

std::string Schema::to_json() const {
  Json arr = Json::array();
  for (const auto& e : inner_->fields) {
    Json o = Json::object();
    o["name"] = e.name;
    o["type"] = kTypeNames[static_cast<size_t>(e.field_type.kind())];
    o["options"] = options_json(e.field_type);
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

Result<Schema, std::string> Schema::from_json(std::string_view text) {
  auto v = json_util::parse_strict(text);
  if (!v.ok()) return err(v.error().message);
  auto s = schema_from_json(*v);
  if (!s.ok()) return err(s.error().message);
  return *s;
}

}  // namespace ombry::fulltext
