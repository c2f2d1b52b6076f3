// Arbitrary bytes as the pages of a database with 512-byte pages: a table
// cursor on page 2 and an index cursor on page 3 walk forward and back,
// count, seek, read every record they reach and its columns, then insert
// and delete. Damaged pages must give coded errors only: no crash, no
// sanitizer report, no operation that never finishes. The first input byte
// chooses how often the pager makes a call wait for I/O.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/tests/memory_pager_fixture.h"
#include "engine/core/types/record.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::storage;
using namespace qorda_core::storage::btree;
using testing::MemoryPager;
using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::ValueRef;

constexpr std::size_t kPage = 512;
constexpr int kSteps = 400;

template <class F>
bool run(MemoryPager& pager, F&& op) {
  auto r = pager.drive(op);
  return r.ok();
}

// Reads the current record and every column of it.
void read_current(MemoryPager& pager, BTreeCursor& c) {
  const ImmutableRecord* rec = nullptr;
  auto r = pager.drive([&] { return c.record(); });
  if (!r.ok()) return;
  rec = r.value().value();
  if (rec) {
    auto values = rec->get_values();
    (void)values;
    (void)types::immutable_record::last_value(rec->get_payload());
  }
  (void)pager.drive([&] { return c.rowid(); });
}

void walk(MemoryPager& pager, BTreeCursor& c) {
  if (run(pager, [&] { return c.rewind(); })) {
    for (int i = 0; i < kSteps && c.has_record(); ++i) {
      read_current(pager, c);
      if (!run(pager, [&] { return c.next(); })) break;
    }
  }
  if (run(pager, [&] { return c.last(); })) {
    for (int i = 0; i < kSteps && c.has_record(); ++i) {
      read_current(pager, c);
      if (!run(pager, [&] { return c.prev(); })) break;
    }
  }
  (void)pager.drive([&] { return c.count(); });
  (void)pager.drive([&] { return c.seek_to_last(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 64 * kPage) return 0;
  const double io = (data[0] & 0x0F) / 20.0;
  data += 1;
  size -= 1;
  // Page 1 gets a valid header; the input fills the rest of the file.
  std::vector<std::uint8_t> file(kPage * (1 + (size + kPage - 1) / kPage), 0);
  std::memcpy(file.data() + kPage, data, size);
  DatabaseHeader h = DatabaseHeader::fresh();
  h.page_size = *PageSize::from_bytes(kPage);
  h.database_size.set(static_cast<std::uint32_t>(file.size() / kPage));
  std::memcpy(file.data(), &h, sizeof h);
  file[100] = 13;
  file[105] = static_cast<std::uint8_t>(kPage >> 8);
  auto made = MemoryPager::from_file(std::move(file),
                                     {.seed = size, .io_probability = io, .evict_probability = io});
  if (!made.ok()) return 0;
  auto pager = made.value();
  if (pager->page_count() < 3) return 0;

  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.resize(2);
  info->has_rowid = true;
  info->num_cols = 2;
  auto table = BTreeCursor::create(pager, 2);
  auto index = BTreeCursor::create_index(pager, 3, info);
  if (!table.ok() || !index.ok()) std::abort();
  BTreeCursor& t = *table.value();
  BTreeCursor& x = *index.value();
  t.register_with_pager();
  x.register_with_pager();
  walk(*pager, t);
  walk(*pager, x);

  for (std::int64_t k : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{5}, std::int64_t{1000}}) {
    for (SeekOp op : {SeekOp::ge(true), SeekOp::gt(), SeekOp::le(false), SeekOp::lt()}) {
      if (run(*pager, [&] { return t.seek(SeekKey::table_rowid(k), op); })) read_current(*pager, t);
      auto key = ImmutableRecord::from_values({ValueRef::integer(k)});
      if (key.ok() && run(*pager, [&] { return x.seek(SeekKey::index_key(key.value()), op); }))
        read_current(*pager, x);
    }
  }
  // Writes over whatever the pages hold.
  for (std::int64_t k = 0; k < 24; ++k) {
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(k * 97 % 1500), 0x5A);
    auto rec = ImmutableRecord::from_values({ValueRef::blob(blob)});
    if (!rec.ok()) break;
    if (!run(*pager, [&] { return t.seek(SeekKey::table_rowid(k * 13), SeekOp::ge(true)); })) break;
    if (!run(*pager, [&] { return t.insert(BTreeKey::table_rowid(k * 13, &rec.value())); })) break;
    auto key = ImmutableRecord::from_values({ValueRef::integer(k), ValueRef::integer(k)});
    if (!key.ok()) break;
    if (run(*pager, [&] { return x.seek(SeekKey::index_key(key.value()), SeekOp::ge(true)); }))
      (void)run(*pager, [&] { return x.insert(BTreeKey::index_key(key.value())); });
  }
  for (std::int64_t k = 0; k < 24; k += 2) {
    auto r = pager->drive([&] { return t.seek(SeekKey::table_rowid(k * 13), SeekOp::ge(true)); });
    if (!r.ok()) break;
    if (r.value().value() == types::SeekResult::Found &&
        !run(*pager, [&] { return t.delete_entry(); }))
      break;
  }
  walk(*pager, t);
  (void)pager->drive([&] { return x.clear_btree(); });
  return 0;
}
