// Reading and writing the log's header and frames through completions.
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include "common/log.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/wal_internal.h"

namespace qorda_core::storage {

void wal_log_trace(const std::string& message) { OMBRY_LOG(trace, kWalLogTarget, message); }
void wal_log_debug(const std::string& message) { OMBRY_LOG(debug, kWalLogTarget, message); }
void wal_log_warn(const std::string& message) { OMBRY_LOG(warn, kWalLogTarget, message); }
void wal_log_error(const std::string& message) { OMBRY_LOG(error, kWalLogTarget, message); }

io::BufferRef wal_allocate_buffer(BufferPool* pool, std::size_t len) {
  if (pool) return pool->allocate(len);
  return io::Buffer::new_temporary(len);
}

PageProtection protection_of(const IOContext& ctx) {
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      return PageProtection::None;
    case IOContext::Kind::Checksums:
      return PageProtection::Checksums;
    case IOContext::Kind::Encryption:
      return PageProtection::Encryption;
  }
  return PageProtection::None;
}

VResult<io::BufferRef> encrypt_page_image(const IOContext& ctx, std::span<const std::uint8_t> image,
                                          PageNumber page) {
  const io::EncryptionContext* enc = ctx.encryption_context();
  if (!enc) return ombry::err(VarloError::internal("encryption context missing"));
  return enc->encrypt_page(image, page);
}

VResult<void> decrypt_page_image(const IOContext& ctx, std::span<std::uint8_t> image,
                                 PageNumber page) {
  const io::EncryptionContext* enc = ctx.encryption_context();
  if (!enc) return ombry::err(VarloError::internal("encryption context missing"));
  io::BufferRef plain = TRY(enc->decrypt_page(image, page));
  if (plain->len() != image.size())
    wal_fatal(
        "frame_len minus header_size does not equal expected decrypted data length | "
        "frame_len_minus_header=" +
        std::to_string(image.size()) + ", decrypted_data_len=" + std::to_string(plain->len()));
  std::memcpy(image.data(), plain->data(), image.size());
  return {};
}

std::pair<WalChecksum, io::BufferRef> prepare_wal_frame(
    BufferPool* pool, const WalHeader& header, WalChecksum previous, std::uint32_t page_size,
    std::uint32_t page_no, std::uint32_t db_size, std::span<const std::uint8_t> image) {
  if (ombry::log::enabled(ombry::log::Level::trace))
    wal_log_trace("prepare_wal_frame(page=" + std::to_string(page_no) +
                  ", db_size=" + std::to_string(db_size) + ")");
  if (image.size() != page_size)
    wal_fatal("frame image must be exactly one page | image_len=" + std::to_string(image.size()) +
              ", page_size=" + std::to_string(page_size));
  io::BufferRef buf = wal_allocate_buffer(pool, std::size_t{page_size} + WAL_FRAME_HEADER_SIZE);
  WalChecksum c = encode_wal_frame(header, previous, page_no, db_size, image, buf->as_mut_slice());
  return {c, std::move(buf)};
}

io::BufferRef prepare_unchained_wal_frame(BufferPool* pool, const WalHeader& header,
                                          std::uint32_t page_size, std::uint32_t page_no,
                                          std::span<const std::uint8_t> image) {
  if (image.size() != page_size)
    wal_fatal("frame image must be exactly one page | image_len=" + std::to_string(image.size()) +
              ", page_size=" + std::to_string(page_size));
  io::BufferRef buf = wal_allocate_buffer(pool, std::size_t{page_size} + WAL_FRAME_HEADER_SIZE);
  std::uint8_t* p = buf->as_mut_slice().data();
  std::memcpy(p + WAL_FRAME_HEADER_SIZE, image.data(), image.size());
  const std::uint32_t fields[6] = {page_no, 0, header.salt_1, header.salt_2, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    p[4 * i] = static_cast<std::uint8_t>(fields[i] >> 24);
    p[4 * i + 1] = static_cast<std::uint8_t>(fields[i] >> 16);
    p[4 * i + 2] = static_cast<std::uint8_t>(fields[i] >> 8);
    p[4 * i + 3] = static_cast<std::uint8_t>(fields[i]);
  }
  return buf;
}

VResult<io::Completion> begin_read_wal_frame(io::File& file, std::uint64_t offset,
                                             std::size_t page_size, BufferPool* pool,
                                             io::ReadComplete complete, PageNumber page_no,
                                             const IOContext& ctx,
                                             std::shared_ptr<const void> target) {
  if (ombry::log::enabled(ombry::log::Level::trace))
    wal_log_trace("begin_read_wal_frame(offset=" + std::to_string(offset) +
                  ", page_idx=" + std::to_string(page_no) + ")");
  io::BufferRef buf = wal_allocate_buffer(pool, page_size);
  io::ReadComplete cb;
  switch (protection_of(ctx)) {
    case PageProtection::None:
      cb = std::move(complete);
      break;
    case PageProtection::Encryption: {
      auto copy = std::make_shared<IOContext>(ctx);
      cb = [copy, page_no,
            complete = std::move(complete)](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok() || r.value().bytes <= 0) return complete(std::move(r));
        io::ReadDone done = std::move(r).value();
        auto span = done.buf->as_mut_slice().first(static_cast<std::size_t>(done.bytes));
        auto d = decrypt_page_image(*copy, span, page_no);
        if (!d.ok()) {
          wal_log_error("Failed to decrypt WAL frame data for page_idx=" + std::to_string(page_no) +
                        ": " + d.error().to_string());
          return complete(ombry::err(CompletionError::decryption(page_no)));
        }
        return complete(std::move(done));
      };
      break;
    }
    case PageProtection::Checksums:
      cb = [page_no,
            complete = std::move(complete)](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok()) return complete(std::move(r));
        if (r.value().bytes <= 0) {
          wal_log_trace("Read page " + std::to_string(page_no) + " with " +
                        std::to_string(r.value().bytes) + " bytes");
          return complete(std::move(r));
        }
        const CompletionError e = CompletionError::checksum_not_enabled();
        wal_log_error("Failed to verify checksum for page_id=" + std::to_string(page_no) + ": " +
                      e.to_string());
        return complete(ombry::err(e));
      };
      break;
  }
  io::Completion c = io::Completion::new_read(std::move(buf), std::move(cb), std::move(target));
  return file.pread(offset, std::move(c));
}

VResult<io::Completion> begin_write_wal_header(io::File& file, const WalHeader& header) {
  wal_log_trace("begin_write_wal_header");
  io::BufferRef buf = io::Buffer::new_temporary(WAL_HEADER_SIZE);
  encode_wal_header(header, buf->as_mut_slice().first<WAL_HEADER_SIZE>());
  // A short write must not count as a written header. A Write callback
  // cannot change its completion's outcome, so the header write is paired
  // in a group with a marker completion that fails with ShortWrite.
  io::Completion marker = io::Completion::new_yield();
  io::Completion write = io::Completion::new_write([marker](io::CompletionResult r) {
    if (r.ok() && r.value() != static_cast<std::int32_t>(WAL_HEADER_SIZE)) {
      marker.error(CompletionError::short_write());
    } else {
      marker.complete(0);  // a failed write carries its own error
    }
  });
  io::CompletionGroup group([](io::CompletionResult) {});
  group.add(write);
  group.add(marker);
  io::Completion out = std::move(group).build();
  TRY(file.pwrite(0, std::move(buf), std::move(write)));
  return out;
}

VResult<std::optional<std::vector<std::uint8_t>>> read_exact_bytes_from_file(io::IO& io,
                                                                             io::File& file,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t len) {
  auto count = std::make_shared<std::atomic<std::size_t>>(std::numeric_limits<std::size_t>::max());
  io::BufferRef buf = io::Buffer::new_temporary(static_cast<std::size_t>(len));
  io::Completion c =
      io::Completion::new_read(buf, [count](io::ReadResult r) -> std::optional<CompletionError> {
        if (r.ok()) count->store(static_cast<std::size_t>(r.value().bytes));
        return std::nullopt;
      });
  io::Completion issued = TRY(file.pread(offset, std::move(c)));
  TRY(io.wait_for_completion(std::move(issued)));
  if (count->load() != len) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = buf->as_slice();
  return std::optional<std::vector<std::uint8_t>>{
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len))};
}

VResult<std::optional<WalHeader>> read_validated_wal_header_from_file(io::IO& io, io::File& file) {
  auto bytes = TRY(read_exact_bytes_from_file(io, file, 0, WAL_HEADER_SIZE));
  if (!bytes) return std::optional<WalHeader>{};
  return validate_wal_header(*bytes);
}

VResult<std::optional<DatabaseIdentity>> read_database_identity_from_storage(
    io::IO& io, DatabaseStorage& storage) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  io::BufferRef buf = io::Buffer::new_temporary(512);
  io::Completion c =
      io::Completion::new_read(buf, [count](io::ReadResult r) -> std::optional<CompletionError> {
        if (r.ok() && r.value().bytes > 0) count->store(static_cast<std::size_t>(r.value().bytes));
        return std::nullopt;
      });
  io::Completion issued = TRY(storage.read_header(std::move(c)));
  TRY(io.wait_for_completion(std::move(issued)));
  const std::size_t n = std::min(count->load(), buf->len());
  return database_identity_from_header(buf->as_slice().first(n));
}

}  // namespace qorda_core::storage
