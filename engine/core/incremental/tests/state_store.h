// A view's state table and its index over the B-tree tests' in-memory
// pager, which may answer any step with pending I/O and drop unpinned pages
// at random, so the resumable state steps are driven as a real pager would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/incremental/persistence.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/tests/btree_test_util.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental::testing {

struct StateStore {
  std::shared_ptr<storage::btree::testing::MemoryPager> pager;
  std::uint32_t table_root = 0;
  std::uint32_t index_root = 0;
  std::shared_ptr<const types::IndexInfo> index_info;

  explicit StateStore(double io_probability = 0.0, std::uint64_t seed = 1) {
    storage::btree::testing::MemoryPager::Options o;
    o.io_probability = io_probability;
    o.evict_probability = io_probability / 2;
    o.seed = seed;
    pager = storage::btree::testing::MemoryPager::create(o);
    table_root = pager->create_btree(storage::PageType::TableLeaf);
    index_root = pager->create_btree(storage::PageType::IndexLeaf);
    // Unique on the three key columns, ascending, no collation, then the rowid.
    auto info = std::make_shared<types::IndexInfo>();
    info->key_info.assign(4, types::KeyInfo{});
    info->has_rowid = true;
    info->num_cols = 4;
    info->is_unique = true;
    index_info = info;
  }

  // Fresh cursors, as the circuit opens them for one operator call.
  DbspStateCursors cursors() const {
    DbspStateCursors c;
    c.table_cursor = storage::btree::BTreeCursor::create(pager, table_root).value();
    c.index_cursor =
        storage::btree::BTreeCursor::create_index(pager, index_root, index_info).value();
    auto p = pager;
    c.wait = [p](io::IOCompletions&) -> VResult<void> {
      p->run_io();
      return {};
    };
    return c;
  }

  // Every table row "rowid:col0,col1,...", with blobs by their length.
  std::vector<std::string> table_rows() const { return scan(table_root, nullptr); }
  std::vector<std::string> index_entries() const { return scan(index_root, index_info); }

 private:
  std::vector<std::string> scan(std::uint32_t root,
                                std::shared_ptr<const types::IndexInfo> info) const {
    std::unique_ptr<storage::btree::BTreeCursor> c =
        info ? storage::btree::BTreeCursor::create_index(pager, root, info).value()
             : storage::btree::BTreeCursor::create(pager, root).value();
    std::vector<std::string> out;
    EXPECT_TRUE(pager->drive([&] { return c->rewind(); }).ok());
    while (c->has_record()) {
      std::string line;
      if (!info)
        line = std::to_string(*pager->drive([&] { return c->rowid(); }).value().value()) + ":";
      const types::ImmutableRecord* rec = pager->drive([&] { return c->record(); }).value().value();
      auto values = types::immutable_record::values_owned(rec->get_payload()).value();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) line += ",";
        line += values[i].is_blob() ? "blob" + std::to_string(values[i].as_blob().size())
                                    : values[i].display();
      }
      out.push_back(line);
      EXPECT_TRUE(pager->drive([&] { return c->next(); }).ok());
    }
    return out;
  }
};

inline types::Value blob_of(std::uint8_t fill, std::size_t n = 16) {
  return types::Value::blob(types::Blob(n, fill));
}

}  // namespace qorda_core::incremental::testing
