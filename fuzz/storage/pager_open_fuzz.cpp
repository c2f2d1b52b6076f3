// Opens arbitrary bytes as a database file and its write-ahead log, reads
// every page and every cell through the pager, then runs a write
// transaction that takes pages from the freelist and frees one, and rolls
// it back. Only coded errors may come out: no crash, no read outside a
// buffer, no zeroed page 1.
//
// Input: a 4-byte big-endian length n, then n bytes of database file, then
// the log file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

using namespace qorda_core;
using namespace qorda_core::storage;

namespace {

constexpr std::uint32_t kMaxPages = 64;
constexpr std::size_t kMaxCells = 512;

bool put(io::IO& io, const char* path, const std::uint8_t* data, std::size_t size) {
  auto f = io.open_file(path, io::OpenFlags::Create, false);
  if (!f.ok()) return false;
  if (size == 0) return true;
  auto w = f.value()->pwrite(0, io::Buffer::create({data, data + size}),
                             io::Completion::new_write([](io::CompletionResult) {}));
  return w.ok() && io.wait_for_completion(w.value()).ok();
}

template <class F>
auto run(io::IO& io, F&& op) {
  return io::block(io, std::forward<F>(op));
}

void read_everything(io::IO& io, Pager& pager) {
  auto header =
      run(io, [&] { return pager.with_header([](const DatabaseHeader& h) { return h; }); });
  if (!header.ok()) return;
  auto usable = pager.usable_space();
  if (!usable.ok()) return;
  const std::uint32_t pages = std::min(header.value().database_size.get(), kMaxPages);
  for (std::uint32_t n = 1; n <= pages; ++n) {
    auto r = run(io, [&] { return pager.read_page(n); });
    if (!r.ok()) continue;
    if (r.value().completion && !io.wait_for_completion(r.value().completion).ok()) continue;
    PageRef page = r.value().page;
    if (!page->is_loaded()) continue;
    const PageInner& inner = page->get();
    if (!inner.page_type().ok()) continue;
    (void)inner.rightmost_pointer();
    const std::size_t cells = std::min<std::size_t>(inner.cell_count(), kMaxCells);
    for (std::size_t i = 0; i < cells; ++i) {
      (void)inner.cell_get(i, usable.value());
      (void)inner.cell_get_raw_region(i, usable.value());
      if (inner.page_type().value() == PageType::TableLeaf)
        (void)inner.cell_table_leaf_read_rowid(i);
    }
  }
}

void write_and_roll_back(io::IO& io, Pager& pager, ConnectionState& conn) {
  if (!pager.begin_write_tx(0).ok()) return;
  conn.tx_state.store(TransactionState::write(false).encode());
  for (int i = 0; i < 3; ++i) {
    auto p = run(io, [&] { return pager.allocate_page(); });
    if (!p.ok()) break;
    if (p.value()->id() == 1) std::abort();  // page 1 is never handed out
  }
  (void)run(io, [&] { return pager.free_page(nullptr, 2); });
  auto page1 = run(io, [&] { return pager.read_header_page(); });
  if (page1.ok() && !DatabaseHeader::view(page1.value()->get().as_ptr()).has_valid_magic())
    std::abort();
  (void)pager.rollback_tx(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t db_len = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                       (std::size_t{data[2]} << 8) | data[3];
  data += 4;
  size -= 4;
  db_len = std::min(db_len, size);
  if (db_len < DATABASE_HEADER_SIZE) return 0;
  const DatabaseHeader& h = DatabaseHeader::view({data, db_len});
  // The open path refuses anything that is not a database before a pager
  // exists; the pager sees only a valid magic and page size.
  if (!h.has_valid_magic() || !PageSize::is_valid(h.page_size.get())) return 0;

  auto io = std::make_shared<io::MemoryIO>();
  if (!put(*io, "f.db", data, db_len) || !put(*io, "f.db-wal", data + db_len, size - db_len))
    return 0;
  auto pool = BufferPool::begin_init(io, 65536);
  if (!pool->finalize_with_page_size(h.page_size.get()).ok()) return 0;
  auto file = io->open_file("f.db", io::OpenFlags::None, false);
  if (!file.ok()) return 0;
  auto shared = open_shared_if_exists(*io, "f.db-wal", io::OpenFlags::Create);
  if (!shared.ok()) return 0;
  auto wal = WalFile::create(io, shared.value(), shared.value()->last_checksum,
                             shared.value()->max_frame.load(), pool);
  Pager::Options o;
  o.db_file = std::make_shared<DatabaseFile>(file.value());
  o.wal = wal;
  o.io = io;
  o.page_cache = std::make_unique<PageCache>(16);
  o.buffer_pool = pool;
  o.init_page_1 = std::make_shared<InitPage1>();
  Pager pager(std::move(o));
  pager.set_page_size_cache(h.page_size.get());
  ConnectionState conn;
  if (!pager.begin_read_tx().ok()) return 0;
  read_everything(*io, pager);
  write_and_roll_back(*io, pager, conn);
  pager.end_read_tx();
  return 0;
}
