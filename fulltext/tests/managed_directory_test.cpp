#include <gtest/gtest.h>

#include "fulltext/footer.h"
#include "fulltext/managed_directory.h"
#include "fulltext/ram_directory.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string managed_json(const RamDirectory& ram) {
  auto v = ram.atomic_read(".managed.json");
  return v.ok() ? std::string(v->begin(), v->end()) : "<none>";
}

void write(const Directory& d, const std::string& path, std::string_view content) {
  auto w = d.open_write(path);
  ASSERT_TRUE(w.ok()) << w.error().debug();
  ASSERT_TRUE((*w)->write_all(bytes_of(content)).ok());
  ASSERT_TRUE(terminate(std::move(*w)).ok());
}

TEST(ManagedDirectory, RegistersFootsAndChecksFiles) {
  RamDirectory ram;
  auto md = ManagedDirectory::wrap(ram.box_clone()).value();
  EXPECT_EQ(managed_json(ram), "<none>");
  write(md, "a.idx", "hello");
  EXPECT_EQ(managed_json(ram), "[\"a.idx\"]\n");
  write(md, "b.pos", "");
  EXPECT_EQ(managed_json(ram), "[\"a.idx\",\"b.pos\"]\n");
  // Lock files are never managed.
  auto lock = md.acquire_lock(index_writer_lock());
  ASSERT_TRUE(lock.ok());
  auto w = md.open_write(".tindrel-other.lock");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(md.managed_paths().size(), 2u);
  // The footer is added on write and removed on read.
  EXPECT_EQ(md.open_read("a.idx")->read_bytes()->to_vec(), bytes_of("hello"));
  const size_t footer_len =
      Footer{engine_version(), Crc32::of(bytes_of("hello"))}.serialize().size();
  EXPECT_EQ(ram.open_read("a.idx")->len(), 5u + footer_len);
  EXPECT_EQ(md.get_file_handle("a.idx").value()->len(), 5u);
  // A foreign format version is refused.
  std::vector<uint8_t> old = bytes_of("x");
  auto tail = Footer{Version{0, 14, 0, 3}, Crc32::of(old)}.serialize();
  old.insert(old.end(), tail.begin(), tail.end());
  ASSERT_TRUE(ram.atomic_write("old.idx", old).ok());
  auto r = md.open_read("old.idx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, OpenReadError::Kind::IncompatibleIndex);
  ASSERT_TRUE(ram.atomic_write("short.idx", bytes_of("ab")).ok());
  EXPECT_EQ(md.open_read("short.idx").error().kind, OpenReadError::Kind::IoError);
  // A clone shares the list; a new wrap reads it back.
  auto again = ManagedDirectory::wrap(ram.box_clone()).value();
  EXPECT_EQ(again.managed_paths(), (std::set<std::string>{"a.idx", "b.pos"}));
}

TEST(ManagedDirectory, DamagedListIsDataCorruptionAndInvalidUtf8Loads) {
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write(".managed.json", bytes_of("{\"a\":1}")).ok());
  auto r = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TindrelError::Kind::DataCorruption);
  EXPECT_EQ(r.error().display().rfind(
                "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file "
                "cannot be deserialized: ",
                0),
            0u);
  ASSERT_TRUE(ram.atomic_write(".managed.json", bytes_of("")).ok());
  EXPECT_FALSE(ManagedDirectory::wrap(ram.box_clone()).ok());
  ASSERT_TRUE(ram.atomic_write(".managed.json", bytes_of("[\"a\xff\"]\n")).ok());
  auto lossy = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(lossy->managed_paths(), std::set<std::string>{"a\xEF\xBF\xBD"});
}

TEST(ManagedDirectory, GarbageCollection) {
  RamDirectory ram;
  auto md = ManagedDirectory::wrap(ram.box_clone()).value();
  for (const char* f : {"a.idx", "a.pos", "b.idx", "b.pos"}) write(md, f, "x");
  ASSERT_TRUE(md.atomic_write("meta.json", bytes_of("{}")).ok());
  ASSERT_TRUE(ram.delete_file("b.pos").ok());  // already gone: counts as deleted
  auto res = md.garbage_collect([] {
    return std::set<std::string>{"a.idx", "a.pos", "meta.json"};
  });
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->deleted_files, (std::vector<std::string>{"b.idx", "b.pos"}));
  EXPECT_TRUE(res->failed_to_delete_files.empty());
  EXPECT_FALSE(*ram.exists("b.idx"));
  EXPECT_TRUE(*ram.exists("a.idx"));
  EXPECT_EQ(managed_json(ram), "[\"a.idx\",\"a.pos\",\"meta.json\"]\n");
  EXPECT_FALSE(*ram.exists(".tindrel-meta.lock"));
  // Nothing to delete: the list stays as it is.
  ASSERT_TRUE(
      ram.atomic_write(".managed.json", bytes_of("[\"a.idx\",\"a.pos\",\"meta.json\"]\n")).ok());
  auto none = md.garbage_collect([] {
    return std::set<std::string>{"a.idx", "a.pos", "meta.json"};
  });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->deleted_files.empty());
}

}  // namespace
}  // namespace ombry::fulltext
