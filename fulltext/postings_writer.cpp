#include "fulltext/postings_writer.h"

#include <algorithm>

#include "common/log.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kPostingsWriterTarget = "tindrel::postings::postings_writer";

void write_vint(ExpUnrolledLinkedList& list, MemoryArena& arena, uint64_t v) {
  uint8_t buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  list.extend_from_slice(arena, std::span(buf, n));
}

// Reads the arena's own lists; a bad VInt there is memory corruption.
class ListReader {
 public:
  explicit ListReader(std::span<const uint8_t> b) : b_(b) {}
  bool at_end() const { return pos_ >= b_.size(); }
  uint32_t next() {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (pos_ >= b_.size()) break;
      const uint8_t byte = b_[pos_++];
      v |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if (byte & 0x80) return v;
    }
    fatal("Corrupted data. Invalid VInt 32");
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

struct DocIdRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;

  void subscribe(MemoryArena& arena, uint32_t doc, uint32_t, bool fresh) {
    if (!fresh && doc == current_doc) return;
    write_vint(list, arena, doc - (fresh ? 0 : current_doc));
    current_doc = doc;
  }
  uint32_t doc_freq() const { return 0; }
  static constexpr bool kFreqs = false;
  void replay(std::span<const uint8_t> bytes, FieldSerializer& out) const {
    ListReader r(bytes);
    uint32_t doc = 0;
    while (!r.at_end()) {
      doc += r.next();
      out.write_doc(doc, 0, {});
    }
  }
};

struct TermFrequencyRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t term_freq = 0;
  uint32_t doc_freq_ = 0;

  void subscribe(MemoryArena& arena, uint32_t doc, uint32_t, bool fresh) {
    if (fresh) {
      write_vint(list, arena, doc);
      current_doc = doc;
      term_freq = 1;
      doc_freq_ = 1;
    } else if (doc == current_doc) {
      ++term_freq;
    } else {
      write_vint(list, arena, term_freq);
      write_vint(list, arena, doc - current_doc);
      ++doc_freq_;
      current_doc = doc;
      term_freq = 1;
    }
  }
  uint32_t doc_freq() const { return doc_freq_; }
  static constexpr bool kFreqs = true;
  void replay(std::span<const uint8_t> bytes, FieldSerializer& out) const {
    ListReader r(bytes);
    uint32_t doc = 0;
    while (!r.at_end()) {
      doc += r.next();
      const uint32_t tf = r.at_end() ? term_freq : r.next();
      out.write_doc(doc, tf, {});
    }
  }
};

struct TfAndPositionRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t doc_freq_ = 0;

  void subscribe(MemoryArena& arena, uint32_t doc, uint32_t position, bool fresh) {
    if (fresh) {
      write_vint(list, arena, doc);
      current_doc = doc;
      doc_freq_ = 1;
    } else if (doc != current_doc) {
      write_vint(list, arena, 0);
      write_vint(list, arena, doc - current_doc);
      ++doc_freq_;
      current_doc = doc;
    }
    write_vint(list, arena, uint64_t{position} + 1);
  }
  uint32_t doc_freq() const { return doc_freq_; }
  static constexpr bool kFreqs = true;
  void replay(std::span<const uint8_t> bytes, FieldSerializer& out) const {
    ListReader r(bytes);
    uint32_t doc = 0;
    std::vector<uint32_t> deltas;
    while (!r.at_end()) {
      doc += r.next();
      deltas.clear();
      uint32_t prev = 1;
      while (!r.at_end()) {
        const uint32_t v = r.next();
        if (v == 0) break;
        deltas.push_back(v - prev);
        prev = v;
      }
      out.write_doc(doc, static_cast<uint32_t>(deltas.size()), deltas);
    }
  }
};

template <class R>
void record(uint32_t doc, uint32_t position, std::span<const uint8_t> key, IndexingContext& ctx) {
  ctx.term_index.mutate_or_create<R>(key, ctx.arena, [&](std::optional<R> prev) {
    R rec = prev.value_or(R{});
    rec.subscribe(ctx.arena, doc, position, !prev.has_value());
    return rec;
  });
}

template <class R>
Result<void, IoError> serialize_term(std::span<const uint8_t> key, Addr addr,
                                     const IndexingContext& ctx, std::vector<uint8_t>& buf,
                                     FieldSerializer& out) {
  const R rec = ctx.arena.read<R>(addr);
  TRY(out.new_term(key, rec.doc_freq(), R::kFreqs));
  buf.clear();
  rec.list.read_to_end(ctx.arena, buf);
  rec.replay(buf, out);
  return out.close_term();
}

template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 IndexingContext& ctx) override {
    ++total_num_tokens_;
    record<R>(doc, position, term.serialized(), ctx);
  }
  Result<void, IoError> serialize(std::span<const TermEntry> terms, const std::vector<std::string>&,
                                  const IndexingContext& ctx, FieldSerializer& out) override {
    std::vector<uint8_t> buf;
    for (const auto& t : terms) TRY(serialize_term<R>(t.value_bytes, t.recorder, ctx, buf, out));
    return {};
  }
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  uint64_t total_num_tokens_ = 0;
};

template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  // Non-text leaves: one doc-id posting each.
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 IndexingContext& ctx) override {
    non_text_.subscribe(doc, position, term, ctx);
  }
  void index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& pos) override {
    text_.index_text(doc, stream, term, ctx, pos);
  }
  Result<void, IoError> serialize(std::span<const TermEntry> terms,
                                  const std::vector<std::string>& ordered_id_to_path,
                                  const IndexingContext& ctx, FieldSerializer& out) override {
    JsonTermSerializer key;
    std::vector<uint8_t> buf;
    std::optional<uint32_t> prev_path;
    size_t path_end = 0;
    for (const auto& t : terms) {
      if (prev_path != t.ordered_path_id) {
        if (t.ordered_path_id >= ordered_id_to_path.size()) fatal("JSON path id beyond its table");
        key.clear();
        key.append_json_path(ordered_id_to_path[t.ordered_path_id]);
        path_end = key.len();
        prev_path = t.ordered_path_id;
      } else {
        key.truncate(path_end);
      }
      key.append(t.value_bytes);
      if (t.value_bytes.empty()) fatal("Invalid type code in JSON term");
      const uint8_t code = t.value_bytes[0];
      if (std::string_view("bdfhijopus").find(static_cast<char>(code)) == std::string_view::npos) {
        fatal("Invalid type code in JSON term");
      }
      if (code == 's') {
        TRY(serialize_term<R>(key.bytes(), t.recorder, ctx, buf, out));
      } else {
        TRY(serialize_term<DocIdRecorder>(key.bytes(), t.recorder, ctx, buf, out));
      }
    }
    return {};
  }
  uint64_t total_num_tokens() const override {
    return text_.total_num_tokens() + non_text_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<R> text_;
  SpecializedPostingsWriter<DocIdRecorder> non_text_;
};

}  // namespace

void PostingsWriter::index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term,
                                IndexingContext& ctx, IndexingPosition& pos) {
  const size_t prefix = term.len();
  const uint64_t start = pos.end_position;
  uint64_t end = start;
  uint32_t count = 0;
  while (stream.advance()) {
    const Token& tok = stream.token();
    if (tok.text.size() > kMaxTokenLen) {
      OMBRY_LOG(warn, kPostingsWriterTarget,
                "A token exceeding MAX_TOKEN_LEN (" + std::to_string(tok.text.size()) + ">" +
                    std::to_string(kMaxTokenLen) +
                    ") was dropped. Search for MAX_TOKEN_LEN in the documentation for more "
                    "information.");
      continue;
    }
    term.truncate(prefix);
    term.append_bytes(
        std::span(reinterpret_cast<const uint8_t*>(tok.text.data()), tok.text.size()));
    const uint64_t position = start + tok.position;
    end = std::max(end, position + tok.position_length);
    subscribe(doc, static_cast<uint32_t>(position), term, ctx);
    ++count;
  }
  pos.end_position = static_cast<uint32_t>(end + 1);
  pos.num_tokens += count;
  term.truncate(prefix);
}

RecorderKind recorder_for(std::optional<IndexRecordOption> option) {
  if (!option) return RecorderKind::DocId;
  switch (*option) {
    case IndexRecordOption::Basic:
      return RecorderKind::DocId;
    case IndexRecordOption::WithFreqs:
      return RecorderKind::TermFrequency;
    case IndexRecordOption::WithFreqsAndPositions:
      return RecorderKind::TfAndPosition;
  }
  return RecorderKind::DocId;
}

std::unique_ptr<PostingsWriter> specialized_postings_writer(RecorderKind kind) {
  switch (kind) {
    case RecorderKind::DocId:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
    case RecorderKind::TermFrequency:
      return std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
    case RecorderKind::TfAndPosition:
      return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
  }
  return nullptr;
}

std::unique_ptr<PostingsWriter> json_postings_writer(RecorderKind kind) {
  switch (kind) {
    case RecorderKind::DocId:
      return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
    case RecorderKind::TermFrequency:
      return std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
    case RecorderKind::TfAndPosition:
      return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
  }
  return nullptr;
}

std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::JsonObject:
      return json_postings_writer(recorder_for(type.index_record_option()));
    case FieldType::Kind::Str:
      return specialized_postings_writer(recorder_for(type.index_record_option()));
    default:
      return specialized_postings_writer(RecorderKind::DocId);
  }
}

void JsonTermSerializer::append_json_path(std::string_view path) {
  for (char c : path) buf_.push_back(c == '\0' ? '0' : static_cast<uint8_t>(c));
  buf_.push_back(0);
}

std::vector<TermEntry> sorted_terms(const IndexingContext& ctx, const Schema& schema,
                                    const std::vector<uint32_t>& unordered_to_ordered) {
  std::vector<TermEntry> out;
  out.reserve(ctx.term_index.len());
  ctx.term_index.for_each(ctx.arena, [&](std::span<const uint8_t> key, Addr addr) {
    if (key.size() < 4) fatal("indexing term without its field");
    const Field f = (Field{key[0]} << 24) | (Field{key[1]} << 16) | (Field{key[2]} << 8) | key[3];
    TermEntry e{f, 0, key.subspan(4), addr};
    if (f < schema.num_fields() &&
        schema.entry(f).field_type.kind() == FieldType::Kind::JsonObject) {
      if (key.size() < 8) fatal("JSON indexing term without its path id");
      const uint32_t un =
          (uint32_t{key[4]} << 24) | (uint32_t{key[5]} << 16) | (uint32_t{key[6]} << 8) | key[7];
      if (un >= unordered_to_ordered.size()) fatal("JSON path id beyond its table");
      e.ordered_path_id = unordered_to_ordered[un];
      e.value_bytes = key.subspan(8);
    }
    out.push_back(e);
  });
  std::sort(out.begin(), out.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.value_bytes.begin(), a.value_bytes.end(),
                                        b.value_bytes.begin(), b.value_bytes.end());
  });
  return out;
}

}  // namespace ombry::fulltext
