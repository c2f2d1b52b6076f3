#include "engine/core/storage/database.h"

#include <cstring>
#include <string>

#include "common/log.h"

namespace qorda_core::storage {

namespace {

constexpr const char* kDatabaseTarget = "engine::core::storage::database";

bool valid_page_size(std::size_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

// (page - 1) * page_size, or IntegerOverflow.
VResult<std::uint64_t> page_offset(PageNumber page_no, std::size_t page_size) {
  std::uint64_t off;
  if (__builtin_mul_overflow(page_no - 1, static_cast<std::uint64_t>(page_size), &off))
    return ombry::err(VarloError::integer_overflow());
  return off;
}

void check_page_no(PageNumber page_no, const char* name_gt0) {
  if (page_no < 0) fatal("page_idx as i64 >= 0");
  if (page_no == 0) fatal(name_gt0);
}

void check_write_size(std::size_t n, bool pages) {
  if (n < 512) fatal(pages ? "page_size >= 512" : "buffer_size >= 512");
  if (n > 65536) fatal(pages ? "page_size <= 65536" : "buffer_size <= 65536");
  if ((n & (n - 1)) != 0)
    fatal(pages ? "page_size & (page_size - 1) == 0" : "buffer_size & (buffer_size - 1) == 0");
}

// Finishes the caller's completion with an error; it must not hold one.
void fail_original(const io::Completion& c, CompletionError e) {
  if (c.finished() && c.get_error()) fatal("Original completion already has an error");
  c.error(std::move(e));
}

}  // namespace

VResult<io::Completion> DatabaseFile::read_header(io::Completion c) {
  return file_->pread(0, std::move(c));
}

VResult<io::Completion> DatabaseFile::read_page(PageNumber page_no, const IOContext& ctx,
                                                io::Completion c) {
  check_page_no(page_no, "page_idx > 0");
  const io::BufferRef& buf = c.read_buffer();
  const std::size_t size = buf->len();
  if (!valid_page_size(size)) return ombry::err(VarloError::not_a_db());
  const std::uint64_t off = TRY(page_offset(page_no, size));

  switch (ctx.kind()) {
    case IOContext::Kind::None:
      return file_->pread(off, std::move(c));
    case IOContext::Kind::Encryption: {
      io::EncryptionContext enc = *ctx.encryption_context();
      auto inner = io::Completion::new_read(
          buf, [enc, original = c, page_no](io::ReadResult r) -> std::optional<CompletionError> {
            if (!r.ok()) {
              OMBRY_LOG(error, kDatabaseTarget, "err=" + r.error().to_string());
              fail_original(original, r.error());
              return original.get_error();
            }
            const std::int32_t n = r.value().bytes;
            if (n <= 0) {
              original.complete(n);
              return original.get_error();
            }
            auto& b = r.value().buf;
            auto plain = enc.decrypt_page(b->as_slice(), page_no);
            if (!plain.ok()) {
              OMBRY_LOG(error, kDatabaseTarget,
                        "Failed to decrypt page data for page_id=" + std::to_string(page_no) +
                            ": " + plain.error().to_string());
              fail_original(original, CompletionError::decryption(page_no));
              return original.get_error();
            }
            std::memcpy(b->as_mut_ptr(), plain.value()->data(), b->len());
            original.complete(n);
            return original.get_error();
          });
      return file_->pread(off, std::move(inner));
    }
    case IOContext::Kind::Checksums: {
      auto inner = io::Completion::new_read(
          buf, [original = c, page_no](io::ReadResult r) -> std::optional<CompletionError> {
            if (!r.ok()) {
              fail_original(original, r.error());
              return original.get_error();
            }
            const std::int32_t n = r.value().bytes;
            if (n <= 0) {
              OMBRY_LOG(
                  trace, kDatabaseTarget,
                  "Read page " + std::to_string(page_no) + " with " + std::to_string(n) + " bytes");
              original.complete(n);
              return original.get_error();
            }
            const CompletionError e = CompletionError::checksum_not_enabled();
            OMBRY_LOG(error, kDatabaseTarget,
                      "Failed to verify checksum for page_id=" + std::to_string(page_no) + ": " +
                          e.to_string());
            fail_original(original, e);
            return original.get_error();
          });
      return file_->pread(off, std::move(inner));
    }
  }
  return c;
}

VResult<io::Completion> DatabaseFile::write_page(PageNumber page_no, io::BufferRef buf,
                                                 const IOContext& ctx, io::Completion c) {
  check_page_no(page_no, "page_idx > 0");
  check_write_size(buf->len(), false);
  const std::uint64_t off = TRY(page_offset(page_no, buf->len()));
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      break;
    case IOContext::Kind::Encryption:
      buf = encrypt_buffer(page_no, buf, *ctx.encryption_context());
      break;
    case IOContext::Kind::Checksums:
      buf = TRY(checksum_buffer(buf));
      break;
  }
  return file_->pwrite(off, std::move(buf), std::move(c));
}

VResult<io::Completion> DatabaseFile::write_pages(PageNumber first_page_no, std::size_t page_size,
                                                  std::vector<io::BufferRef> bufs,
                                                  const IOContext& ctx, io::Completion c) {
  check_page_no(first_page_no, "first_page_no > 0");
  check_write_size(page_size, true);
  const std::uint64_t off = TRY(page_offset(first_page_no, page_size));
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      break;
    case IOContext::Kind::Encryption:
      for (std::size_t i = 0; i < bufs.size(); ++i)
        bufs[i] = encrypt_buffer(first_page_no + i, bufs[i], *ctx.encryption_context());
      break;
    case IOContext::Kind::Checksums:
      for (auto& b : bufs) b = TRY(checksum_buffer(b));
      break;
  }
  return file_->pwritev(off, std::move(bufs), std::move(c));
}

VResult<io::Completion> DatabaseFile::sync(io::Completion c, std::uint8_t mode) {
  return file_->sync(std::move(c), mode);
}

VResult<std::uint64_t> DatabaseFile::size() { return file_->size(); }

VResult<io::Completion> DatabaseFile::truncate(std::uint64_t len, io::Completion c) {
  return file_->truncate(len, std::move(c));
}

io::BufferRef encrypt_buffer(PageNumber page_no, const io::BufferRef& buf,
                             const io::EncryptionContext& ctx) {
  auto enc = ctx.encrypt_page(buf->as_slice(), page_no);
  if (!enc.ok()) fatal("Failed to encrypt page: " + enc.error().to_string());
  return std::move(enc).value();
}

VResult<io::BufferRef> checksum_buffer(const io::BufferRef& buf) {
  if (buf->kind() == io::Buffer::Kind::Shared) fatal("Buffer::Shared is immutable");
  return ombry::err(VarloError::internal(
      "zaredav must be recompiled with checksum feature in order to use checksums"));
}

}  // namespace qorda_core::storage
