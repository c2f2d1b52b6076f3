#include "engine/core/io/memory.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace qorda_core::io {

namespace {
constexpr const char* kMemoryTarget = "engine::core::io::memory";

void debug(const std::string& msg) { OMBRY_LOG(debug, kMemoryTarget, msg); }
}  // namespace

std::uint64_t MemStore::write_at_inner(std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  std::uint64_t at = pos;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint64_t idx = at / kChunk, off = at % kChunk;
    auto& chunk = chunks[idx];
    if (!chunk) {
      chunk.reset(new std::uint8_t[kChunk]);
      std::memset(chunk.get(), 0, kChunk);
    }
    std::size_t n = std::min<std::uint64_t>(kChunk - off, bytes.size() - done);
    std::memcpy(chunk.get() + off, bytes.data() + done, n);
    at += n;
    done += n;
  }
  size = std::max(size, pos + bytes.size());
  return bytes.size();
}

std::uint64_t MemStore::read_at(std::uint64_t pos, std::span<std::uint8_t> out) const {
  if (pos >= size || out.empty()) return 0;
  std::uint64_t want = std::min<std::uint64_t>(out.size(), size - pos);
  std::uint64_t done = 0;
  while (done < want) {
    std::uint64_t at = pos + done;
    std::uint64_t idx = at / kChunk, off = at % kChunk;
    std::size_t n = std::min<std::uint64_t>(kChunk - off, want - done);
    auto it = chunks.find(idx);
    if (it == chunks.end())
      std::memset(out.data() + done, 0, n);
    else
      std::memcpy(out.data() + done, it->second.get() + off, n);
    done += n;
  }
  return want;
}

void MemStore::truncate(std::uint64_t len) {
  if (len < size) {
    // Whole chunks at or beyond len go; the chunk holding len is cleared
    // past it, so a file that grows again reads zeros there, not the bytes
    // it was truncated to get rid of.
    std::uint64_t first_dropped = (len + kChunk - 1) / kChunk;
    chunks.erase(chunks.lower_bound(first_dropped), chunks.end());
    if (len % kChunk != 0) {
      auto it = chunks.find(len / kChunk);
      if (it != chunks.end())
        std::memset(it->second.get() + len % kChunk, 0, kChunk - len % kChunk);
    }
  }
  size = len;
}

MemoryIO::MemoryIO() : table_(std::make_shared<Table>()) {
  OMBRY_LOG(debug, kMemoryTarget, "Using IO backend 'memory'");
}

VResult<FileRef> MemoryIO::open_file(std::string_view path, OpenFlags flags, bool) {
  std::lock_guard lk(table_->mu);
  std::string key(path);
  auto it = table_->files.find(key);
  if (it == table_->files.end()) {
    if (!has_flag(flags, OpenFlags::Create))
      return ombry::err(VarloError::completion(CompletionError::io(IoErrorKind::NotFound, "open")));
    it = table_->files.emplace(key, std::make_shared<MemoryFile>(key)).first;
  }
  return FileRef(it->second);
}

VResult<void> MemoryIO::remove_file(std::string_view path) {
  std::lock_guard lk(table_->mu);
  table_->files.erase(std::string(path));
  return {};
}

VResult<Completion> MemoryFile::pread(std::uint64_t pos, Completion c) {
  debug("pread(path=" + path_ + "): pos=" + std::to_string(pos));
  const BufferRef& buf = c.read_buffer();
  std::uint64_t n;
  {
    std::shared_lock lk(mu_);
    n = buf->len() == 0 ? 0 : store_.read_at(pos, buf->as_mut_slice());
  }
  c.complete(static_cast<std::int32_t>(n));
  return c;
}

VResult<Completion> MemoryFile::pwrite(std::uint64_t pos, BufferRef buf, Completion c) {
  debug("pwrite(path=" + path_ + "): pos=" + std::to_string(pos) +
        ", size=" + std::to_string(buf->len()));
  if (c.is_null()) fatal("completion inner should be initialized");
  if (pos + buf->len() < pos)
    return ombry::err(
        VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, "pwrite")));
  std::uint64_t n;
  {
    std::unique_lock lk(mu_);
    n = store_.write_at_inner(pos, buf->as_slice());
  }
  c.complete(static_cast<std::int32_t>(n));
  return c;
}

VResult<Completion> MemoryFile::pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                                        Completion c) {
  if (ombry::log::enabled(ombry::log::Level::debug)) {
    std::string lens = "[";
    for (std::size_t i = 0; i < bufs.size(); ++i)
      lens += (i ? ", " : "") + std::to_string(bufs[i]->len());
    debug("pwritev(path=" + path_ + "): pos=" + std::to_string(pos) + ", buffers=" + lens + "]");
  }
  if (c.is_null()) fatal("completion inner should be initialized");
  std::uint64_t sum = 0;
  for (const auto& b : bufs) sum += b->len();
  if (pos + sum < pos)
    return ombry::err(
        VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, "pwritev")));
  std::uint64_t total = 0;
  {
    std::unique_lock lk(mu_);
    for (auto& b : bufs) total += store_.write_at_inner(pos + total, b->as_slice());
  }
  c.complete(static_cast<std::int32_t>(total));
  return c;
}

VResult<Completion> MemoryFile::sync(Completion c, std::uint8_t) {
  debug("sync(path=" + path_ + ")");
  c.complete(0);
  return c;
}

VResult<std::uint64_t> MemoryFile::size() {
  std::uint64_t s;
  {
    std::shared_lock lk(mu_);
    s = store_.size;
  }
  debug("size(path=" + path_ + "): " + std::to_string(s));
  return s;
}

VResult<Completion> MemoryFile::truncate(std::uint64_t len, Completion c) {
  debug("truncate(path=" + path_ + "): len=" + std::to_string(len));
  if (c.is_null()) fatal("completion inner should be initialized");
  {
    std::unique_lock lk(mu_);
    store_.truncate(len);
  }
  c.complete(0);
  return c;
}

VResult<bool> MemoryFile::has_hole(std::uint64_t pos, std::uint64_t len) {
  std::uint64_t l = len == 0 ? 1 : len;
  std::uint64_t first = pos / MemStore::kChunk, last = (pos + l - 1) / MemStore::kChunk;
  std::shared_lock lk(mu_);
  auto it = store_.chunks.lower_bound(first);
  return it == store_.chunks.end() || it->first > last;
}

VResult<void> MemoryFile::punch_hole(std::uint64_t pos, std::uint64_t len) {
  if (pos % MemStore::kChunk != 0 || len % MemStore::kChunk != 0)
    return ombry::err(VarloError::internal("hole must be page aligned"));
  std::uint64_t l = len == 0 ? 1 : len;
  std::uint64_t first = pos / MemStore::kChunk, last = (pos + l - 1) / MemStore::kChunk;
  std::unique_lock lk(mu_);
  store_.chunks.erase(store_.chunks.lower_bound(first), store_.chunks.upper_bound(last));
  return {};
}

bool MemoryFile::has_chunk(std::uint64_t index) const {
  std::shared_lock lk(mu_);
  return store_.chunks.count(index) != 0;
}

}  // namespace qorda_core::io
