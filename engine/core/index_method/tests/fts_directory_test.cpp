// The full-text directory's memory side: file categories, the byte-bounded
// LRU cache, and what writes, deletes and reads do before anything reaches
// the table (no table is touched here: files pending or held whole in the
// hot cache answer every read).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/index_method/fts_directory.h"
#include "fulltext/write.h"

namespace qorda_core::index_method {
namespace {

ft::OwnedBytes fts_dir_bytes(std::size_t n, std::uint8_t fill = 1) {
  return ft::OwnedBytes::from_vec(std::vector<std::uint8_t>(n, fill));
}

void fts_dir_write(const HybridBTreeDirectory& d, const std::string& path,
                   const std::vector<std::uint8_t>& bytes, bool terminate) {
  auto h = d.open_write(path);
  ASSERT_TRUE(h.ok());
  if (!bytes.empty()) ASSERT_TRUE(h.value()->write_all(bytes).ok());
  if (terminate) {
    ASSERT_TRUE(ft::terminate(std::move(h).value()).ok());
  } else {
    ASSERT_TRUE(h.value()->flush().ok());
  }
}

TEST(FtsFileCategory, FromTheFileName) {
  struct Case {
    const char* path;
    FileCategory category;
  } const cases[] = {
      {"meta.json", FileCategory::Metadata},
      {".managed.json", FileCategory::Metadata},
      {".lock", FileCategory::Metadata},
      {".tindrel-meta.lock", FileCategory::Metadata},
      {".tindrel-writer.lock", FileCategory::Metadata},
      {"abc.info", FileCategory::Metadata},
      {"abc.term", FileCategory::TermDictionary},
      {"abc.fast", FileCategory::FastFields},
      {"dir/abc.fieldnorm", FileCategory::FastFields},
      {"abc.idx", FileCategory::SegmentData},
      {"abc.pos", FileCategory::SegmentData},
      {"abc.store", FileCategory::SegmentData},
      {"abc.del", FileCategory::SegmentData},
      {"noextension", FileCategory::SegmentData},
      {".hidden", FileCategory::SegmentData},
      {"..", FileCategory::SegmentData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_category_from_path(c.path), c.category) << c.path;
  }
  EXPECT_EQ(file_category_name(FileCategory::FastFields), "FastFields");
  EXPECT_FALSE(can_cache_chunks(".tindrel-meta.lock"));
  EXPECT_TRUE(can_cache_chunks(".tindrel-writer.lock"));
  EXPECT_EQ(fts_normal_path("a//b"), "a/b");
  EXPECT_EQ(fts_normal_path("a/b/"), "a/b");
}

TEST(FtsLruCache, EvictsTheOldestStampOnlyForNewKeys) {
  LruCache<std::string> c(10);
  // A get on an empty cache still advances the counter.
  EXPECT_FALSE(c.get("x").has_value());
  EXPECT_EQ(c.access_counter(), 1u);
  c.put("a", fts_dir_bytes(4));
  c.put("b", fts_dir_bytes(4));
  ASSERT_TRUE(c.get("a").has_value());  // b is now the oldest
  c.put("c", fts_dir_bytes(4));         // 12 > 10: b goes
  EXPECT_TRUE(c.contains("a"));
  EXPECT_FALSE(c.contains("b"));
  EXPECT_TRUE(c.contains("c"));
  EXPECT_EQ(c.total_bytes(), 8u);
  // Replacing a key never evicts, even past the budget.
  c.put("a", fts_dir_bytes(9));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.total_bytes(), 13u);
  // A value larger than the budget empties the cache and stays alone.
  c.put("big", fts_dir_bytes(20));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.total_bytes(), 20u);
  // Filled at creation: no eviction, stamps in fill order.
  LruCache<std::string> f(5, {{"p", fts_dir_bytes(4)}, {"q", fts_dir_bytes(4)}});
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.access_counter(), 2u);
  EXPECT_EQ(f.last_access("q"), 1u);
}

TEST(FtsDirectoryMemory, WritesDeletesAndReadsBeforeAnyFlush) {
  HybridBTreeDirectory d({}, nullptr, nullptr, 0);
  // meta.json is held whole; a segment file only pending.
  fts_dir_write(d, "meta.json", {'{', '}'}, true);
  fts_dir_write(d, "seg.idx", {1, 2, 3}, true);
  EXPECT_TRUE(d.hot_cache().contains("meta.json"));
  EXPECT_FALSE(d.hot_cache().contains("seg.idx"));
  EXPECT_EQ(d.catalog_entry("seg.idx")->num_chunks, 1u);
  EXPECT_TRUE(d.exists("seg.idx").value());
  auto h = d.get_file_handle("seg.idx");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value()->read_bytes({1, 3}).value().to_vec(), (std::vector<std::uint8_t>{2, 3}));
  // start > end inside the data is empty, past the end an error.
  EXPECT_TRUE(h.value()->read_bytes({2, 1}).value().is_empty());
  EXPECT_EQ(h.value()->read_bytes({0, 4}).error().message, "range exceeds file length");
  EXPECT_EQ(h.value()->read_bytes_async({0, 1}).get().error().message,
            "Async read is not supported.");
  // An empty file terminated: size 0, no chunks. An empty writer dropped
  // unterminated publishes nothing.
  fts_dir_write(d, "empty.pos", {}, true);
  EXPECT_EQ(d.catalog_entry("empty.pos")->num_chunks, 0u);
  fts_dir_write(d, "dropped.pos", {}, false);
  EXPECT_FALSE(d.catalog_entry("dropped.pos").has_value());
  // An empty atomic write is recorded with one chunk.
  ASSERT_TRUE(d.atomic_write(".managed.json", {}).ok());
  EXPECT_EQ(d.catalog_entry(".managed.json")->num_chunks, 1u);
  EXPECT_EQ(d.atomic_read("meta.json").value(), (std::vector<std::uint8_t>{'{', '}'}));
  EXPECT_EQ(d.atomic_read("none").error().kind, ft::OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(d.get_file_handle("none").error().kind, ft::OpenReadError::Kind::FileDoesNotExist);
  // delete forgets the file; its pending copy stays readable until flushed.
  ASSERT_TRUE(d.delete_file("seg.idx").ok());
  ASSERT_TRUE(d.delete_file("never-there").ok());
  EXPECT_FALSE(d.exists("seg.idx").value());
  EXPECT_TRUE(d.get_file_handle("seg.idx").ok());
  // Taking the pending writes moves them to the flushing ones, still
  // readable; a path written again is in both and the newer copy wins.
  const std::size_t pending = d.pending_count();
  auto taken = d.take_pending_writes();
  EXPECT_EQ(taken.size(), pending);
  EXPECT_EQ(d.pending_count(), 0u);
  EXPECT_EQ(d.flushing_count(), pending);
  fts_dir_write(d, "seg.idx", {9}, true);
  EXPECT_EQ(d.find_in_pending_writes("seg.idx")->to_vec(), (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(d.clear_flushing_writes(), pending);
  // Locks are granted at once, and no lock file enters the catalog.
  auto l1 = d.acquire_lock(ft::meta_lock());
  ASSERT_TRUE(l1.ok());
  auto copy = d.box_clone();
  auto w = d.acquire_lock(ft::index_writer_lock());
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE(d.catalog_entry(".tindrel-writer.lock").has_value());
  // Another directory (another cursor of the index) takes its own writer lock.
  HybridBTreeDirectory other = HybridBTreeDirectory::sharing_caches_of(d);
  EXPECT_TRUE(other.acquire_lock(ft::index_writer_lock()).ok());
  EXPECT_TRUE(other.hot_cache().contains("meta.json"));
  EXPECT_EQ(other.pending_count(), 0u);
}

}  // namespace
}  // namespace qorda_core::index_method
