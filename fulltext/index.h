// `Index`: the handle on one full-text index (its managed directory, schema,
// settings, executor, tokenizer managers and segment inventory). Copies are
// cheap and share every member; all members are immutable or synchronised,
// so copies are used from any thread. `Segment` pairs an index with one
// segment's metadata and opens that segment's component files.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/executor.h"
#include "fulltext/index_meta.h"
#include "fulltext/managed_directory.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"

namespace ombry::fulltext {

class Segment;
class IndexReader;

class Index {
 public:
  // Never fails: takes the schema and settings of `metas`, which were loaded
  // into `inventory`.
  static Index open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                               std::shared_ptr<SegmentMetaInventory> inventory);
  // Wraps the storage directory and loads its "meta.json".
  static Result<Index, TindrelError> open(std::unique_ptr<Directory> storage);

  const ManagedDirectory& directory() const { return *directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const Executor& executor() const { return executor_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  void set_tokenizers(TokenizerManager t) { tokenizers_ = std::move(t); }
  void set_fast_field_tokenizers(TokenizerManager t) { fast_field_tokenizers_ = std::move(t); }
  void set_executor(Executor e) { executor_ = std::move(e); }
  SegmentMetaInventory& inventory() const { return *inventory_; }

  // Read "meta.json" again on every call: nothing is cached.
  Result<IndexMeta, TindrelError> load_metas() const;
  Result<std::vector<Segment>, TindrelError> searchable_segments() const;
  Result<std::vector<SegmentId>, TindrelError> searchable_segment_ids() const;
  Result<std::vector<SegmentMeta>, TindrelError> searchable_segment_metas() const;

  // Reload on commit, no warmers, 100 cached store blocks (see searcher.h).
  Result<IndexReader, TindrelError> reader() const;

  Segment segment(SegmentMeta meta) const;
  // A fresh random id with max_doc 0 and no deletes, tracked in the inventory.
  Segment new_segment() const;

 private:
  Index() = default;
  std::shared_ptr<ManagedDirectory> directory_;
  Schema schema_;
  IndexSettings settings_;
  Executor executor_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  std::shared_ptr<SegmentMetaInventory> inventory_;
};

class IndexBuilder {
 public:
  IndexBuilder();
  IndexBuilder& schema(Schema s) {
    schema_ = std::move(s);
    return *this;
  }
  IndexBuilder& settings(IndexSettings s) {
    settings_ = s;
    return *this;
  }
  IndexBuilder& tokenizers(TokenizerManager t) {
    tokenizers_ = std::move(t);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(TokenizerManager t) {
    fast_field_tokenizers_ = std::move(t);
    return *this;
  }
  Result<void, TindrelError> validate() const;
  Result<Schema, TindrelError> get_expect_schema() const;
  // Writes a new "meta.json" with no segments and opens the index on it.
  Result<Index, TindrelError> create(std::unique_ptr<Directory> storage) const;

 private:
  std::optional<Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
};

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}
  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }

  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(SegmentComponent c) const;
  // The footer is verified and removed.
  Result<FileSlice, OpenReadError> open_read(SegmentComponent c) const;
  Segment with_max_doc(uint32_t max_doc) const {
    return Segment(index_, meta_.with_max_doc(max_doc));
  }
  Segment with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
    return Segment(index_, meta_.with_delete_meta(num_deleted_docs, opstamp));
  }

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace ombry::fulltext

namespace ombry::fulltext {

// The collection the segment updater runs after a commit: every managed file
// outside the living segments' component files and "meta.json" is deleted.
Result<GarbageCollectionResult, TindrelError> garbage_collect_files(const Index& index);

}  // namespace ombry::fulltext
