// The index method "fts": CREATE INDEX name ON t USING fts (col, ...) WITH
// (tokenizer = '...', weights = 'col=w, ...') keeps a full-text index of the
// named text columns. The full-text engine's files live in the database as
// chunk entries of the key index of one storage table per index (see
// fts_directory.h), written into the SQL transaction at commit, so they
// commit and roll back with it.
//
// A cursor opens the index (building the directory's catalog from the
// stored chunks, or reusing the directory another cursor of the same
// attachment built while the stored "meta.json" is unchanged), buffers row
// changes in the full-text writer, commits them in batches of 1,000 and at
// transaction commit, and copies the files each commit produced into the
// key index one B-tree step at a time. Queries run the engine's query
// parser and BM25 top-k collector over the cursor's searcher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/index_method/fts_directory.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/types/record.h"
#include "engine/core/vdbe/index_method_cursor.h"
#include "fulltext/index_writer.h"
#include "fulltext/query_parser.h"
#include "fulltext/searcher.h"

namespace qorda_core::index_method {

inline constexpr std::string_view kFtsStoragePrefix = "__qorda_internal_fts_dir_";
inline constexpr std::uint64_t kFtsBatchSize = 1000;

// The directory one cursor built, kept for the other cursors of the index.
struct CachedFtsDirectory {
  HybridBTreeDirectory directory;
};
struct CachedFtsDirectoryState {
  mutable std::shared_mutex mu;
  std::optional<CachedFtsDirectory> cached;
};

class FtsIndexMethod final : public schema::IndexMethod {
 public:
  std::string debug() const override { return "FtsIndexMethod"; }
  VResult<std::shared_ptr<const schema::IndexMethodAttachment>> attach(
      const schema::IndexMethodConfiguration& config) const override;
};

class FtsIndexAttachment final : public schema::IndexMethodAttachment {
 public:
  // Reads the tokenizer, then the weights, then builds the full-text schema
  // and the seven patterns; each failure is a ParseError.
  static VResult<std::shared_ptr<FtsIndexAttachment>> build(schema::IndexMethodConfiguration cfg);

  std::string debug() const override;
  schema::IndexMethodDefinition definition() const override;
  VResult<std::unique_ptr<vdbe::IndexMethodCursor>> init() const override;

  const schema::IndexMethodConfiguration& cfg() const { return cfg_; }
  const ft::Schema& schema() const { return schema_; }
  ft::Field rowid_field() const { return rowid_field_; }
  const std::vector<std::pair<schema::IndexColumn, ft::Field>>& text_fields() const {
    return text_fields_;
  }
  const std::string& tokenizer() const { return tokenizer_; }
  const std::map<std::string, float>& field_weights() const { return field_weights_; }
  const std::shared_ptr<CachedFtsDirectoryState>& cached_directory_state() const {
    return cached_directory_state_;
  }

 private:
  FtsIndexAttachment() = default;
  schema::IndexMethodConfiguration cfg_;
  ft::Schema schema_;
  ft::Field rowid_field_ = 0;
  std::vector<std::pair<schema::IndexColumn, ft::Field>> text_fields_;
  std::vector<qorda_parser::ast::Select> patterns_;
  std::map<std::string, float> field_weights_;
  std::shared_ptr<CachedFtsDirectoryState> cached_directory_state_;
  std::string tokenizer_ = "default";
};

// The phases of a cursor's multi-step operations: opening (Init to Ready)
// and flushing the files of a full-text commit into the key index.
namespace fts_state {
struct Init {};
struct RewindingCatalog {};
struct CatalogChunk {
  std::uint64_t size = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};
struct LoadingCatalog {
  std::map<std::string, std::map<std::int64_t, CatalogChunk>> files;
  bool advancing = false;  // a `next` is under way
};
struct PreloadingEssentials {
  std::vector<std::string> paths;
  std::map<std::string, ft::OwnedBytes> loaded;
};
struct CreatingIndex {};
struct Ready {};
// Chunk progress: 0 = old rows not yet removed; none = removed, chunk 0
// next; n >= 1 = chunks below n written.
struct FlushingWrites {
  std::optional<std::uint64_t> progress;
};
struct DeletingOldChunks {
  std::string path;
};
struct AdvancingToOldChunk {
  std::string path;
};
struct CheckingOldChunk {
  std::string path;
};
struct DeletingOldChunk {
  std::string path;
};
struct AdvancingAfterDelete {
  std::string path;
};
struct SeekingChunkSlot {
  std::uint64_t n = 0;
};
struct InsertingChunk {
  std::uint64_t n = 0;
  types::ImmutableRecord row;
};
}  // namespace fts_state

using FtsState =
    std::variant<fts_state::Init, fts_state::RewindingCatalog, fts_state::LoadingCatalog,
                 fts_state::PreloadingEssentials, fts_state::CreatingIndex, fts_state::Ready,
                 fts_state::FlushingWrites, fts_state::DeletingOldChunks,
                 fts_state::AdvancingToOldChunk, fts_state::CheckingOldChunk,
                 fts_state::DeletingOldChunk, fts_state::AdvancingAfterDelete,
                 fts_state::SeekingChunkSlot, fts_state::InsertingChunk>;

struct FtsHit {
  float score = 0;
  ft::DocAddress address;
  std::int64_t rowid = 0;
};

class FtsCursor final : public vdbe::IndexMethodCursor {
 public:
  FtsCursor(const schema::IndexMethodConfiguration& cfg, ft::Schema schema, ft::Field rowid_field,
            std::vector<std::pair<schema::IndexColumn, ft::Field>> text_fields,
            const std::map<std::string, float>& field_weights,
            std::shared_ptr<CachedFtsDirectoryState> cached_directory_state);
  // Commits and flushes what the cursor still holds into the connection's
  // write transaction, blocking; only logs on failure.
  ~FtsCursor() override;
  FtsCursor(const FtsCursor&) = delete;
  FtsCursor& operator=(const FtsCursor&) = delete;

  VResult<io::IOResult<void>> create(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> destroy(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> open_read(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> open_write(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> insert(std::span<const types::Value> values) override;
  VResult<io::IOResult<void>> remove(std::span<const types::Value> values) override;
  VResult<io::IOResult<bool>> query_start(std::span<const types::Value> values) override;
  VResult<io::IOResult<bool>> query_next() override;
  VResult<io::IOResult<types::Value>> query_column(std::size_t column) override;
  VResult<io::IOResult<std::optional<std::int64_t>>> query_rowid() override;
  VResult<io::IOResult<void>> pre_commit() override;
  VResult<io::IOResult<void>> optimize(vdbe::ConnectionPort& conn, std::size_t db) override;
  std::optional<std::pair<double, std::uint64_t>> estimate_cost(std::size_t pattern,
                                                                double table_rows) override;

  // Seen by tests.
  const FtsState& state() const { return state_; }
  const std::string& dir_table_name() const { return dir_table_name_; }
  const std::vector<ft::Field>& default_fields() const { return default_fields_; }
  const std::vector<std::pair<ft::Field, float>>& field_boosts() const { return field_boosts_; }
  std::uint64_t pending_docs_count() const { return pending_docs_count_; }
  const std::optional<HybridBTreeDirectory>& hybrid_directory() const { return hybrid_directory_; }
  const std::optional<ft::Index>& index() const { return index_; }
  std::optional<std::size_t> database_id() const { return database_id_; }

 private:
  VResult<io::IOResult<void>> commit_and_flush_inner(bool force);
  VResult<io::IOResult<void>> flush_writes_internal();
  void complete_flush();
  void invalidate_cached_directory(const char* log_text);
  VResult<io::IOResult<void>> open_init(vdbe::ConnectionPort& conn, std::size_t db);
  VResult<io::IOResult<void>> load_catalog(vdbe::ConnectionPort& conn, std::size_t db);
  VResult<void> preload_essentials();
  VResult<void> create_index();
  VResult<io::IOResult<void>> count_operation();
  bool in_flush_state() const;

  ft::Schema schema_;
  ft::Field rowid_field_;
  std::vector<std::pair<schema::IndexColumn, ft::Field>> text_fields_;
  std::string dir_table_name_;
  std::vector<ft::Field> default_fields_;
  std::vector<std::pair<ft::Field, float>> field_boosts_;
  std::shared_ptr<CachedFtsDirectoryState> cached_directory_state_;
  std::optional<std::size_t> database_id_;
  vdbe::ConnectionPort* connection_ = nullptr;
  std::optional<std::int64_t> btree_root_page_;
  std::unique_ptr<storage::btree::BTreeCursor> btree_cursor_;
  std::optional<HybridBTreeDirectory> hybrid_directory_;
  std::optional<ft::Index> index_;
  std::optional<ft::IndexReader> reader_;
  std::optional<ft::Searcher> searcher_;
  std::unique_ptr<ft::IndexWriter> writer_;
  std::optional<ft::QueryParser> query_parser_;
  std::uint64_t pending_docs_count_ = 0;
  std::vector<FtsHit> results_;
  std::size_t position_ = 0;
  std::size_t pattern_idx_ = 0;
  FtsState state_ = fts_state::Init{};
  // The files of the flush under way and the one being written.
  FtsWriteList flush_files_;
  std::size_t write_index_ = 0;
  // The key of the seek under way (kept for its resumption).
  std::optional<types::ImmutableRecord> seek_key_;
};

// Makes the storage table and its key index when they are missing; blocks
// until done.
VResult<void> initialize_btree_storage_table(vdbe::ConnectionPort& conn, std::size_t db,
                                             const std::string& table_name);

}  // namespace qorda_core::index_method
