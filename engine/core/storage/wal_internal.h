// Helpers shared by the log's own source files; not for other modules.
// The few services the log takes from the buffer pool and the page
// protection in force (none, checksums, encryption) are reached only
// through these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/wal_format.h"
#include "engine/core/storage/wal_lock.h"

namespace qorda_core::storage {

class BufferPool;

inline constexpr const char* kWalLogTarget = "engine::storage::wal";

// Helpers the log's files share under short names (each file says
// `using wal_text::u;`), so those files can compile in one batch.
namespace wal_text {
// Decimal text of a counter, for log lines and error texts.
inline std::string u(std::uint64_t v) { return std::to_string(v); }
// Whether debug lines are wanted: their texts are built only then.
inline bool debug_on() { return ombry::log::enabled(ombry::log::Level::debug); }
}  // namespace wal_text

void wal_log_trace(const std::string& message);
void wal_log_debug(const std::string& message);
void wal_log_warn(const std::string& message);
void wal_log_error(const std::string& message);

// Sorts (page, frame) pairs by page number: the latest frames of each page,
// in the order a checkpoint copies them.
void sort_by_page(std::vector<std::pair<std::uint64_t, std::uint64_t>>& v);

// A buffer of `len` bytes: from the pool's page or frame arena when the
// length fits one, else a temporary heap buffer.
io::BufferRef wal_allocate_buffer(BufferPool* pool, std::size_t len);

enum class PageProtection : std::uint8_t { None, Checksums, Encryption };

PageProtection protection_of(const IOContext& ctx);
// Encrypted copy of a page image (Encryption only).
VResult<io::BufferRef> encrypt_page_image(const IOContext& ctx, std::span<const std::uint8_t> image,
                                          PageNumber page);
// Decrypts an image in place (Encryption only); the error is the cipher's.
VResult<void> decrypt_page_image(const IOContext& ctx, std::span<std::uint8_t> image,
                                 PageNumber page);

// Starts an asynchronous read of one page image (page_size bytes) at
// `offset` into a fresh buffer, decrypted when encryption is on.
// `complete` gets (buffer, bytes read) or the error; an error it returns
// becomes the completion's outcome. The completion keeps `target` alive.
VResult<io::Completion> begin_read_wal_frame(io::File& file, std::uint64_t offset,
                                             std::size_t page_size, BufferPool* pool,
                                             io::ReadComplete complete, PageNumber page_no,
                                             const IOContext& ctx,
                                             std::shared_ptr<const void> target = {});

// Starts writing the 32 header bytes at offset 0. A write of fewer bytes
// fails the completion with ShortWrite.
VResult<io::Completion> begin_write_wal_header(io::File& file, const WalHeader& header);

// Builds one complete frame in a buffer of page size + 24 bytes and answers
// the checksum after it.
std::pair<WalChecksum, io::BufferRef> prepare_wal_frame(
    BufferPool* pool, const WalHeader& header, WalChecksum previous, std::uint32_t page_size,
    std::uint32_t page_no, std::uint32_t db_size, std::span<const std::uint8_t> image);

// A frame written again over its own earlier frame before the commit: the
// chain of checksums through it is rebuilt by the commit anyway, so its
// checksum fields are left zero rather than computed for nothing.
io::BufferRef prepare_unchained_wal_frame(BufferPool* pool, const WalHeader& header,
                                          std::uint32_t page_size, std::uint32_t page_no,
                                          std::span<const std::uint8_t> image);

// Blocking exact read: the bytes when exactly `len` were read, else none.
VResult<std::optional<std::vector<std::uint8_t>>> read_exact_bytes_from_file(io::IO& io,
                                                                             io::File& file,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t len);

// Blocking: the header when the file holds a valid one.
VResult<std::optional<WalHeader>> read_validated_wal_header_from_file(io::IO& io, io::File& file);

// Blocking: the identity of the database header; none for a file shorter
// than 100 bytes, Corrupt "database header magic mismatch" for a foreign one.
VResult<std::optional<DatabaseIdentity>> read_database_identity_from_storage(
    io::IO& io, DatabaseStorage& storage);

}  // namespace qorda_core::storage
