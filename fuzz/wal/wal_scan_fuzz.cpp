// Arbitrary bytes opened as a write-ahead log: the scan never crashes, every
// frame it accepts verifies against the checksum chain, and every indexed
// frame reads back through a WAL handle with the bytes of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_format.h"
#include "engine/core/storage/wal_scan.h"

using namespace qorda_core;
using namespace qorda_core::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto io = std::make_shared<io::MemoryIO>();
  {
    auto f = io->open_file("f.db-wal", io::OpenFlags::Create, false).value();
    if (size > 0) {
      auto w = f->pwrite(0, io::Buffer::create(std::vector<std::uint8_t>(data, data + size)),
                         io::Completion::new_write([](io::CompletionResult) {}));
      if (!w.ok()) std::abort();
    }
  }
  auto shared_r = open_shared_if_exists(*io, "f.db-wal", io::OpenFlags::None);
  if (!shared_r.ok()) std::abort();  // the content never makes the scan fail
  WalFileSharedRef shared = shared_r.value();
  const std::uint64_t max_frame = shared->max_frame.load();
  if (max_frame == 0) return 0;

  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = validate_wal_header(bytes);
  if (!header) std::abort();  // frames without a valid header
  const std::uint32_t ps = header->page_size;
  const std::uint64_t fs = std::uint64_t{ps} + WAL_FRAME_HEADER_SIZE;
  if (wal_frame_offset(max_frame + 1, ps) > size) std::abort();
  WalChecksum c = header->checksum();
  for (std::uint64_t n = 1; n <= max_frame; ++n) {
    auto next = verify_wal_frame(*header, c, bytes.subspan(wal_frame_offset(n, ps), fs));
    if (!next) std::abort();
    c = *next;
  }
  if (c != shared->last_checksum) std::abort();
  if (parse_wal_frame_header(bytes.subspan(wal_frame_offset(max_frame, ps), fs)).first.db_size == 0)
    std::abort();

  auto pool = BufferPool::begin_init(io, 65536);
  auto wal = WalFile::create(io, shared, shared->last_checksum, max_frame, pool);
  if (!wal->begin_read_tx().ok()) std::abort();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> latest =
      wal->coordination()->iter_latest_frames(1, max_frame);
  for (const auto& [page, frame] : latest) {
    auto found = wal->find_frame(page, std::nullopt);
    if (!found.ok() || found.value() != frame) std::abort();
    auto p = std::make_shared<Page>(page);
    auto rc = wal->read_frame(frame, p, *pool);
    if (!rc.ok() || !io->wait_for_completion(rc.value()).ok()) std::abort();
    const std::uint8_t* want = data + wal_frame_offset(frame, ps) + WAL_FRAME_HEADER_SIZE;
    if (!p->is_loaded() || std::memcmp(p->get().buffer->data(), want, ps) != 0) std::abort();
  }
  auto changed = wal->changed_pages_after(0);
  if (!changed.ok() || changed.value().size() != latest.size()) std::abort();
  wal->end_read_tx();
  return 0;
}
