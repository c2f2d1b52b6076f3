// CursorTrait: the one interface through which the interpreter holds B-tree
// and multi-version cursors. Every operation that may need a page not in
// memory is resumable: it answers Done or IO, keeps its progress in the
// cursor, and is called again with the same arguments once the I/O has
// finished. A cursor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"
#include "engine/core/types/seek.h"
#include "engine/core/types/value.h"

namespace qorda_core::storage::btree {

class PagerPort;

// The entry an insert writes: a table rowid with its record, or an index
// record (which ends with the rowid when the index has one). Records are
// borrowed for the duration of the call.
struct BTreeKey {
  struct TableRowId {
    std::int64_t rowid;
    const types::ImmutableRecord* record;  // required by insert
  };
  struct IndexKey {
    const types::ImmutableRecord* record;
  };

  static BTreeKey table_rowid(std::int64_t rowid, const types::ImmutableRecord* record) {
    return BTreeKey{TableRowId{rowid, record}};
  }
  static BTreeKey index_key(const types::ImmutableRecord& record) {
    return BTreeKey{IndexKey{&record}};
  }

  bool is_table_rowid() const { return std::holds_alternative<TableRowId>(key); }
  // The rowid of a TableRowId; InternalError for an IndexKey.
  VResult<std::int64_t> to_rowid() const;
  const types::ImmutableRecord* get_record() const;

  std::variant<TableRowId, IndexKey> key;
};

class CursorTrait {
 public:
  virtual ~CursorTrait() = default;

  virtual VResult<IOResult<void>> last() = 0;
  virtual VResult<IOResult<void>> next() = 0;
  virtual VResult<IOResult<void>> prev() = 0;
  virtual VResult<IOResult<std::optional<std::int64_t>>> rowid() = 0;
  // The payload of the current entry, owned by the cursor and valid until it
  // moves; null when there is none.
  virtual VResult<IOResult<const types::ImmutableRecord*>> record() = 0;
  virtual VResult<IOResult<types::SeekResult>> seek(types::SeekKey key, types::SeekOp op) = 0;
  // An index seek whose key is already unpacked into values (the
  // interpreter's key registers, one value per register).
  virtual VResult<IOResult<types::SeekResult>> seek_unpacked(std::span<const types::ValueRef> key,
                                                             types::SeekOp op) = 0;
  virtual VResult<IOResult<void>> insert(const BTreeKey& key) = 0;
  // Deletes the current entry.
  virtual VResult<IOResult<void>> delete_entry() = 0;
  virtual void set_null_flag(bool flag) = 0;
  virtual bool get_null_flag() const = 0;
  // The value must be an integer rowid.
  virtual VResult<IOResult<bool>> exists(const types::Value& key) = 0;
  virtual VResult<IOResult<void>> clear_btree() = 0;
  virtual VResult<IOResult<void>> btree_destroy() = 0;
  virtual VResult<IOResult<std::uint64_t>> count() = 0;
  // Not has_record: whether the cursor is without a current entry.
  virtual bool is_empty() const = 0;
  virtual PageNumber root_page() const = 0;
  virtual VResult<IOResult<void>> rewind() = 0;
  virtual bool has_record() const = 0;
  virtual void set_has_record(bool has_record) = 0;
  // The key description of an index cursor; null for a table cursor.
  virtual const std::shared_ptr<const types::IndexInfo>& get_index_info() const = 0;
  virtual VResult<IOResult<void>> seek_end() = 0;
  // After seek_end on an index: whether `key` orders after the last entry,
  // so that an insert where the cursor stands keeps the key order (a fill
  // from sorted input then needs no seek per entry). False, the default,
  // asks the caller to seek; the cursor is left as it was either way.
  virtual VResult<IOResult<bool>> appends_after_last(const types::ImmutableRecord& key) {
    (void)key;
    return IOResult<bool>(false);
  }
  // The insert that follows appends_after_last answering true. As insert,
  // except that a balance it causes does not seek the cursor back onto the
  // new entry: the position stays saved, found again only if the cursor is
  // read or moved before the next seek_end (a sorted fill never is).
  virtual VResult<IOResult<void>> insert_appended(const BTreeKey& key) { return insert(key); }
  virtual VResult<IOResult<void>> seek_to_last() = 0;
  virtual bool is_mvcc() const = 0;
  virtual void invalidate_record() = 0;
  virtual bool has_rowid() const = 0;
  virtual std::shared_ptr<PagerPort> get_pager() const = 0;
  virtual bool get_skip_advance() const = 0;
  virtual void invalidate_btree_cache() = 0;
  virtual void register_with_pager() = 0;
  virtual void set_has_peers_for_external_writes(bool has_peers) = 0;
  // True: the position could not be saved and the caller must drop the
  // cursor's pages (invalidate_btree_cache).
  virtual VResult<IOResult<bool>> try_save_position_for_external_balance() = 0;
};

}  // namespace qorda_core::storage::btree
