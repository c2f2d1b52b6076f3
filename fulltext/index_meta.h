// "meta.json", the committed state of an index: settings, schema, the
// searchable segments with their document counts and deletes, the last
// commit's opstamp and payload. Also the segment id, the names of a
// segment's component files, and the inventory of living segment metadata
// that garbage collection keeps alive. Records are immutable and shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/directory.h"
#include "fulltext/doc_store.h"
#include "fulltext/schema.h"

namespace ombry::fulltext {

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  uint64_t docstore_blocksize = 16384;
  bool operator==(const IndexSettings&) const = default;
};

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;
  bool operator==(const DeleteMeta&) const = default;
};

class SegmentId {
 public:
  static SegmentId generate_random();  // UUID version 4
  static SegmentId from_bytes(const std::array<uint8_t, 16>& b) { return SegmentId(b); }
  // 32 hex digits, the hyphenated form, that form in braces, or its URN form.
  static Result<SegmentId, std::string> parse(std::string_view text);

  std::string uuid_string() const;  // 32 lowercase hex digits
  std::string hyphenated() const;   // 8-4-4-4-12
  std::string short_uuid_string() const { return uuid_string().substr(0, 8); }
  std::string debug() const { return "Seg(" + debug_quote(short_uuid_string()) + ")"; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const SegmentId&) const = default;

 private:
  explicit SegmentId(const std::array<uint8_t, 16>& b) : bytes_(b) {}
  std::array<uint8_t, 16> bytes_{};
};

enum class SegmentComponent : uint8_t {
  Postings,
  Positions,
  FastFields,
  FieldNorms,
  Terms,
  Store,
  Delete
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  std::string debug() const;
};

class SegmentMetaInventory;

// A shared handle on one immutable segment record, tracked in an inventory.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  uint32_t num_deleted_docs() const {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  std::optional<uint64_t> delete_opstamp() const {
    return inner_->deletes ? std::optional(inner_->deletes->opstamp) : std::nullopt;
  }
  std::string relative_path(SegmentComponent c) const;
  std::set<std::string> list_files() const;
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;
  const InnerSegmentMeta& inner() const { return *inner_; }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, SegmentMetaInventory* inv)
      : inner_(std::move(inner)), inventory_(inv) {}
  std::shared_ptr<const InnerSegmentMeta> inner_;
  SegmentMetaInventory* inventory_;
};

// Weak entries for every record created through it; lists those still held.
// Shared by all copies of an index, which keep it alive longer than its records.
class SegmentMetaInventory {
 public:
  SegmentMeta track(InnerSegmentMeta inner);
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc) {
    return track(InnerSegmentMeta{id, max_doc, std::nullopt});
  }
  std::vector<SegmentMeta> all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> entries_;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // The pretty-printed file content, with its final newline.
  std::string to_json() const;
};

// Reads "meta.json" and tracks its segments in `inventory`.
Result<IndexMeta, TindrelError> load_metas(const Directory& directory,
                                           SegmentMetaInventory& inventory);
Result<void, TindrelError> save_metas(const IndexMeta& meta, const Directory& directory);
Result<void, TindrelError> save_new_metas(const Schema& schema, const IndexSettings& settings,
                                          const Directory& directory);

}  // namespace ombry::fulltext
