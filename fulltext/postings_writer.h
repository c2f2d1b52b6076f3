// The in-memory postings of a segment being written. Every occurrence of a
// term goes to a recorder that lives in the segment's arena, keyed by the
// term's indexing bytes (field, [path id, type code,] value). At segment end
// the terms are sorted once and each field's postings writer replays its
// recorders, term by term, into a `FieldSerializer`. One indexing thread
// owns a segment's writers and arena.
//
// Recorder byte lists (VInts): doc ids only hold doc deltas; with term
// frequencies each document after the first is led by the previous
// document's frequency (the last one lives in the record); with positions
// every document holds its delta, then position + 1 per occurrence, and all
// but the last end with 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/arena.h"
#include "fulltext/indexing_term.h"
#include "fulltext/postings_serializer.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"

namespace ombry::fulltext {

inline constexpr size_t kMaxTokenLen = 65530;

// Per document and field (or JSON path): tokens indexed and the next free position.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

struct IndexingContext {
  IndexingContext() = default;
  explicit IndexingContext(size_t table_size) : term_index(table_size) {}
  SharedArenaHashMap term_index{1 << 10};
  MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }
};

enum class RecorderKind : uint8_t { DocId, TermFrequency, TfAndPosition };
RecorderKind recorder_for(std::optional<IndexRecordOption> option);

// One term of the sorted list handed to `serialize`.
struct TermEntry {
  Field field = 0;
  uint32_t ordered_path_id = 0;
  std::span<const uint8_t> value_bytes;  // for JSON: type code and value
  Addr recorder = kNullAddr;
};

// Every term of the context, sorted by field, ordered path id, then value bytes.
std::vector<TermEntry> sorted_terms(const IndexingContext& ctx, const Schema& schema,
                                    const std::vector<uint32_t>& unordered_to_ordered);

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  // One occurrence of `term` in `doc` at `position`.
  virtual void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                         IndexingContext& ctx) = 0;
  // Writes the field's terms (a run of the sorted list) in list order.
  virtual Result<void, IoError> serialize(std::span<const TermEntry> terms,
                                          const std::vector<std::string>& ordered_id_to_path,
                                          const IndexingContext& ctx, FieldSerializer& out) = 0;
  // Records every token of one text value; `term` holds the key prefix.
  virtual void index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term,
                          IndexingContext& ctx, IndexingPosition& pos);
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer of a field by its type: JSON fields get the JSON writer, indexed
// text its record option's recorder, every other field doc ids only.
std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldType& type);

// The writer of plain fields over one recorder kind.
std::unique_ptr<PostingsWriter> specialized_postings_writer(RecorderKind kind);
// The writer of JSON fields: text leaves with `text_kind`, others doc ids only.
std::unique_ptr<PostingsWriter> json_postings_writer(RecorderKind text_kind);

// Builds dictionary keys of JSON terms: path (0x00 written as "0"), 0x00,
// then type code and value.
class JsonTermSerializer {
 public:
  JsonTermSerializer() { buf_.reserve(48); }
  void clear() { buf_.clear(); }
  void append_json_path(std::string_view path);
  void truncate(size_t len) { buf_.resize(len); }
  void append(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  size_t len() const { return buf_.size(); }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace ombry::fulltext
