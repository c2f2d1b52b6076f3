// DatabaseStorage: page-level access to the main database file. Page n
// (1-based) occupies bytes [(n-1)*page_size, n*page_size); the page size is
// the buffer's length (or passed explicitly to write_pages) and must be a
// power of two from 512 to 65536. Reads decrypt and writes encrypt when the
// IOContext carries a cipher; the caller's buffer stays plaintext.
// Operations issue the file operation with a completion and return (see
// engine/core/io/io.h); a short read is not an error here, the caller's
// completion gets the count.
//
// IOContext, the page protection in force, is defined here because this is
// the lowest layer that needs it; the pager owns one and copies it to the
// WAL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/encryption.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/storage_types.h"

namespace qorda_core::storage {

class IOContext {
 public:
  enum class Kind : std::uint8_t { None, Checksums, Encryption };

  IOContext() = default;  // none
  static IOContext none() { return IOContext(); }
  static IOContext checksums() {
    IOContext c;
    c.kind_ = Kind::Checksums;
    return c;
  }
  static IOContext encryption(io::EncryptionContext ctx) {
    IOContext c;
    c.kind_ = Kind::Encryption;
    c.enc_ = std::move(ctx);
    return c;
  }

  Kind kind() const { return kind_; }
  // The cipher state when kind() is Encryption.
  const io::EncryptionContext* encryption_context() const { return enc_ ? &*enc_ : nullptr; }

 private:
  Kind kind_ = Kind::None;
  std::optional<io::EncryptionContext> enc_;
};

class DatabaseStorage {
 public:
  virtual ~DatabaseStorage() = default;
  // Reads from offset 0 into the completion's buffer, unchanged.
  virtual VResult<io::Completion> read_header(io::Completion c) = 0;
  virtual VResult<io::Completion> read_page(PageNumber page_no, const IOContext& ctx,
                                            io::Completion c) = 0;
  virtual VResult<io::Completion> write_page(PageNumber page_no, io::BufferRef buf,
                                             const IOContext& ctx, io::Completion c) = 0;
  // Consecutive pages from first_page_no in one vectored write.
  virtual VResult<io::Completion> write_pages(PageNumber first_page_no, std::size_t page_size,
                                              std::vector<io::BufferRef> bufs, const IOContext& ctx,
                                              io::Completion c) = 0;
  virtual VResult<io::Completion> sync(io::Completion c, std::uint8_t mode = 0) = 0;
  virtual VResult<std::uint64_t> size() = 0;
  virtual VResult<io::Completion> truncate(std::uint64_t len, io::Completion c) = 0;
};

class DatabaseFile : public DatabaseStorage {
 public:
  explicit DatabaseFile(io::FileRef file) : file_(std::move(file)) {}

  VResult<io::Completion> read_header(io::Completion c) override;
  VResult<io::Completion> read_page(PageNumber page_no, const IOContext& ctx,
                                    io::Completion c) override;
  VResult<io::Completion> write_page(PageNumber page_no, io::BufferRef buf, const IOContext& ctx,
                                     io::Completion c) override;
  VResult<io::Completion> write_pages(PageNumber first_page_no, std::size_t page_size,
                                      std::vector<io::BufferRef> bufs, const IOContext& ctx,
                                      io::Completion c) override;
  VResult<io::Completion> sync(io::Completion c, std::uint8_t mode = 0) override;
  VResult<std::uint64_t> size() override;
  VResult<io::Completion> truncate(std::uint64_t len, io::Completion c) override;

  const io::FileRef& file() const { return file_; }

 private:
  io::FileRef file_;
};

// The encrypted image of page `page_no` in a new heap buffer; `buf` is not
// changed. A cipher failure is fatal.
io::BufferRef encrypt_buffer(PageNumber page_no, const io::BufferRef& buf,
                             const io::EncryptionContext& ctx);
// Page checksums are not built in: always an InternalError.
VResult<io::BufferRef> checksum_buffer(const io::BufferRef& buf);

}  // namespace qorda_core::storage
