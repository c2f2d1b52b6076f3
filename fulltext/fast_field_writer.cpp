#include "fulltext/fast_field_writer.h"

#include "fulltext/columnar_writer.h"

namespace ombry::fulltext {
namespace {

using columnar::ColumnType;
using columnar::NumericalValue;

constexpr uint32_t kJsonDepthBudget = 20;

int64_t truncate_to(int64_t nanos, DateTimePrecision p) {
  int64_t unit = 1;
  switch (p) {
    case DateTimePrecision::Seconds:
      unit = 1'000'000'000;
      break;
    case DateTimePrecision::Milliseconds:
      unit = 1'000'000;
      break;
    case DateTimePrecision::Microseconds:
      unit = 1'000;
      break;
    case DateTimePrecision::Nanoseconds:
      break;
  }
  return nanos / unit * unit;  // division truncates toward zero
}

Result<std::optional<TextAnalyzer>, TindrelError> fast_tokenizer(const FastFieldTextOptions& o,
                                                                 const TokenizerManager& m) {
  if (!o.with_tokenizer) return std::optional<TextAnalyzer>();
  auto a = m.get(*o.with_tokenizer);
  if (!a)
    return err(TindrelError::invalid_argument("Tokenizer " + debug_quote(*o.with_tokenizer) +
                                              " not found"));
  return std::optional<TextAnalyzer>(std::move(*a));
}

}  // namespace

FastFieldsWriter::FastFieldsWriter() : writer_(std::make_unique<columnar::ColumnarWriter>()) {}
FastFieldsWriter::FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
FastFieldsWriter& FastFieldsWriter::operator=(FastFieldsWriter&&) noexcept = default;
FastFieldsWriter::~FastFieldsWriter() = default;

Result<FastFieldsWriter, TindrelError> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, TokenizerManager tokenizers) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  w.column_names_by_field_.resize(n);
  w.tokenizers_by_field_.resize(n);
  w.precisions_by_field_.assign(n, DateTimePrecision::Seconds);
  w.expand_dots_by_field_.assign(n, false);
  w.forced_numeric_.assign(n, std::nullopt);
  for (Field f = 0; f < n; ++f) {
    const FieldEntry& e = schema.entry(f);
    const FieldType& t = e.field_type;
    if (!t.is_fast()) continue;
    w.column_names_by_field_[f] = e.name;
    columnar::ColumnarWriter& cw = *w.writer_;
    switch (t.kind()) {
      case FieldType::Kind::Str:
        w.tokenizers_by_field_[f] = TRY(fast_tokenizer(t.options<TextOptions>()->fast, tokenizers));
        cw.record_column_type(e.name, ColumnType::Str, false);
        break;
      case FieldType::Kind::Date:
        w.precisions_by_field_[f] = t.options<DateOptions>()->precision;
        cw.record_column_type(e.name, ColumnType::DateTime, false);
        break;
      case FieldType::Kind::JsonObject: {
        const auto* o = t.options<JsonObjectOptions>();
        w.tokenizers_by_field_[f] = TRY(fast_tokenizer(o->fast, tokenizers));
        w.expand_dots_by_field_[f] = o->expand_dots_enabled;
        break;
      }
      case FieldType::Kind::Facet:
        cw.record_column_type(e.name, ColumnType::Str, true);
        break;
      case FieldType::Kind::U64:
        cw.record_column_type(e.name, ColumnType::U64, false);
        w.forced_numeric_[f] = static_cast<uint8_t>(columnar::NumericalType::U64);
        break;
      case FieldType::Kind::I64:
        cw.record_column_type(e.name, ColumnType::I64, false);
        w.forced_numeric_[f] = static_cast<uint8_t>(columnar::NumericalType::I64);
        break;
      case FieldType::Kind::F64:
        cw.record_column_type(e.name, ColumnType::F64, false);
        w.forced_numeric_[f] = static_cast<uint8_t>(columnar::NumericalType::F64);
        break;
      case FieldType::Kind::Bool:
        cw.record_column_type(e.name, ColumnType::Bool, false);
        break;
      case FieldType::Kind::Bytes:
        cw.record_column_type(e.name, ColumnType::Bytes, false);
        break;
      case FieldType::Kind::IpAddr:
        cw.record_column_type(e.name, ColumnType::IpAddr, false);
        break;
    }
  }
  return w;
}

size_t FastFieldsWriter::mem_usage() const { return writer_->mem_usage(); }

Result<void, IoError> FastFieldsWriter::serialize(Write& out) {
  return writer_->serialize(doc_count_, out);
}

Result<void, IoError> FastFieldsWriter::serialize(uint32_t num_rows, Write& out) {
  if (num_rows < doc_count_) {
    return err(IoError{IoErrorKind::InvalidInput,
                       "fast fields recorded " + std::to_string(doc_count_) +
                           " documents, more than the segment's " + std::to_string(num_rows)});
  }
  return writer_->serialize(num_rows, out);
}

void FastFieldsWriter::record_text(uint32_t doc, const std::string& column, std::string_view text,
                                   Field field) {
  auto& tok = tokenizers_by_field_[field];
  if (!tok) {
    writer_->record_str(doc, column, text);
    return;
  }
  auto stream = tok->token_stream(text);
  while (stream->advance()) writer_->record_str(doc, column, stream->token().text);
}

Result<void, TindrelError> FastFieldsWriter::add_doc_value(uint32_t doc, Field field,
                                                           const OwnedValue& value) {
  if (field >= column_names_by_field_.size() || !column_names_by_field_[field]) return {};
  // Checked whole before anything is recorded: a refused value leaves the
  // document's other values of this call unrecorded too.
  TRY(check_value(field, value));
  if (const auto* arr = std::get_if<OwnedArray>(&value.v)) {
    for (const OwnedValue& el : *arr) TRY(add_doc_value(doc, field, el));
    return {};
  }
  if (const auto* obj = std::get_if<OwnedObject>(&value.v)) {
    path_buffer_ = *column_names_by_field_[field];
    record_json_obj(doc, *obj, kJsonDepthBudget, field);
    return {};
  }
  return record_leaf(doc, field, value);
}

Result<void, TindrelError> FastFieldsWriter::check_value(Field field,
                                                         const OwnedValue& value) const {
  if (const auto* arr = std::get_if<OwnedArray>(&value.v)) {
    for (const OwnedValue& el : *arr) TRY(check_value(field, el));
    return {};
  }
  const std::string& name = *column_names_by_field_[field];
  // A numeric field's column is forced to its type; a number of another type
  // would break the column, so it is refused here rather than recorded.
  if (auto forced = forced_numeric_[field]) {
    int got = -1;  // the value's NumericalType code
    if (std::holds_alternative<int64_t>(value.v)) got = 0;
    if (std::holds_alternative<uint64_t>(value.v)) got = 1;
    if (std::holds_alternative<double>(value.v)) got = 2;
    if (got >= 0 && got != static_cast<int>(*forced)) {
      return err(TindrelError::invalid_argument(
          "Fast field " + debug_quote(name) + " holds " +
          std::string(columnar::column_type_name(static_cast<ColumnType>(*forced))) +
          " values, not " + std::string(columnar::column_type_name(static_cast<ColumnType>(got)))));
    }
  }
  return {};
}

Result<void, TindrelError> FastFieldsWriter::record_leaf(uint32_t doc, Field field,
                                                         const OwnedValue& value) {
  const std::string& name = *column_names_by_field_[field];
  columnar::ColumnarWriter& w = *writer_;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          record_text(doc, name, v, field);
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          for (const Token& t : v.tokens) w.record_str(doc, name, t.text);
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, double>) {
          w.record_numerical(doc, name, NumericalValue{v});
        } else if constexpr (std::is_same_v<T, bool>) {
          w.record_bool(doc, name, v);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          w.record_datetime(doc, name, truncate_to(v.nanos, precisions_by_field_[field]));
        } else if constexpr (std::is_same_v<T, Facet>) {
          w.record_str(doc, name, v.encoded());
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          w.record_bytes(doc, name, v.bytes);
        } else if constexpr (std::is_same_v<T, IpV6>) {
          w.record_ip_addr(doc, name, v);
        }
      },
      value.v);
  return {};
}

void FastFieldsWriter::push_key(std::string_view key, bool expand_dots) {
  path_buffer_.push_back('\x01');
  for (char c : key) path_buffer_.push_back(expand_dots && c == '.' ? '\x01' : c);
}

void FastFieldsWriter::record_json_obj(uint32_t doc, const OwnedObject& obj, uint32_t budget,
                                       Field field) {
  for (const ObjectEntry& e : obj) {
    const size_t len = path_buffer_.size();
    push_key(e.key, expand_dots_by_field_[field]);
    record_json_value(doc, e.value, budget, field);
    path_buffer_.resize(len);
  }
}

void FastFieldsWriter::record_json_value(uint32_t doc, const OwnedValue& value, uint32_t budget,
                                         Field field) {
  if (budget == 0) return;  // deeper than the budget: dropped
  columnar::ColumnarWriter& w = *writer_;
  const std::string column = path_buffer_;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          record_text(doc, column, v, field);
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, double>) {
          w.record_numerical(doc, column, NumericalValue{v});
        } else if constexpr (std::is_same_v<T, bool>) {
          w.record_bool(doc, column, v);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          w.record_datetime(doc, column, v.nanos);
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          for (const OwnedValue& el : v) record_json_value(doc, el, budget - 1, field);
        } else if constexpr (std::is_same_v<T, OwnedObject>) {
          record_json_obj(doc, v, budget - 1, field);
        }
        // Facets, bytes, IP addresses and pre-tokenized text have no column
        // inside a JSON value: they are skipped, as null is.
      },
      value.v);
}

}  // namespace ombry::fulltext
