#include "fulltext/segment_writer.h"

#include <algorithm>

#include "common/log.h"
#include "fulltext/term.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kSegmentWriterTarget = "tindrel::indexer::segment_writer";

void append_be_term(IndexingTerm& t, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  t.append_bytes(b);
}

// Facet fields are always indexed; the others by their options.
bool is_indexed(const FieldType& t) { return t.kind() == FieldType::Kind::Facet || t.is_indexed(); }

}  // namespace

std::optional<size_t> term_table_capacity(uint64_t memory_budget) {
  const uint64_t limit = memory_budget / 3;
  std::optional<size_t> best;
  for (int k = 10; k <= 19; ++k) {
    const uint64_t slots = uint64_t{1} << k;
    if (8 * slots < limit) best = static_cast<size_t>(slots);
  }
  return best;
}

Result<std::unique_ptr<SegmentWriter>, TindrelError> SegmentWriter::for_segment(
    uint64_t memory_budget, Segment segment) {
  const auto capacity = term_table_capacity(memory_budget);
  if (!capacity) {
    return err(TindrelError::invalid_argument(
        "per thread memory budget (=" + std::to_string(memory_budget) +
        ") is too small. Raise the memory budget or lower the number of threads."));
  }
  auto w = std::unique_ptr<SegmentWriter>(new SegmentWriter());
  w->schema_ = segment.schema();
  const Index index = segment.index();
  w->serializer_.emplace(TRY(SegmentSerializer::for_segment(std::move(segment))));
  for (const auto& e : w->schema_.fields()) {
    w->postings_.push_back(postings_writer_for_field(e.field_type));
  }
  for (const auto& e : w->schema_.fields()) {
    const std::string name = e.field_type.indexing_tokenizer().value_or("default");
    auto analyzer = index.tokenizers().get(name);
    if (!analyzer) {
      return err(TindrelError::schema_error("Error getting tokenizer for field: " + e.name));
    }
    w->analyzers_.push_back(std::move(*analyzer));
  }
  w->ctx_ = std::make_unique<IndexingContext>(*capacity);
  w->norms_ = std::make_unique<FieldNormsWriter>(FieldNormsWriter::for_schema(w->schema_));
  w->fast_fields_ = TRY(make_fast_fields_sink(w->schema_, index.fast_field_tokenizers()));
  w->doc_opstamps_.reserve(1000);
  return w;
}

size_t SegmentWriter::mem_usage() const {
  size_t n = ctx_->mem_usage();
  for (Field f = 0; f < schema_.num_fields(); ++f) {
    if (const auto& b = norms_->bytes(f)) n += b->capacity();
  }
  n += fast_fields_->mem_usage();
  n += serializer_->mem_usage();
  return n;
}

namespace {

// A generous bound of the arena bytes one document's values can take.
uint64_t arena_bound(const OwnedValue& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return 64 * uint64_t{x.size()};
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          return 64 * (uint64_t{x.text.size()} + 32 * x.tokens.size());
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          return uint64_t{x.bytes.size()} + 64;
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          uint64_t n = 64;
          for (const auto& e : x) n += arena_bound(e);
          return n;
        } else if constexpr (std::is_same_v<T, OwnedObject>) {
          uint64_t n = 64;
          for (const auto& e : x) n += 64 * uint64_t{e.key.size()} + arena_bound(e.value);
          return n;
        } else {
          return 64;
        }
      },
      v.v);
}

}  // namespace

Result<void, TindrelError> SegmentWriter::add_document(AddOperation op) {
  const uint32_t doc = max_doc_;
  {
    // The arena cannot grow past its page limit: a document that could
    // overflow it fails on its own instead of stopping the indexing thread.
    uint64_t need = kPageSize;
    for (size_t i = 0; i < op.document.num_entries(); ++i)
      need += arena_bound(op.document.value(i));
    const uint64_t room = uint64_t{kMaxPages - ctx_->arena.num_pages()} * kPageSize;
    if (need > room) {
      return err(TindrelError::invalid_argument(
          "document too large for the indexing memory (needs up to " + std::to_string(need) +
          " bytes, " + std::to_string(room) + " left)"));
    }
  }
  doc_opstamps_.push_back(op.opstamp);
  const CompactDoc& d = op.document;
  for (size_t i = 0; i < d.num_entries(); ++i) {
    TRY(fast_fields_->add_doc_value(doc, d.field(i), d.value(i)));
  }
  fast_fields_->end_document();
  TRY(index_document(doc, d));
  TRY(serializer_->store_writer().store_document(d, schema_));
  ++max_doc_;
  return {};
}

Result<void, TindrelError> SegmentWriter::index_document(uint32_t doc, const CompactDoc& d) {
  std::vector<std::pair<Field, size_t>> order;
  for (size_t i = 0; i < d.num_entries(); ++i) order.push_back({d.field(i), i});
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size();) {
    const Field f = order[i].first;
    std::vector<OwnedValue> values;
    for (; i < order.size() && order[i].first == f; ++i) values.push_back(d.value(order[i].second));
    if (f >= schema_.num_fields()) continue;  // the schema has no such field: nothing to index
    TRY(index_field_values(doc, f, values));
  }
  return {};
}

Result<void, TindrelError> SegmentWriter::index_field_values(
    uint32_t doc, Field field, const std::vector<OwnedValue>& values) {
  const FieldEntry& entry = schema_.entry(field);
  const FieldType& type = entry.field_type;
  if (!is_indexed(type)) return {};
  PostingsWriter& postings = *postings_[field];
  term_.set_field(field);
  term_.truncate_to_field();
  auto wrong_kind = [&] {
    return TindrelError::schema_error("Expected a " + std::string(type_name(type.value_type())) +
                                      " for field " + debug_quote(entry.name));
  };
  uint32_t count = 0;
  switch (type.kind()) {
    case FieldType::Kind::Str: {
      IndexingPosition pos;
      for (const auto& v : values) {
        std::unique_ptr<TokenStream> stream;
        if (const auto* s = std::get_if<std::string>(&v.v)) {
          stream = analyzers_[field].token_stream(*s);
        } else if (const auto* p = std::get_if<PreTokenizedString>(&v.v)) {
          stream = pre_tokenized_stream(*p);
        } else {
          continue;
        }
        if (term_.len() != 4) fatal("assertion failed: term_buffer.is_empty()");
        postings.index_text(doc, *stream, term_, *ctx_, pos);
      }
      count = pos.num_tokens;
      break;
    }
    case FieldType::Kind::Facet: {
      for (const auto& v : values) {
        const auto* f = std::get_if<Facet>(&v.v);
        if (!f) return err(wrong_kind());
        auto tok = facet_tokenizer();
        auto stream = tok->box_token_stream(f->encoded());
        IndexingPosition pos;
        postings.index_text(doc, *stream, term_, *ctx_, pos);
      }
      count = static_cast<uint32_t>(values.size());
      break;
    }
    case FieldType::Kind::JsonObject: {
      json_positions_.clear();
      const auto* o = type.options<JsonObjectOptions>();
      json_path_.set_expand_dots(o && o->expand_dots_enabled);
      for (const auto& v : values) {
        json_path_.clear();
        index_json_value(doc, v, analyzers_[field], term_, json_path_, postings, *ctx_,
                         json_positions_);
      }
      count = static_cast<uint32_t>(values.size());
      break;
    }
    default: {
      for (const auto& v : values) {
        term_.truncate_to_field();
        bool ok = false;
        switch (type.kind()) {
          case FieldType::Kind::U64:
            if (const auto* x = std::get_if<uint64_t>(&v.v)) append_be_term(term_, *x), ok = true;
            break;
          case FieldType::Kind::I64:
            if (const auto* x = std::get_if<int64_t>(&v.v))
              append_be_term(term_, i64_to_u64(*x)), ok = true;
            break;
          case FieldType::Kind::F64:
            if (const auto* x = std::get_if<double>(&v.v))
              append_be_term(term_, f64_to_u64(*x)), ok = true;
            break;
          case FieldType::Kind::Bool:
            if (const auto* x = std::get_if<bool>(&v.v))
              append_be_term(term_, *x ? 1 : 0), ok = true;
            break;
          case FieldType::Kind::Date:
            if (const auto* x = std::get_if<DateTime>(&v.v)) {
              append_be_term(term_, i64_to_u64(x->nanos / 1000000000 * 1000000000));
              ok = true;
            }
            break;
          case FieldType::Kind::IpAddr:
            if (const auto* x = std::get_if<IpV6>(&v.v)) term_.append_bytes(x->bytes), ok = true;
            break;
          case FieldType::Kind::Bytes:
            if (const auto* x = std::get_if<BytesValue>(&v.v))
              term_.append_bytes(x->bytes), ok = true;
            break;
          default:
            break;
        }
        if (!ok) return err(wrong_kind());
        postings.subscribe(doc, 0, term_, *ctx_);
      }
      count = static_cast<uint32_t>(values.size());
      break;
    }
  }
  term_.truncate_to_field();
  if (type.has_fieldnorms()) norms_->record(doc, field, count);
  return {};
}

Result<std::vector<Opstamp>, TindrelError> SegmentWriter::finalize() && {
  norms_->fill_up_to(max_doc_);
  OMBRY_LOG(debug, kSegmentWriterTarget, "remap-and-write");
  if (auto composite = serializer_->extract_fieldnorms_serializer()) {
    TRY(norms_->serialize(std::move(*composite)));
  }
  const Segment& segment = serializer_->segment();
  const FileSlice norms_file = TRY(segment.open_read(SegmentComponent::FieldNorms));
  const FieldNormReaders norm_readers = TRY(FieldNormReaders::open(norms_file));
  const auto& paths = ctx_->path_to_unordered_id;
  const auto terms = sorted_terms(*ctx_, schema_, paths.unordered_id_to_ordered_id());
  const auto ordered_paths = paths.ordered_id_to_path();
  for (size_t i = 0; i < terms.size();) {
    const Field f = terms[i].field;
    size_t j = i;
    while (j < terms.size() && terms[j].field == f) ++j;
    std::optional<FieldNormReader> norms;
    if (auto r = norm_readers.get_field(f)) norms = TRY(std::move(*r));
    auto fs = TRY(serializer_->postings_serializer().new_field(f, postings_[f]->total_num_tokens(),
                                                               std::move(norms)));
    TRY(postings_[f]->serialize(std::span(terms).subspan(i, j - i), ordered_paths, *ctx_, *fs));
    TRY(fs->close());
    i = j;
  }
  OMBRY_LOG(debug, kSegmentWriterTarget, "fastfield-serialize");
  TRY(fast_fields_->serialize(max_doc_, serializer_->fast_field_write()));
  OMBRY_LOG(debug, kSegmentWriterTarget, "serializer-close");
  TRY(std::move(*serializer_).close());
  return std::move(doc_opstamps_);
}

}  // namespace ombry::fulltext
