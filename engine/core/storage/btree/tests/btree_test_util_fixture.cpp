#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {

ImmutableRecord blob_record(std::size_t size, std::uint64_t seed) {
  // The bytes of each candidate length are a prefix of one sequence: made
  // once, by pointer, as the unoptimised test build makes this a hot spot.
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint8_t *b = bytes.data(), *end = b + bytes.size(); b != end; ++b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    *b = static_cast<std::uint8_t>(x);
  }
  // Header: size varint + serial type varint; find the blob length that
  // gives exactly `size` bytes (never more than `size` itself).
  for (std::size_t blob = size > 12 ? size - 12 : 0;; ++blob) {
    auto rec = record_of({ValueRef::blob(std::span<const std::uint8_t>(bytes.data(), blob))});
    if (rec.get_payload().size() >= size || size < 3) return rec;
  }
}

std::shared_ptr<const types::IndexInfo> index_info(std::size_t columns, bool has_rowid) {
  auto info = std::make_shared<types::IndexInfo>();
  for (std::size_t i = 0; i < columns + (has_rowid ? 1 : 0); ++i)
    info->key_info.push_back(types::KeyInfo{});
  info->has_rowid = has_rowid;
  info->num_cols = info->key_info.size();
  return info;
}

void put_row(MemoryPager& pager, BTreeCursor& c, std::int64_t rowid, const ImmutableRecord& rec) {
  must(pager, [&] { return c.seek(types::SeekKey::table_rowid(rowid), types::SeekOp::ge(true)); });
  must(pager, [&] { return c.insert(BTreeKey::table_rowid(rowid, &rec)); });
}

bool delete_row(MemoryPager& pager, BTreeCursor& c, std::int64_t rowid) {
  auto r = must(
      pager, [&] { return c.seek(types::SeekKey::table_rowid(rowid), types::SeekOp::ge(true)); });
  if (r != types::SeekResult::Found) return false;
  must(pager, [&] { return c.delete_entry(); });
  return true;
}

bool seek_index_entry(MemoryPager& pager, BTreeCursor& c, const ImmutableRecord& key) {
  auto r =
      must(pager, [&] { return c.seek(types::SeekKey::index_key(key), types::SeekOp::ge(true)); });
  if (r == types::SeekResult::NotFound) return false;
  if (r == types::SeekResult::TryAdvance) must(pager, [&] { return c.next(); });
  if (!c.has_record()) return false;
  const ImmutableRecord* rec = must(pager, [&] { return c.record(); });
  return rec && *rec == key;
}

void put_index(MemoryPager& pager, BTreeCursor& c, const ImmutableRecord& key) {
  must(pager, [&] { return c.seek(types::SeekKey::index_key(key), types::SeekOp::ge(true)); });
  must(pager, [&] { return c.insert(BTreeKey::index_key(key)); });
}

std::map<std::int64_t, std::vector<std::uint8_t>> scan_table(MemoryPager& pager, BTreeCursor& c) {
  std::map<std::int64_t, std::vector<std::uint8_t>> rows;
  must(pager, [&] { return c.rewind(); });
  while (c.has_record()) {
    auto id = must(pager, [&] { return c.rowid(); });
    const ImmutableRecord* rec = must(pager, [&] { return c.record(); });
    auto p = rec->get_payload();
    if (!id || !rows.emplace(*id, std::vector<std::uint8_t>(p.begin(), p.end())).second) {
      ADD_FAILURE() << "duplicate or missing rowid in scan";
      break;
    }
    must(pager, [&] { return c.next(); });
  }
  return rows;
}

std::vector<std::int64_t> scan_table_backwards(MemoryPager& pager, BTreeCursor& c) {
  std::vector<std::int64_t> ids;
  must(pager, [&] { return c.last(); });
  while (c.has_record()) {
    auto id = must(pager, [&] { return c.rowid(); });
    ids.push_back(id.value_or(-1));
    must(pager, [&] { return c.prev(); });
  }
  return ids;
}

std::vector<std::vector<std::uint8_t>> scan_index(MemoryPager& pager, BTreeCursor& c) {
  std::vector<std::vector<std::uint8_t>> out;
  must(pager, [&] { return c.rewind(); });
  while (c.has_record()) {
    const ImmutableRecord* rec = must(pager, [&] { return c.record(); });
    auto p = rec->get_payload();
    out.emplace_back(p.begin(), p.end());
    must(pager, [&] { return c.next(); });
  }
  return out;
}

}  // namespace qorda_core::storage::btree::testing
