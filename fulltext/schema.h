// Field types with their options, and the schema: the ordered list of an
// index's fields, each referred to by its position (`Field`). A `Schema` is
// immutable and shared between threads by reference count. Both read and
// write the JSON form kept in "meta.json"; a stored schema that does not read
// is an error value, never a stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/composite_file.h"
#include "fulltext/error.h"
#include "fulltext/postings_serializer.h"

namespace ombry::fulltext {

// The one-letter value-type code every term carries.
enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};
std::optional<Type> type_from_code(uint8_t code);
std::string_view type_name(Type t);

std::string_view record_option_name(IndexRecordOption o);  // "basic", "freq", "position"

enum class DateTimePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  bool operator==(const TextFieldIndexing&) const = default;
};

// Fast values of text: off/on, or on after the named tokenizer.
struct FastFieldTextOptions {
  bool enabled = false;
  std::optional<std::string> with_tokenizer;
  bool is_fast() const { return enabled || with_tokenizer.has_value(); }
  bool operator==(const FastFieldTextOptions&) const = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  bool operator==(const TextOptions&) const = default;
};
struct NumericOptions {
  bool indexed = false, fieldnorms = false, fast = false, stored = false, coerce = false;
  bool operator==(const NumericOptions&) const = default;
};
struct DateOptions {
  bool indexed = false, fieldnorms = false, fast = false, stored = false;
  DateTimePrecision precision = DateTimePrecision::Seconds;
  bool operator==(const DateOptions&) const = default;
};
struct FacetOptions {
  bool stored = false;
  bool operator==(const FacetOptions&) const = default;
};
struct BytesOptions {
  bool indexed = false, fieldnorms = false, fast = false, stored = false;
  bool operator==(const BytesOptions&) const = default;
};
struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  bool operator==(const JsonObjectOptions&) const = default;
};
struct IpAddrOptions {
  bool fast = false, stored = false, indexed = false, fieldnorms = false;
  bool operator==(const IpAddrOptions&) const = default;
};

class FieldType {
 public:
  enum class Kind : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
  static FieldType text(TextOptions o) { return FieldType(Kind::Str, std::move(o)); }
  static FieldType numeric(Kind k, NumericOptions o) { return FieldType(k, o); }
  static FieldType date(DateOptions o) { return FieldType(Kind::Date, o); }
  static FieldType facet(FacetOptions o) { return FieldType(Kind::Facet, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(Kind::Bytes, o); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(Kind::JsonObject, std::move(o));
  }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(Kind::IpAddr, o); }

  Kind kind() const { return kind_; }
  Type value_type() const;
  std::optional<IndexRecordOption> index_record_option() const;
  bool is_indexed() const { return index_record_option().has_value(); }
  bool has_fieldnorms() const;
  bool is_fast() const;
  bool is_stored() const;
  std::optional<std::string> indexing_tokenizer() const;
  std::optional<std::string> fast_value_tokenizer() const;

  template <class T>
  const T* options() const {
    return std::get_if<T>(&options_);
  }
  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Kind k, Options o) : kind_(k), options_(std::move(o)) {}
  Kind kind_;
  Options options_;
};

struct FieldEntry {
  std::string name;
  FieldType field_type;
  // Refuses an empty name and one beginning with "-".
  static Result<FieldEntry, TindrelError> create(std::string name, FieldType type);
};

class Schema;

class SchemaBuilder {
 public:
  // Refuses a name already in the builder ("Field already exists in schema {}").
  Result<Field, TindrelError> add_field(FieldEntry entry);
  Schema build();

 private:
  std::vector<FieldEntry> fields_;
  std::unordered_map<std::string, Field> fields_map_;
};

class Schema {
 public:
  Schema() : inner_(std::make_shared<const Inner>()) {}
  size_t num_fields() const { return inner_->fields.size(); }
  const FieldEntry& entry(Field f) const;
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  std::optional<Field> get_field(std::string_view name) const;
  // A field name, possibly followed by a JSON path: the field and the rest.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view path) const;

  std::string to_json() const;  // compact
  static Result<Schema, std::string> from_json(std::string_view text);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    std::unordered_map<std::string, Field> fields_map;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace ombry::fulltext
