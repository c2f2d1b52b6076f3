// The pager without a log: page 1 of a fresh database, header access, page
// reads through the cache, dirty tracking, page allocation and the freelist,
// pointer-map geometry, spilling into the database file, savepoints and the
// subjournal. Every test runs on the simulated back-end (completions inside
// the call, and deferred until stepped) and on the syscall back-end.
#include "engine/core/storage/pager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/io/sim.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/tests/storage_test_support.h"

namespace qorda_core::storage {
namespace {

using test::Backend;
using test::backend_name;

class PagerTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<test::TestBackend>(GetParam(), 11, "pager_test");
    io_ = backend_->io;
    sim_ = backend_->sim;
    path_ = backend_->path("test.db");
    pool_ = BufferPool::begin_init(io_, 1 << 20);
    auto file = io_->open_file(path_, io::OpenFlags::Create, false);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    db_ = std::make_shared<DatabaseFile>(file.value());
    init_ = std::make_shared<InitPage1>(default_page1());
    lock_ = std::make_shared<AllocatePage1Lock>();
    pager_ = make_pager();
  }

  void TearDown() override {
    pager_.reset();
    db_.reset();
    backend_.reset();
  }

  std::unique_ptr<Pager> make_pager(std::size_t cache_pages = 2000, bool encryption = false) {
    Pager::Options o;
    o.db_file = db_;
    o.io = io_;
    o.page_cache = std::make_unique<PageCache>(cache_pages);
    o.buffer_pool = pool_;
    o.allocate_page1_lock = lock_;
    o.init_page_1 = init_;
    o.encryption_enabled = encryption;
    return std::make_unique<Pager>(std::move(o));
  }

  template <class F>
  auto run(F&& op) {
    return io::block(*io_, std::forward<F>(op));
  }

  // Reads a page to the end, waiting on its read.
  PageRef read(std::size_t n) {
    auto r = run([&] { return pager_->read_page(static_cast<std::int64_t>(n)); });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return nullptr;
    if (r.value().completion) {
      EXPECT_TRUE(io_->wait_for_completion(r.value().completion).ok());
    }
    return r.value().page;
  }

  void allocate_page1() {
    ASSERT_TRUE(run([&] { return pager_->maybe_allocate_page1(); }).ok());
  }

  // Page 1 on disk plus pages 2..n allocated (dirty, in the cache).
  void grow_to(std::uint32_t n) {
    allocate_page1();
    for (std::uint32_t i = 2; i <= n; ++i) {
      auto p = run([&] { return pager_->allocate_page(); });
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      ASSERT_EQ(p.value()->id(), i);
    }
  }

  DatabaseHeader& header() {
    auto h = run([&] { return HeaderRefMut::from_pager(*pager_); });
    EXPECT_TRUE(h.ok());
    return DatabaseHeader::view_mut(h.value().page()->get().as_ptr());
  }

  // Makes `trunk` the first freelist trunk listing `leaves`, next `next`.
  void set_freelist(std::uint32_t trunk, std::vector<std::uint32_t> leaves,
                    std::uint32_t next = 0) {
    PageRef t = read(trunk);
    ASSERT_TRUE(pager_->add_dirty(t).ok());
    t->get().write_u32_no_offset(0, next);
    t->get().write_u32_no_offset(4, static_cast<std::uint32_t>(leaves.size()));
    for (std::size_t i = 0; i < leaves.size(); ++i)
      t->get().write_u32_no_offset(8 + 4 * i, leaves[i]);
    header().freelist_trunk_page.set(trunk);
    header().freelist_pages.set(static_cast<std::uint32_t>(leaves.size() + 1 + (next ? 1 : 0)));
  }

  std::vector<std::uint32_t> trunk_leaves(std::uint32_t trunk) {
    PageRef t = read(trunk);
    std::vector<std::uint32_t> out;
    std::uint32_t n = t->get().read_u32_no_offset(4);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(t->get().read_u32_no_offset(8 + 4 * i));
    return out;
  }

  std::unique_ptr<test::TestBackend> backend_;
  std::string path_;
  std::shared_ptr<io::IO> io_;
  std::shared_ptr<io::SimIO> sim_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<DatabaseFile> db_;
  std::shared_ptr<InitPage1> init_;
  std::shared_ptr<AllocatePage1Lock> lock_;
  std::unique_ptr<Pager> pager_;
};

INSTANTIATE_TEST_SUITE_P(Backends, PagerTest,
                         testing::Values(Backend::Sim, Backend::SimDeferred, Backend::Unix),
                         backend_name);

TEST_P(PagerTest, FreshDatabaseServesTheHeaderFromMemory) {
  auto h = pager_->with_header([](const DatabaseHeader& h) { return h; });
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.value().is_done()) << "a fresh database must not do I/O for its header";
  const DatabaseHeader& d = h.value().value();
  EXPECT_EQ(d.database_size.get(), 0u);
  EXPECT_EQ(d.page_size.get(), 4096u);
  EXPECT_EQ(d.text_encoding.get(), 1u);
  EXPECT_EQ(d.schema_format.get(), 4u);
  EXPECT_EQ(d.default_page_cache_size.get(), -2000);
  EXPECT_EQ(d.write_version.value, 2);
  EXPECT_EQ(d.version_number.get(), 3047000u);
  EXPECT_FALSE(pager_->db_initialized());
  EXPECT_EQ(db_->size().value(), 0u);
  EXPECT_EQ(pager_->usable_space().value(), 4096u);
}

TEST_P(PagerTest, FirstWriteOfPageOne) {
  allocate_page1();
  EXPECT_TRUE(pager_->db_initialized());
  EXPECT_TRUE(init_->empty());
  ASSERT_EQ(db_->size().value(), 4096u);
  // Read the file back through a second pager that sees page 1 on disk.
  init_->store(nullptr);
  pager_ = make_pager();
  auto h = run([&] { return pager_->with_header([](const DatabaseHeader& h) { return h; }); });
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h.value().has_valid_magic());
  EXPECT_EQ(h.value().database_size.get(), 1u);
  EXPECT_EQ(h.value().change_counter.get(), 1u);
  PageRef p1 = read(1);
  EXPECT_EQ(p1->get().page_type().value(), PageType::TableLeaf);
  EXPECT_EQ(p1->get().cell_count(), 0u);
  EXPECT_EQ(pager_->page_size_bytes(), 0u) << "nothing cached it on this pager yet";
  EXPECT_EQ(pager_->usable_space().value(), 4096u);
}

TEST_P(PagerTest, TwoPagersRaceToWritePageOne) {
  auto other = make_pager();
  auto first = pager_->maybe_allocate_page1();
  ASSERT_TRUE(first.ok());
  if (GetParam() == Backend::SimDeferred) {
    ASSERT_TRUE(first.value().is_io());
    // While the first write is in flight the second pager waits on it.
    auto second = other->maybe_allocate_page1();
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value().is_io());
    EXPECT_FALSE(second.value().io().single.is_null()) << "waits on the real write, no spin";
  }
  ASSERT_TRUE(run([&] { return pager_->maybe_allocate_page1(); }).ok());
  ASSERT_TRUE(run([&] { return other->maybe_allocate_page1(); }).ok());
  if (sim_) {
    EXPECT_EQ(sim_->write_count(path_), 1u);
  }
  EXPECT_TRUE(other->db_initialized());
}

TEST_P(PagerTest, FailedPageOneWriteIsNotTakenForSuccess) {
  if (!sim_) GTEST_SKIP() << "needs injected faults";
  sim_->add_fault(io::SimFaultRule{
      .path_suffix = "test.db", .ops = io::SimOp::Write, .fault = io::SimFault::Eio});
  auto r = run([&] { return pager_->maybe_allocate_page1(); });
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(pager_->db_initialized());
  // The next attempt writes page 1 again and succeeds.
  allocate_page1();
  EXPECT_TRUE(pager_->db_initialized());
  EXPECT_EQ(sim_->volatile_image(path_)->size(), 4096u);
}

TEST_P(PagerTest, InitialSettingsChangeTheInMemoryPageOne) {
  ASSERT_TRUE(pager_->set_initial_page_size(*PageSize::from_bytes(65536)).ok());
  PageRef p1 = init_->load();
  auto b = p1->get().as_ptr();
  EXPECT_EQ(b.size(), 65536u);
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(b[17], 1);
  EXPECT_EQ(b[100], 13);
  EXPECT_EQ(pager_->with_header([](const DatabaseHeader& h) { return h.page_size.get(); })
                .value()
                .value(),
            65536u);

  ASSERT_TRUE(pager_->persist_auto_vacuum_mode(AutoVacuumMode::Incremental).ok());
  const auto& h = DatabaseHeader::view(init_->load()->get().as_ptr());
  EXPECT_EQ(h.vacuum_mode_largest_root_page.get(), 1u);
  EXPECT_EQ(h.incremental_vacuum_enabled.get(), 1u);
  EXPECT_EQ(pager_->dirty_page_count(), 0u);
  // Out of the dirty set means clean: a dirty flag tells add_dirty that the
  // page is in the set already.
  EXPECT_FALSE(init_->load()->is_dirty());
  EXPECT_EQ(pager_->get_auto_vacuum_mode().value(), AutoVacuumMode::Incremental);

  ASSERT_TRUE(pager_->set_initial_journal_version(Version::Legacy).ok());
  EXPECT_EQ(DatabaseHeader::view(init_->load()->get().as_ptr()).read_version.value, 1);
  EXPECT_EQ(pager_->dirty_page_count(), 0u);
  EXPECT_FALSE(init_->load()->is_dirty());

  ASSERT_TRUE(pager_->set_initial_journal_version(Version::Wal).ok());
  allocate_page1();
  ASSERT_EQ(db_->size().value(), 65536u);
}

TEST_P(PagerTest, AutoVacuumOnDiskIsWrittenWithTheNextCommit) {
  allocate_page1();
  ASSERT_TRUE(pager_->persist_auto_vacuum_mode(AutoVacuumMode::Full).ok());
  EXPECT_EQ(pager_->dirty_pages(), std::vector<PageNumber>{1});
  // Pointer maps would go stale under the B-tree: writes are refused.
  auto r = run([&] { return pager_->btree_create(CREATE_BTREE_TABLE); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Internal error: Full auto-vacuum is not supported");
  ASSERT_TRUE(pager_->persist_auto_vacuum_mode(AutoVacuumMode::Incremental).ok());
  r = run([&] { return pager_->btree_create(CREATE_BTREE_INDEX); });
  EXPECT_EQ(r.error().to_string(), "Internal error: Incremental auto-vacuum is not supported");
}

TEST_P(PagerTest, SchemaCookieAndMaxPageCount) {
  allocate_page1();
  header().schema_cookie.set(42);
  pager_->set_schema_cookie(std::nullopt);
  EXPECT_FALSE(pager_->cached_schema_cookie());
  EXPECT_EQ(run([&] { return pager_->get_schema_cookie(); }).value(), 42u);
  EXPECT_EQ(pager_->cached_schema_cookie(), 42u);

  header().database_size.set(10);
  EXPECT_EQ(run([&] { return pager_->set_max_page_count(3); }).value(), 10u);
  EXPECT_EQ(pager_->max_page_count(), 10u);
  EXPECT_EQ(run([&] { return pager_->set_max_page_count(50); }).value(), 50u);
}

TEST_P(PagerTest, UsableSpaceReportsAFailedHeaderReadInsteadOfGuessing) {
  if (!sim_) GTEST_SKIP() << "needs injected faults";
  allocate_page1();
  // A second pager over a 1024-byte-page file whose header read fails once.
  pager_.reset();
  auto image = *sim_->volatile_image(path_);
  image[16] = 0x04;  // page size 1024
  image[17] = 0x00;
  image[20] = 24;  // reserved bytes
  sim_->set_file(path_, image);
  auto file = io_->open_file(path_, io::OpenFlags::None, false);
  ASSERT_TRUE(file.ok());
  db_ = std::make_shared<DatabaseFile>(file.value());
  init_->store(nullptr);
  pager_ = make_pager();
  sim_->add_fault(io::SimFaultRule{
      .path_suffix = "test.db", .ops = io::SimOp::Read, .fault = io::SimFault::Eio});
  auto bad = pager_->usable_space();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(pager_->page_size_bytes(), 0u) << "no guessed page size may stick";
  // The failed read left no stale page behind; the next call reads it.
  auto good = pager_->usable_space();
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good.value(), 1000u);
}

TEST_P(PagerTest, ConcurrentReadersOfOnePageWaitOnTheSameRead) {
  allocate_page1();
  pager_->clear_page_cache(true);  // page 1 is now only on disk
  auto first = pager_->read_page(1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().is_done());
  io::Completion c = first.value().value().completion;
  ASSERT_FALSE(c.is_null());
  if (GetParam() == Backend::SimDeferred) {
    ASSERT_FALSE(c.finished());
    auto second = pager_->read_page(1);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value().is_io());
    EXPECT_EQ(second.value().io().single, c) << "the second reader waits on the read in flight";
  }
  ASSERT_TRUE(io_->wait_for_completion(c).ok());
  auto third = pager_->read_page(1);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.value().is_done());
  EXPECT_TRUE(third.value().value().completion.is_null());
  EXPECT_EQ(third.value().value().page, first.value().value().page);
}

TEST_P(PagerTest, FailedReadIsRetriedByTheNextReader) {
  if (!sim_) GTEST_SKIP() << "needs injected faults";
  allocate_page1();
  pager_->clear_page_cache(true);
  sim_->add_fault(io::SimFaultRule{
      .path_suffix = "test.db", .ops = io::SimOp::Read, .fault = io::SimFault::ShortRead});
  auto r = run([&] { return pager_->read_page(1); });
  ASSERT_TRUE(r.ok());
  auto w = io_->wait_for_completion(r.value().completion);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().completion_error()->kind(), CompletionError::Kind::ShortRead);
  EXPECT_FALSE(r.value().page->is_loaded());
  EXPECT_FALSE(r.value().page->is_locked());
  PageRef again = read(1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_loaded());
}

TEST_P(PagerTest, DirtyTrackingAndCacheControl) {
  grow_to(4);
  auto unloaded = std::make_shared<Page>(9);
  auto r = pager_->add_dirty(unloaded);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("page must be loaded in add_dirty()"), std::string::npos);

  EXPECT_EQ(pager_->dirty_pages(), (std::vector<PageNumber>{1, 2, 3, 4}));
  PageRef p3 = read(3);
  p3->set_spilled();
  std::size_t before = pager_->with_page_cache([](PageCache& c) { return c.evictable_count(); });
  pager_->with_page_cache([](PageCache& c) { c.increment_evictable(); });
  ASSERT_TRUE(pager_->add_dirty(p3).ok());
  EXPECT_FALSE(p3->is_spilled());
  EXPECT_EQ(pager_->with_page_cache([](PageCache& c) { return c.evictable_count(); }), before);
  p3.reset();

  pager_->clear_page_cache(false);
  EXPECT_EQ(pager_->dirty_page_count(), 4u);
  EXPECT_EQ(pager_->with_page_cache([](PageCache& c) { return c.len(); }), 0u);
  pager_->clear_page_cache(true);
  EXPECT_EQ(pager_->dirty_page_count(), 0u);
}

TEST_P(PagerTest, ChangingTheCacheSizeEvictsOrRefuses) {
  allocate_page1();
  std::vector<PageRef> held;
  for (std::size_t i = 2; i <= 51; ++i) {
    auto p = allocate_new_page(i, *pool_);
    pager_->with_page_cache([&](PageCache& c) { ASSERT_TRUE(c.insert(i, p).ok()); });
    held.push_back(p);
  }
  for (auto& p : held) p->pin();
  EXPECT_TRUE(pager_->change_page_cache_size(10)) << "pinned pages cannot be evicted";
  EXPECT_EQ(pager_->with_page_cache([](PageCache& c) { return c.capacity(); }), 2000u);
  for (auto& p : held) p->unpin_saturating();
  held.clear();
  EXPECT_FALSE(pager_->change_page_cache_size(10));
  EXPECT_EQ(pager_->with_page_cache([](PageCache& c) { return c.len(); }), 10u);
  EXPECT_EQ(pager_->with_page_cache([](PageCache& c) { return c.spill_threshold(); }), 9u);
}

struct CountingCursor : RegisteredCursor {
  int invalidated = 0;
  void invalidate_btree_cache() override { ++invalidated; }
};

TEST_P(PagerTest, CursorRegistry) {
  CountingCursor a, b, c;
  auto ida = pager_->register_cursor(2, &a);
  EXPECT_TRUE(pager_->snapshot_peers_for_root(2, ida).empty());
  auto idb = pager_->register_cursor(2, &b);
  pager_->register_cursor(5, &c);
  EXPECT_EQ(pager_->snapshot_peers_for_root(2, ida), std::vector<RegisteredCursor*>{&b});
  pager_->invalidate_all_cursors();
  EXPECT_EQ(a.invalidated + b.invalidated + c.invalidated, 3);
  pager_->unregister_cursor(2, idb);
  EXPECT_TRUE(pager_->snapshot_peers_for_root(2, ida).empty());
}

TEST_P(PagerTest, EncryptionIsOptIn) {
  pager_->set_page_size_cache(4096);
  std::vector<std::uint8_t> key(32, 7);
  auto r = pager_->set_encryption_context(io::CipherMode::Aes256Gcm, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "encryption is an opt in feature. enable it via passing `--experimental-encryption`");
  EXPECT_EQ(pager_->io_context().kind(), IOContext::Kind::None);

  pager_ = make_pager(2000, true);
  pager_->set_page_size_cache(4096);
  ASSERT_TRUE(pager_->set_encryption_context(io::CipherMode::Aes256Gcm, key).ok());
  EXPECT_EQ(pager_->io_context().kind(), IOContext::Kind::Encryption);
  // A fresh database reserves nonce and tag bytes on every page.
  EXPECT_EQ(pager_->usable_space().value(), 4096u - 28u);
  pager_->reset_checksum_context();
  EXPECT_EQ(pager_->io_context().kind(), IOContext::Kind::None);
}

// ---------------------------------------------------------------------------
// Allocation and the freelist.

TEST_P(PagerTest, AllocationGrowsTheFileWhenTheFreelistIsEmpty) {
  grow_to(5);
  auto p = run([&] { return pager_->allocate_page(); });
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->id(), 6u);
  EXPECT_TRUE(p.value()->is_dirty());
  EXPECT_EQ(header().database_size.get(), 6u);

  auto root = run([&] { return pager_->btree_create(CREATE_BTREE_TABLE | CREATE_BTREE_INDEX); });
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value(), 7u);
  EXPECT_EQ(read(7)->get().page_type().value(), PageType::TableLeaf);
  EXPECT_FALSE(run([&] { return pager_->btree_create(0); }).ok());

  auto ovfl = run([&] { return pager_->allocate_overflow_page(); });
  ASSERT_TRUE(ovfl.ok());
  auto b = ovfl.value()->get().as_ptr();
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST_P(PagerTest, AllocationTakesLeavesFromTheFirstTrunk) {
  grow_to(20);
  set_freelist(7, {9, 11, 13});
  read(9)->get().as_ptr()[50] = 0xEE;
  const std::uint32_t count = header().freelist_pages.get();
  auto p = run([&] { return pager_->allocate_page(); });
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p.value()->id(), 9u);
  EXPECT_EQ(p.value()->get().as_ptr()[50], 0) << "a reused page is zeroed";
  EXPECT_TRUE(p.value()->is_dirty());
  EXPECT_EQ(trunk_leaves(7), (std::vector<std::uint32_t>{11, 13}));
  EXPECT_EQ(header().freelist_pages.get(), count - 1);
  EXPECT_EQ(header().freelist_trunk_page.get(), 7u);
  EXPECT_EQ(header().database_size.get(), 20u);

  // An empty trunk is itself handed out and the next trunk becomes first.
  set_freelist(7, {}, 20);
  p = run([&] { return pager_->allocate_page(); });
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->id(), 7u);
  EXPECT_EQ(header().freelist_trunk_page.get(), 20u);
}

TEST_P(PagerTest, FreeingAppendsToTheTrunkOrStartsANewOne) {
  grow_to(20);
  // No trunk: the freed page becomes one.
  ASSERT_TRUE(run([&] { return pager_->free_page(nullptr, 15); }).ok());
  EXPECT_EQ(header().freelist_trunk_page.get(), 15u);
  EXPECT_EQ(header().freelist_pages.get(), 1u);
  EXPECT_TRUE(trunk_leaves(15).empty());
  EXPECT_EQ(read(15)->get().read_u32_no_offset(0), 0u);

  set_freelist(7, {11, 13});
  read(16)->get().as_ptr()[100] = 0x5A;
  const std::uint32_t count = header().freelist_pages.get();
  ASSERT_TRUE(run([&] { return pager_->free_page(read(16), 16); }).ok());
  EXPECT_EQ(trunk_leaves(7), (std::vector<std::uint32_t>{11, 13, 16}));
  EXPECT_EQ(header().freelist_pages.get(), count + 1);
  EXPECT_EQ(read(16)->get().as_ptr()[100], 0x5A) << "a freed leaf keeps its bytes";

  // A full trunk (1022 leaves for 4096-byte pages) gets a new trunk in front.
  std::vector<std::uint32_t> full(1022, 11);
  set_freelist(7, full);
  ASSERT_TRUE(run([&] { return pager_->free_page(nullptr, 17); }).ok());
  EXPECT_EQ(header().freelist_trunk_page.get(), 17u);
  EXPECT_EQ(read(17)->get().read_u32_no_offset(0), 7u);

  for (std::size_t bad : {0u, 1u, 21u}) {
    const std::uint32_t before = header().freelist_pages.get();
    auto r = run([&] { return pager_->free_page(nullptr, bad); });
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(), "Corrupt database: Invalid page number " +
                                         std::to_string(bad) + " for free operation");
    EXPECT_EQ(header().freelist_pages.get(), before);
  }
}

TEST_P(PagerTest, DamagedFreelistIsCorruptNeverAZeroedPage) {
  struct Case {
    const char* what;
    std::uint32_t trunk;
    std::vector<std::uint32_t> leaves;
    std::uint32_t next;
  };
  const Case cases[] = {
      {"trunk beyond the file", 99, {}, 0},
      {"leaf 1 would zero page 1", 7, {1}, 0},
      {"leaf beyond the file", 7, {500}, 0},
      {"next trunk beyond the file", 7, {}, 400},
      {"leaf count beyond a trunk's room", 7, std::vector<std::uint32_t>(1023, 9), 0},
  };
  grow_to(20);
  for (const auto& c : cases) {
    if (c.trunk <= 20) {
      set_freelist(c.trunk, c.leaves, c.next);
    } else {
      header().freelist_trunk_page.set(c.trunk);
      header().freelist_pages.set(1);
    }
    auto r = run([&] { return pager_->allocate_page(); });
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt)
        << c.what << ": " << r.error().to_string();
    EXPECT_EQ(read(1)->get().as_ptr()[0], 'S') << c.what;
    EXPECT_EQ(header().database_size.get(), 20u) << c.what;
  }
  // Freeing into a trunk with an impossible count is refused the same way.
  set_freelist(7, std::vector<std::uint32_t>(1023, 9));
  auto r = run([&] { return pager_->free_page(nullptr, 12); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
}

// A header whose database size exceeds the pages the file holds (the shape a
// fuzzer found: 512-byte pages, size 0xBDBDBDBD, a freelist count of 19) is
// Corrupt at the first header access of a fresh pager, before any page
// number taken from it sizes a structure; a size up to the file's end opens.
TEST_P(PagerTest, HeaderDatabaseSizePastTheFileIsCorrupt) {
  struct Case {
    const char* what;
    std::uint32_t size;
    bool corrupt;
  };
  const Case cases[] = {
      {"the file's own size", 3, false},
      {"smaller than the file", 2, false},
      {"one page past the file", 4, true},
      {"0xBDBDBDBD", 0xBDBDBDBDu, true},
  };
  allocate_page1();
  auto file = io_->open_file(path_, io::OpenFlags::None, false);
  ASSERT_TRUE(file.ok());
  auto put = [&](std::uint64_t pos, std::vector<std::uint8_t> bytes) {
    auto w = file.value()->pwrite(pos, io::Buffer::create(std::move(bytes)),
                                  io::Completion::new_write([](io::CompletionResult) {}));
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(io_->wait_for_completion(w.value()).ok());
  };
  put(4096, std::vector<std::uint8_t>(2 * 4096, 0));
  ASSERT_EQ(db_->size().value(), 3u * 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> size_field(4);
    for (int i = 0; i < 4; ++i) size_field[i] = static_cast<std::uint8_t>(c.size >> (24 - 8 * i));
    put(28, size_field);
    put(36, {0, 0, 0, 19});
    pager_ = make_pager();
    auto h = run([&] { return pager_->with_header([](const DatabaseHeader& h) { return h; }); });
    auto a = run([&] { return pager_->allocate_page(); });
    if (!c.corrupt) {
      ASSERT_TRUE(h.ok()) << h.error().to_string();
      EXPECT_EQ(h.value().database_size.get(), c.size);
      ASSERT_TRUE(a.ok()) << a.error().to_string();
      EXPECT_EQ(a.value()->id(), c.size + 1);
      continue;
    }
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), "Corrupt database: database size " + std::to_string(c.size) +
                                         " in the header exceeds the 3 pages the file and its log "
                                         "hold");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind(), VarloError::Kind::Corrupt);
  }
}

TEST_P(PagerTest, TheLockBytePageIsNeverHandedOut) {
  grow_to(2);
  header().database_size.set(262144);
  pager_->set_page_size_cache(4096);
  auto p = run([&] { return pager_->allocate_page(); });
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->id(), 262146u);
  EXPECT_EQ(header().database_size.get(), 262146u);
  auto lock_page = pager_->with_page_cache([](PageCache& c) { return c.peek(262145); });
  ASSERT_TRUE(lock_page);
  EXPECT_TRUE((*lock_page)->is_dirty());
}

TEST_P(PagerTest, MaxPageCountStopsGrowthButNotReuse) {
  grow_to(5);
  ASSERT_TRUE(run([&] { return pager_->set_max_page_count(5); }).ok());
  auto r = run([&] { return pager_->allocate_page(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database is full: database or disk is full");
  ASSERT_TRUE(run([&] { return pager_->free_page(nullptr, 4); }).ok());
  auto again = run([&] { return pager_->allocate_page(); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->id(), 4u);
  EXPECT_EQ(pager_->freepage_list(), 0u);
}

TEST(PointerMap, Geometry) {
  // 4096-byte pages without reserved space: 819 entries per map page.
  for (std::uint32_t p : {2u, 822u, 1642u}) EXPECT_TRUE(is_ptrmap_page(p, 4096)) << p;
  for (std::uint32_t p : {1u, 3u, 821u, 823u}) EXPECT_FALSE(is_ptrmap_page(p, 4096)) << p;
  EXPECT_EQ(ptrmap_location(3, 4096), (std::pair<PageNumber, std::size_t>{2, 0}));
  EXPECT_EQ(ptrmap_location(821, 4096), (std::pair<PageNumber, std::size_t>{2, 4090}));
  EXPECT_EQ(ptrmap_location(823, 4096), (std::pair<PageNumber, std::size_t>{822, 0}));
  // 8 reserved bytes: 817 entries, map pages 2, 820, 1638.
  for (std::uint32_t p : {2u, 820u, 1638u}) EXPECT_TRUE(is_ptrmap_page(p, 4088)) << p;
}

TEST_P(PagerTest, PointerMapEntries) {
  grow_to(4);
  ASSERT_TRUE(run([&] { return pager_->ptrmap_put(3, PtrmapType::RootPage, 0); }).ok());
  ASSERT_TRUE(run([&] { return pager_->ptrmap_put(4, PtrmapType::BTreeNode, 3); }).ok());
  auto map = read(2)->get().as_ptr();
  EXPECT_EQ(map[0], 1);
  EXPECT_EQ(map[5], 5);
  EXPECT_EQ(map[9], 3);
  for (std::uint32_t bad : {1u, 2u, 822u}) {
    auto r = run([&] { return pager_->ptrmap_put(bad, PtrmapType::RootPage, 0); });
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("Cannot set ptrmap entry for page"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Spilling without a log and savepoints.

TEST_P(PagerTest, FullCacheSpillsDirtyPagesIntoTheDatabaseFile) {
  allocate_page1();
  pager_ = make_pager(10);  // threshold 9
  for (std::uint32_t i = 2; i <= 12; ++i) {
    auto p = run([&] { return pager_->allocate_page(); });
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().to_string();
    p.value()->get().as_ptr()[7] = static_cast<std::uint8_t>(i);
  }
  // Some pages went to the file to make room and are clean now.
  auto size = db_->size().value();
  EXPECT_GT(size, 4096u);
  std::size_t clean = 0;
  for (std::uint32_t i = 2; i <= 12; ++i) {
    PageRef p = read(i);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get().as_ptr()[7], i) << "page " << i;
    if (!p->is_dirty()) ++clean;
  }
  EXPECT_GT(clean, 0u);
}

TEST_P(PagerTest, StatementSavepointRestoresPagesFromTheirOldestImage) {
  grow_to(6);
  ASSERT_TRUE(pager_->open_subjournal().ok());
  ASSERT_TRUE(pager_->try_use_subjournal().ok());
  auto busy = pager_->try_use_subjournal();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "Database is busy");

  read(5)->get().as_ptr()[200] = 1;
  ASSERT_TRUE(pager_->open_savepoint_with_kind(SavepointKind::statement(), 6, 0).ok());
  PageRef p5 = read(5);
  ASSERT_TRUE(pager_->add_dirty(p5).ok());
  p5->get().as_ptr()[200] = 2;
  ASSERT_TRUE(pager_->add_dirty(p5).ok());  // copied once per savepoint
  p5->get().as_ptr()[200] = 3;
  {
    // A page allocated under the savepoint is not copied.
    auto fresh = run([&] { return pager_->allocate_page(); });
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.value()->id(), 7u);
  }
  p5.reset();

  ASSERT_TRUE(pager_->rollback_to_newest_savepoint().value());
  EXPECT_EQ(read(5)->get().as_ptr()[200], 1);
  EXPECT_TRUE(read(5)->is_dirty());
  EXPECT_FALSE(pager_->with_page_cache([](PageCache& c) { return c.contains_key(7); }));
  auto dirty = pager_->dirty_pages();
  EXPECT_EQ(std::count(dirty.begin(), dirty.end(), 7u), 0);
  EXPECT_EQ(pager_->savepoint_count(), 0u);
  pager_->stop_use_subjournal();
}

TEST_P(PagerTest, NestedAndNamedSavepoints) {
  grow_to(6);
  ASSERT_TRUE(pager_->open_subjournal().ok());
  auto set = [&](std::uint32_t page, std::uint8_t v) {
    PageRef p = read(page);
    ASSERT_TRUE(pager_->add_dirty(p).ok());
    p->get().as_ptr()[300] = v;
  };
  auto get = [&](std::uint32_t page) { return read(page)->get().as_ptr()[300]; };
  set(3, 10);
  set(4, 10);
  ASSERT_TRUE(pager_->open_savepoint_with_kind(SavepointKind::named("a", true), 6, 77).ok());
  set(3, 20);
  ASSERT_TRUE(pager_->open_savepoint_with_kind(SavepointKind::statement(), 6, 0).ok());
  set(4, 30);
  set(3, 30);
  ASSERT_TRUE(pager_->release_savepoint().ok());  // the inner statement keeps its changes
  EXPECT_EQ(get(4), 30);

  // ROLLBACK TO a: both pages come back from their oldest images; the
  // savepoint stays open with an empty page set.
  auto v = pager_->rollback_to_named_savepoint("a");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 77u);
  EXPECT_EQ(get(3), 10);
  EXPECT_EQ(get(4), 10);
  EXPECT_EQ(pager_->savepoint_count(), 1u);
  set(3, 40);
  ASSERT_TRUE(pager_->rollback_to_named_savepoint("a").ok());
  EXPECT_EQ(get(3), 10);
  EXPECT_FALSE(pager_->rollback_to_named_savepoint("A").value()) << "names compare byte for byte";

  ASSERT_TRUE(pager_->open_savepoint_with_kind(SavepointKind::named("b", false), 6, 0).ok());
  EXPECT_EQ(pager_->release_named_savepoint("a").value(),
            ReleaseSavepointResult::CommitTransaction);
  EXPECT_EQ(pager_->savepoint_count(), 2u);
  EXPECT_EQ(pager_->release_named_savepoint("zz").value(), ReleaseSavepointResult::NotFound);
  EXPECT_EQ(pager_->release_named_savepoint("b").value(), ReleaseSavepointResult::Released);
  EXPECT_EQ(pager_->savepoint_count(), 1u);
  ASSERT_TRUE(pager_->clear_savepoints().ok());
  EXPECT_EQ(pager_->savepoint_count(), 0u);
}

}  // namespace
}  // namespace qorda_core::storage
