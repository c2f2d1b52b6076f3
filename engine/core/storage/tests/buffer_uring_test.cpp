// Pool arenas registered with an io_uring back-end are read and written
// with fixed-buffer operations. Skips where the kernel refuses a ring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/io/io_uring.h"
#include "engine/core/storage/buffer_pool.h"

namespace qorda_core::storage {
namespace {

TEST(BufferPoolUring, ArenasBecomeFixedBuffers) {
  auto created = io::UringIO::create();
  if (!created.ok()) {
    GTEST_SKIP() << "no io_uring here: " << created.error().to_string();
  }
  auto uring = created.value();
  char tmpl[] = "/tmp/ombry-pool-uring-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto pool = BufferPool::begin_init(uring, 65536);
    ASSERT_TRUE(pool->finalize_with_page_size(4096).ok());
    EXPECT_EQ(pool->page_arena()->id(), 0u);
    EXPECT_EQ(pool->frame_arena()->id(), 1u);

    io::FileRef f = uring->open_file(dir + "/fixed.db", io::OpenFlags::Create, false).value();
    io::BufferRef page = pool->get_page();
    std::fill(page->as_mut_slice().begin(), page->as_mut_slice().end(), 0x3C);
    ASSERT_TRUE(
        uring->wait_for_completion(f->pwrite(0, page, io::Completion::new_write(nullptr)).value())
            .ok());
    io::BufferRef frame = pool->get_wal_frame();
    std::int32_t got = -1;
    io::Completion r = f->pread(0, io::Completion::new_read(
                                       frame,
                                       [&](io::ReadResult res) -> std::optional<CompletionError> {
                                         got = res.value().bytes;
                                         return std::nullopt;
                                       }))
                           .value();
    ASSERT_TRUE(uring->wait_for_completion(r).ok());
    EXPECT_EQ(got, 4096);
    EXPECT_EQ(frame->as_slice()[4095], 0x3C);
  }
  io::temp_buffer_cache::reinit(4096);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace qorda_core::storage
