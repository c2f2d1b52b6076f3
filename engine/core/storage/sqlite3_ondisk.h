// The database file format: the 100-byte database header at the start of
// page 1, the B-tree page header, cell pointer array and cells, the varint
// and the record column decoder, plus the shared page handle `Page` and the
// page I/O that moves whole pages between a Page and the database file.
//
// Everything here is the one definition of the on-disk layout; the pager,
// the B-tree and the WAL all read and write pages through it. Byte-level
// functions are pure and safe from any thread; a Page's bytes are read and
// written only by the connection holding it (its flags, pin count and WAL
// tag are atomics because completions may finish on any thread).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "engine/core/error/error.h"
#include "engine/core/io/block_recycler.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/page_ref.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/types/record_codec.h"
#include "engine/core/types/value.h"

namespace qorda_core::storage {

class DatabaseStorage;
class IOContext;
class Pager;

namespace detail {
// Concatenates texts and integers into one message.
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
inline void cat_one(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
void cat_one(std::string& out, T v) {
  out.append(std::to_string(v));
}
template <class... A>
std::string cat(const A&... a) {
  std::string out;
  (cat_one(out, a), ...);
  return out;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Big-endian field types. Each is exactly its on-disk bytes, alignment 1.

class BeU16 {
 public:
  std::uint16_t get() const { return static_cast<std::uint16_t>((b_[0] << 8) | b_[1]); }
  void set(std::uint16_t v) {
    b_[0] = static_cast<std::uint8_t>(v >> 8);
    b_[1] = static_cast<std::uint8_t>(v);
  }

 private:
  std::uint8_t b_[2] = {0, 0};
};

class BeU32 {
 public:
  std::uint32_t get() const {
    return (std::uint32_t{b_[0]} << 24) | (std::uint32_t{b_[1]} << 16) |
           (std::uint32_t{b_[2]} << 8) | std::uint32_t{b_[3]};
  }
  void set(std::uint32_t v) {
    b_[0] = static_cast<std::uint8_t>(v >> 24);
    b_[1] = static_cast<std::uint8_t>(v >> 16);
    b_[2] = static_cast<std::uint8_t>(v >> 8);
    b_[3] = static_cast<std::uint8_t>(v);
  }

 private:
  std::uint8_t b_[4] = {0, 0, 0, 0};
};

class BeI32 {
 public:
  std::int32_t get() const { return static_cast<std::int32_t>(u_.get()); }
  void set(std::int32_t v) { u_.set(static_cast<std::uint32_t>(v)); }

 private:
  BeU32 u_;
};

// ---------------------------------------------------------------------------
// Header value types.

// Page size in bytes: a power of two in 512..=65536; 65536 is stored as 1.
class PageSize {
 public:
  static constexpr std::uint32_t MIN = 512;
  static constexpr std::uint32_t MAX = 65536;
  static constexpr std::uint32_t DEFAULT = 4096;

  PageSize() { set_bytes(DEFAULT); }
  // None unless `bytes` is a valid page size.
  static std::optional<PageSize> from_bytes(std::uint32_t bytes);
  static bool is_valid(std::uint64_t bytes) {
    return bytes >= MIN && bytes <= MAX && (bytes & (bytes - 1)) == 0;
  }
  // The stored 16-bit form, as found in the header.
  static PageSize from_stored(std::uint16_t stored) {
    PageSize p;
    p.stored_.set(stored);
    return p;
  }

  // Decoded size; a stored 1 means 65536.
  std::uint32_t get() const { return stored_.get() == 1 ? 65536u : stored_.get(); }
  std::uint16_t stored() const { return stored_.get(); }
  std::string debug() const;  // "PageSize(4096)"
  bool operator==(const PageSize& o) const { return stored() == o.stored(); }

 private:
  void set_bytes(std::uint32_t bytes) {
    stored_.set(bytes == 65536 ? std::uint16_t{1} : static_cast<std::uint16_t>(bytes));
  }
  BeU16 stored_;
};

class CacheSize {
 public:
  static constexpr std::int32_t DEFAULT = -2000;
  CacheSize() { v_.set(DEFAULT); }
  std::int32_t get() const { return v_.get(); }
  void set(std::int32_t v) { v_.set(v); }
  std::string debug() const;  // "CacheSize(-2000)"

 private:
  BeI32 v_;
};

// The stored text encoding: 1 UTF-8, 2 UTF-16le, 3 UTF-16be, else invalid.
class TextEncoding {
 public:
  static constexpr std::uint32_t Utf8 = 1, Utf16Le = 2, Utf16Be = 3;
  TextEncoding() { v_.set(Utf8); }
  std::uint32_t get() const { return v_.get(); }
  void set(std::uint32_t v) { v_.set(v); }
  std::string display() const;  // "UTF-8", or "TextEncoding::Invalid(4)"
  std::string debug() const;    // "TextEncoding::Utf8", ...

 private:
  BeU32 v_;
};

// Decoded journal version of the read/write version bytes.
enum class Version : std::uint8_t { Legacy = 1, Wal = 2, Mvcc = 255 };

// The raw version byte; any value may be stored.
struct RawVersion {
  std::uint8_t value = static_cast<std::uint8_t>(Version::Wal);
  std::optional<Version> to_version() const;
  std::string debug() const;  // "Wal", or "RawVersion::Invalid(3)"
};

inline constexpr std::uint8_t SQLITE_MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                  'o', 'r', 'm', 'a', 't', ' ', '3', 0};
inline constexpr std::size_t DATABASE_HEADER_SIZE = 100;
inline constexpr std::uint32_t DEFAULT_MAX_PAGE_COUNT = 4294967294u;
inline constexpr std::uint32_t LIBRARY_VERSION_NUMBER = 3047000;

// The 100-byte database header. Its layout is exactly the on-disk bytes, so
// the first 100 bytes of page 1's buffer are read and written as this record.
struct DatabaseHeader {
  std::uint8_t magic[16];
  PageSize page_size;
  RawVersion write_version;
  RawVersion read_version;
  std::uint8_t reserved_space;
  std::uint8_t max_embed_frac;
  std::uint8_t min_embed_frac;
  std::uint8_t leaf_frac;
  BeU32 change_counter;
  BeU32 database_size;
  BeU32 freelist_trunk_page;
  BeU32 freelist_pages;
  BeU32 schema_cookie;
  BeU32 schema_format;
  CacheSize default_page_cache_size;
  BeU32 vacuum_mode_largest_root_page;
  TextEncoding text_encoding;
  BeI32 user_version;
  BeU32 incremental_vacuum_enabled;
  BeI32 application_id;
  std::uint8_t _padding[20];
  BeU32 version_valid_for;
  BeU32 version_number;

  // The header of a fresh database (4096-byte pages, WAL versions, size 0).
  static DatabaseHeader fresh();
  // Views the first 100 bytes of `bytes` (at least 100 long) as a header.
  static const DatabaseHeader& view(std::span<const std::uint8_t> bytes);
  static DatabaseHeader& view_mut(std::span<std::uint8_t> bytes);
  bool has_valid_magic() const;
  std::string debug() const;
};
static_assert(sizeof(DatabaseHeader) == DATABASE_HEADER_SIZE);
static_assert(alignof(DatabaseHeader) == 1);

// Auto-vacuum modes as the pager keeps them.
enum class AutoVacuumMode : std::uint8_t { None = 0, Full = 1, Incremental = 2 };
// The mode a header records: none while the largest-root-page field is 0,
// else full or incremental by the incremental-vacuum flag.
AutoVacuumMode auto_vacuum_mode_of(const DatabaseHeader& h);

// Reserved bytes per page of a fresh database for a protection setting:
// nothing 0, page checksums 8, a cipher its nonce plus its tag length.
std::uint8_t reserved_space_for(const IOContext& ctx);

// ---------------------------------------------------------------------------
// B-tree page layout.

enum class PageType : std::uint8_t {
  IndexInterior = 2,
  TableInterior = 5,
  IndexLeaf = 10,
  TableLeaf = 13,
};

// Corrupt "Invalid page type: {}" for any byte but 2, 5, 10, 13.
VResult<PageType> page_type_from_u8(std::uint8_t byte);
const char* page_type_name(PageType t);
inline bool page_type_is_leaf(PageType t) {
  return t == PageType::IndexLeaf || t == PageType::TableLeaf;
}
inline bool page_type_is_table(PageType t) {
  return t == PageType::TableInterior || t == PageType::TableLeaf;
}

// Local payload limits of a page type for usable size `usable`. Inline:
// every cell probe of a seek or a step asks for them.
inline std::size_t payload_local_limit(PageType t, std::size_t usable) {
  if (page_type_is_table(t)) return usable > 35 ? usable - 35 : 0;
  if (usable < 12) return 0;
  const std::size_t v = (usable - 12) * 64 / 255;
  return v > 23 ? v - 23 : 0;
}
inline std::size_t payload_local_min(std::size_t usable) {
  if (usable < 12) return 0;
  const std::size_t v = (usable - 12) * 32 / 255;
  return v > 23 ? v - 23 : 0;
}
// Bytes of a P-byte payload kept on the page (without the overflow pointer).
std::size_t payload_local_size(PageType t, std::size_t usable, std::uint64_t payload_size);

struct TableInteriorCell {
  std::uint32_t left_child_page = 0;
  std::int64_t rowid = 0;
};
struct TableLeafCell {
  std::int64_t rowid = 0;
  std::span<const std::uint8_t> payload;  // borrowed from the page buffer
  std::uint64_t payload_size = 0;
  std::optional<std::uint32_t> first_overflow_page;
};
struct IndexInteriorCell {
  std::uint32_t left_child_page = 0;
  std::span<const std::uint8_t> payload;
  std::uint64_t payload_size = 0;
  std::optional<std::uint32_t> first_overflow_page;
};
struct IndexLeafCell {
  std::span<const std::uint8_t> payload;
  std::uint64_t payload_size = 0;
  std::optional<std::uint32_t> first_overflow_page;
};
using BTreeCell = std::variant<TableInteriorCell, TableLeafCell, IndexInteriorCell, IndexLeafCell>;

// A cell inserted into a page in memory that does not fit yet: its bytes and
// the cell index it belongs at. Owned by the B-tree during a balance.
struct OverflowCell {
  std::vector<std::uint8_t> payload;
  std::size_t index = 0;
};

// Varint codec and the record column decoder. The one definition lives with
// the record format (types::codec); the page layer names them here.
using types::codec::read_value_serial_type;
using types::codec::varint_len;
using types::codec::write_varint;
// Writes `value` at the start of `destination` (room for the encoded length;
// 9 bytes always suffice) and returns the bytes written.
std::size_t write_varint(std::span<std::uint8_t> destination, std::uint64_t value);
// (value, length) of the varint at the start of `bytes`; Corrupt "Invalid
// varint" when it runs past the end or is a nine-byte form below 2^56.
VResult<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> bytes);

// Parses the cell at absolute offset `pos` of a B-tree page whose header is
// at `header_offset` (100 for page 1, else 0).
VResult<BTreeCell> read_btree_cell(std::span<const std::uint8_t> page, std::size_t header_offset,
                                   std::size_t pos, std::size_t usable_size);

// ---------------------------------------------------------------------------
// Pages.

using io::BufferRef;

// WAL tag markers; any other value is (epoch << 44) | frame.
inline constexpr std::uint64_t WAL_TAG_NONE = ~std::uint64_t{0};
inline constexpr std::uint64_t WAL_TAG_WRITE_PENDING = ~std::uint64_t{0} - 1;
inline constexpr unsigned WAL_TAG_FRAME_BITS = 44;
inline constexpr std::uint64_t WAL_TAG_FRAME_MASK = (std::uint64_t{1} << WAL_TAG_FRAME_BITS) - 1;
inline constexpr std::uint64_t make_wal_tag(std::uint32_t epoch, std::uint64_t frame) {
  return (std::uint64_t{epoch} << WAL_TAG_FRAME_BITS) | (frame & WAL_TAG_FRAME_MASK);
}
inline constexpr std::uint64_t wal_tag_frame(std::uint64_t tag) { return tag & WAL_TAG_FRAME_MASK; }
inline constexpr std::uint32_t wal_tag_epoch(std::uint64_t tag) {
  return static_cast<std::uint32_t>(tag >> WAL_TAG_FRAME_BITS);
}

// A page's buffer handle, with the address and length of its bytes kept
// beside it: every cell access starts from them, and reading them here saves
// the trip through the buffer record on a cold page. Assigned and reset like
// the handle it wraps (a buffer's bytes never move or change length).
class PageBufferRef {
 public:
  PageBufferRef() = default;
  // Implicit both ways: it stands where a handle did.
  PageBufferRef(BufferRef b) { set(std::move(b)); }
  PageBufferRef& operator=(BufferRef b) {
    set(std::move(b));
    return *this;
  }
  void reset() { set(nullptr); }
  explicit operator bool() const { return static_cast<bool>(ref_); }
  io::Buffer* operator->() const { return ref_.get(); }
  operator const BufferRef&() const { return ref_; }
  const BufferRef& ref() const { return ref_; }
  std::span<const std::uint8_t> bytes() const { return {data_, len_}; }

 private:
  void set(BufferRef b) {
    ref_ = std::move(b);
    data_ = ref_ ? ref_->data() : nullptr;
    len_ = ref_ ? ref_->len() : 0;
  }
  BufferRef ref_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// The contents of a page: its number, its bytes and its overflow cells, with
// the byte accessors of the B-tree page format. Relative accessors add the
// header offset (100 on page 1, else 0); `_no_offset` ones and read_freeblock
// take absolute positions. Positions come from the page itself and are
// validated by the B-tree; an accessor never touches memory outside the
// buffer: reads outside it give 0 and writes outside it are dropped.
class PageInner {
 public:
  PageNumber id = 0;
  PageBufferRef buffer;  // absent until loaded
  std::vector<OverflowCell> overflow_cells;

  std::size_t offset() const { return id == 1 ? DATABASE_HEADER_SIZE : 0; }
  bool has_buffer() const { return static_cast<bool>(buffer); }

  // The page type; Corrupt for an unknown type byte and for a cell count
  // whose pointer array does not fit the page. Every B-tree step asks it, so
  // a sound page is answered inline.
  VResult<PageType> page_type() const {
    const std::uint8_t t = read_u8(0);
    if ((t == 2 || t == 5 || t == 10 || t == 13) &&
        offset() + header_size() + cell_pointer_array_size() <= bytes().size())
      return static_cast<PageType>(t);
    return page_type_checked();
  }
  VResult<PageType> page_type_checked() const;
  // Read-only view of the bytes (empty without a buffer). The readers below
  // sit on every cell search, so they stay inline.
  std::span<const std::uint8_t> bytes() const { return buffer.bytes(); }
  std::uint8_t read_u8(std::size_t pos) const {
    const auto b = bytes();
    const std::size_t at = offset() + pos;
    return at < b.size() ? b[at] : 0;
  }
  std::uint16_t read_u16(std::size_t pos) const { return read_u16_no_offset(offset() + pos); }
  std::uint32_t read_u32(std::size_t pos) const { return read_u32_no_offset(offset() + pos); }
  // The writers run for every cell a balance moves, so they stay inline;
  // only their trace event is out of line.
  void write_u8(std::size_t pos, std::uint8_t value) {
    if (::ombry::log::enabled(::ombry::log::Level::trace)) trace_write("write_u8", pos, value);
    const auto b = as_ptr();
    const std::size_t at = offset() + pos;
    if (at < b.size()) b[at] = value;
  }
  void write_u16(std::size_t pos, std::uint16_t value) {
    if (::ombry::log::enabled(::ombry::log::Level::trace)) trace_write("write_u16", pos, value);
    store_be16(offset() + pos, value);
  }
  void write_u32(std::size_t pos, std::uint32_t value) {
    if (::ombry::log::enabled(::ombry::log::Level::trace)) trace_write("write_u32", pos, value);
    store_be32(offset() + pos, value);
  }
  std::uint16_t read_u16_no_offset(std::size_t pos) const {
    const auto b = bytes();
    return pos <= b.size() && b.size() - pos >= 2
               ? static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1])
               : 0;
  }
  std::uint32_t read_u32_no_offset(std::size_t pos) const {
    const auto b = bytes();
    return pos <= b.size() && b.size() - pos >= 4
               ? (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
                     (std::uint32_t{b[pos + 2]} << 8) | std::uint32_t{b[pos + 3]}
               : 0;
  }
  void write_u16_no_offset(std::size_t pos, std::uint16_t value) {
    if (::ombry::log::enabled(::ombry::log::Level::trace))
      trace_write("write_u16_no_offset", pos, value);
    store_be16(pos, value);
  }
  void write_u32_no_offset(std::size_t pos, std::uint32_t value) {
    if (::ombry::log::enabled(::ombry::log::Level::trace))
      trace_write("write_u32_no_offset", pos, value);
    store_be32(pos, value);
  }
  // (next freeblock offset, freeblock size) at absolute `pos`.
  std::pair<std::uint16_t, std::uint16_t> read_freeblock(std::size_t pos) const {
    return {read_u16_no_offset(pos), read_u16_no_offset(pos + 2)};
  }

  std::uint16_t first_freeblock() const { return read_u16(1); }
  std::uint16_t cell_count() const { return read_u16(3); }
  // The start of the cell content area; a stored 0 means 65536.
  std::uint32_t cell_content_area() const {
    const std::uint16_t v = read_u16(5);
    return v == 0 ? 65536u : v;
  }
  std::uint8_t num_frag_free_bytes() const { return read_u8(7); }
  std::size_t header_size() const { return read_u8(0) < 6 ? 12 : 8; }
  // The right-most child of interior pages, none on leaves.
  VResult<std::optional<std::uint32_t>> rightmost_pointer() const;
  void write_rightmost_ptr(std::uint32_t value) { write_u32(8, value); }
  std::size_t cell_pointer_array_size() const { return 2 * std::size_t{cell_count()}; }
  std::pair<std::size_t, std::size_t> cell_pointer_array_offset_and_size() const {
    return {offset() + header_size(), cell_pointer_array_size()};
  }
  std::size_t cell_get_raw_start_offset(std::size_t idx) const {
    return read_u16_no_offset(offset() + header_size() + 2 * idx);
  }
  // Whether a cell may start at `pos`: inside the cell content area, never in
  // the header, the pointer array or the gap after it, on a page whose
  // pointer array ends before that area. Readers refuse a cell pointer that
  // fails this (a damaged pointer, or a cell count larger than the pointers
  // written) instead of reading a row from whatever is there.
  bool cell_start_sound(std::size_t pos) const {
    const std::uint32_t content = cell_content_area();
    return pos >= content && pos < bytes().size() &&
           offset() + header_size() + cell_pointer_array_size() <= content;
  }
  // Corrupt "page {id} cell {idx} starts at {pos}, outside its cell content
  // area {start}..{end}"; "range {pos}.. out of bounds for buffer size {len}"
  // for a pointer past the page.
  VarloError cell_pointer_error(std::size_t idx) const;

  // Parses cell idx; idx must be below the cell count (internal error
  // "cell_get: idx out of bounds | idx={}, ncells={}" otherwise).
  VResult<BTreeCell> cell_get(std::size_t idx, std::size_t usable_size) const;
  // (absolute start, length) of cell idx on this page.
  VResult<std::pair<std::size_t, std::size_t>> cell_get_raw_region(std::size_t idx,
                                                                   std::size_t usable_size) const;
  VResult<std::pair<std::size_t, std::size_t>> _cell_get_raw_region_faster(
      std::size_t idx, std::size_t usable_size, std::size_t cell_count, std::size_t max_local,
      std::size_t min_local, PageType page_type) const;
  // The same for the cell whose content starts at `start` in the page bytes
  // `b`.
  static VResult<std::pair<std::size_t, std::size_t>> cell_region_at(
      std::span<const std::uint8_t> b, std::size_t start, std::size_t usable_size,
      std::size_t max_local, std::size_t min_local, PageType page_type);
  // Rowid of cell idx of a table leaf, without parsing the payload.
  VResult<std::int64_t> cell_table_leaf_read_rowid(std::size_t idx) const;
  // The same without an error value, for binary searches: false when the
  // cell's bytes are damaged (cell_table_leaf_read_rowid then says how).
  bool try_table_leaf_rowid(std::size_t idx, std::int64_t& out) const {
    const auto b = bytes();
    const std::size_t start = cell_get_raw_start_offset(idx);
    if (!cell_start_sound(start)) return false;
    const std::uint8_t* p = b.data() + start;
    const std::uint8_t* end = b.data() + b.size();
    // The payload size is skipped, not decoded: only its length matters.
    const std::uint8_t* q = p;
    while (q < end && q - p < 9 && (*q & 0x80)) ++q;
    if (q >= end || q - p >= 9) return try_table_leaf_rowid_checked(start, out);
    std::uint64_t v;
    if (!read_short_varint(q + 1, end, v)) return try_table_leaf_rowid_checked(start, out);
    out = static_cast<std::int64_t>(v);
    return true;
  }
  // The rowid of table interior cell idx (after its 4-byte child); false
  // when the cell's bytes are damaged.
  bool try_table_interior_rowid(std::size_t idx, std::int64_t& out) const {
    const auto b = bytes();
    const std::size_t start = cell_get_raw_start_offset(idx);
    if (!cell_start_sound(start) || start + 4 > b.size()) return false;
    std::uint64_t v;
    if (read_short_varint(b.data() + start + 4, b.data() + b.size(), v)) {
      out = static_cast<std::int64_t>(v);
      return true;
    }
    const auto rowid = types::codec::read_varint(b.subspan(start + 4));
    if (!rowid) return false;
    out = static_cast<std::int64_t>(rowid->value);
    return true;
  }

  // A varint of at most four bytes (values below 2^28, which covers the
  // rowids of all but huge tables) at `p`, read inline: its length with the
  // value in `out`, or 0 when it is longer or runs past `end` (the general
  // reader decides then).
  static std::size_t read_short_varint(const std::uint8_t* p, const std::uint8_t* end,
                                       std::uint64_t& out) {
    if (end - p < 4) return 0;
    std::uint64_t v = p[0] & 0x7fu;
    if (!(p[0] & 0x80)) return out = v, 1;
    v = (v << 7) | (p[1] & 0x7fu);
    if (!(p[1] & 0x80)) return out = v, 2;
    v = (v << 7) | (p[2] & 0x7fu);
    if (!(p[2] & 0x80)) return out = v, 3;
    v = (v << 7) | (p[3] & 0x7fu);
    if (!(p[3] & 0x80)) return out = v, 4;
    return 0;
  }
  // try_table_leaf_rowid through the general varint reader.
  bool try_table_leaf_rowid_checked(std::size_t start, std::int64_t& out) const {
    const auto b = bytes();
    const auto payload_size = types::codec::read_varint(b.subspan(start));
    if (!payload_size) return false;
    const auto rowid = types::codec::read_varint(b.subspan(start + payload_size->len));
    if (!rowid) return false;
    out = static_cast<std::int64_t>(rowid->value);
    return true;
  }

  // The whole buffer (page 1 includes the database header); empty without
  // a buffer.
  std::span<std::uint8_t> as_ptr() const {
    if (!buffer) return {};
    return buffer->as_mut_slice();
  }

 private:
  // "write_u16(pos=.., value=..)" and its kin.
  void trace_write(const char* what, std::size_t pos, std::uint32_t value) const;
  void store_be16(std::size_t pos, std::uint16_t value) const {
    const auto b = as_ptr();
    if (pos <= b.size() && b.size() - pos >= 2) {
      b[pos] = static_cast<std::uint8_t>(value >> 8);
      b[pos + 1] = static_cast<std::uint8_t>(value);
    }
  }
  void store_be32(std::size_t pos, std::uint32_t value) const {
    const auto b = as_ptr();
    if (pos <= b.size() && b.size() - pos >= 4) {
      b[pos] = static_cast<std::uint8_t>(value >> 24);
      b[pos + 1] = static_cast<std::uint8_t>(value >> 16);
      b[pos + 2] = static_cast<std::uint8_t>(value >> 8);
      b[pos + 3] = static_cast<std::uint8_t>(value);
    }
  }
};

// The shared handle of one page. The cache, cursors and pending operations
// hold references to the same Page; flags, pin count and WAL tag are atomic.
class Page {
 public:
  static constexpr std::uint32_t LOCKED = 0x2;
  static constexpr std::uint32_t DIRTY = 0x8;
  static constexpr std::uint32_t LOADED = 0x10;
  static constexpr std::uint32_t SPILLED = 0x20;
  // The keys of the loaded bytes were found in order by a read. Loading
  // bytes or making the page a new B-tree page clears it; the engine's own
  // writes keep keys in order, so they leave it.
  static constexpr std::uint32_t KEY_ORDER_CHECKED = 0x40;

  explicit Page(std::size_t id) { inner_.id = id; }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  PageNumber id() const { return inner_.id; }
  PageInner& get() { return inner_; }
  const PageInner& get() const { return inner_; }

  bool is_locked() const { return (flags_.load() & LOCKED) != 0; }
  bool is_dirty() const { return (flags_.load() & DIRTY) != 0; }
  bool is_loaded() const { return (flags_.load() & LOADED) != 0; }
  bool is_spilled() const { return (flags_.load() & SPILLED) != 0; }
  void set_locked() { flags_.fetch_or(LOCKED); }
  void clear_locked() { flags_.fetch_and(~LOCKED); }
  void set_loaded() {
    flags_.fetch_and(~KEY_ORDER_CHECKED);
    flags_.fetch_or(LOADED);
  }
  bool is_key_order_checked() const { return (flags_.load() & KEY_ORDER_CHECKED) != 0; }
  void set_key_order_checked() { flags_.fetch_or(KEY_ORDER_CHECKED); }
  void clear_key_order_checked() { flags_.fetch_and(~KEY_ORDER_CHECKED); }
  void set_dirty();
  // Clears dirty (and spilled) and the WAL tag.
  void clear_dirty();
  // Clears loaded and drops the buffer.
  void clear_loaded();
  void set_spilled();
  void clear_spilled() { flags_.fetch_and(~SPILLED); }
  std::uint32_t flags() const { return flags_.load(); }

  std::uint64_t wal_tag() const { return wal_tag_.load(); }
  void set_wal_tag(std::uint32_t epoch, std::uint64_t frame) {
    wal_tag_.store(make_wal_tag(epoch, frame));
  }
  void set_wal_tag_raw(std::uint64_t tag) { wal_tag_.store(tag); }
  void clear_wal_tag() { wal_tag_.store(WAL_TAG_NONE); }
  void set_write_pending();
  bool is_write_pending() const { return wal_tag_.load() == WAL_TAG_WRITE_PENDING; }
  bool has_wal_tag() const {
    auto t = wal_tag_.load();
    return t != WAL_TAG_NONE && t != WAL_TAG_WRITE_PENDING;
  }

  std::size_t pin_count() const { return pins_.load(); }
  void pin() { pins_.fetch_add(1); }
  bool is_pinned() const { return pins_.load() > 0; }
  // Internal error "Attempted to unpin page that was not pinned | page_id={}"
  // when the count is already zero.
  VResult<void> unpin();
  // Lowers the pin count unless it is zero.
  void unpin_saturating();

  // True for page types 2 and 10, false for 5 and 13, Corrupt otherwise.
  VResult<bool> is_index() const;

 private:
  PageInner inner_;
  std::atomic<std::uint32_t> flags_{0};
  std::atomic<std::size_t> pins_{0};
  std::atomic<std::uint64_t> wal_tag_{WAL_TAG_NONE};
};

// A new page handle for page `id`, its record taken from a per-thread free
// list (a page read that misses the cache makes one, an eviction drops one).
inline PageRef make_page_handle(PageNumber id) {
  return std::allocate_shared<Page>(io::RecyclingAllocator<Page>{}, id);
}

// A pinned reference to a page: making or copying one raises the pin count,
// dropping it lowers it again (never below zero).
class PinGuard {
 public:
  PinGuard() = default;
  explicit PinGuard(PageRef page) : page_(std::move(page)) {
    if (page_) page_->pin();
  }
  PinGuard(const PinGuard& o) : PinGuard(o.page_) {}
  PinGuard(PinGuard&& o) noexcept : page_(std::move(o.page_)) {}
  PinGuard& operator=(PinGuard o) noexcept {
    std::swap(page_, o.page_);
    return *this;
  }
  ~PinGuard() {
    if (page_) page_->unpin_saturating();
  }
  const PageRef& page() const { return page_; }
  Page* operator->() const { return page_.get(); }

 private:
  PageRef page_;
};

// A set of page numbers with ascending iteration. Memory grows with the
// pages held, never with the largest number: numbers come from files that
// may be damaged. One 64-bit word per occupied run of 64 numbers.
class PageSet {
 public:
  bool insert(std::uint32_t page);
  bool erase(std::uint32_t page);
  bool contains(std::uint32_t page) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  std::vector<std::uint32_t> to_vector() const;
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [w, word] : words_) {
      std::uint64_t bits = word;
      while (bits) {
        unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
        f(static_cast<std::uint32_t>(std::uint64_t{w} * 64 + b));
        bits &= bits - 1;
      }
    }
  }

 private:
  std::map<std::uint32_t, std::uint64_t> words_;
  std::size_t count_ = 0;
};

// Makes a loaded page an empty B-tree page of `page_type` with its header at
// `offset`: drops pending overflow cells; type byte, no freeblock, no cells,
// content area at `usable_space` (stored 0 for 65536), no fragments, no
// right-most child. Internal error "buffer not loaded" without a buffer.
VResult<void> btree_init_page(Page& page, PageType page_type, std::size_t offset,
                              std::size_t usable_space);

// ---------------------------------------------------------------------------
// Page I/O against the database file. Each call starts one operation and
// returns its completion; the completion's callback updates the page.

class BufferPool;

// Starts reading page `page_no` into a fresh buffer from the pool. The
// caller has set the page's locked flag; the callback clears it. A read of
// 0 bytes with `allow_empty_read` loads the page empty (past end of file).
VResult<io::Completion> begin_read_page(DatabaseStorage& db_file, BufferPool& pool,
                                        const PageRef& page, PageNumber page_no,
                                        bool allow_empty_read, const IOContext& io_ctx);

// Installs the bytes of a finished read: replaces the buffer, clears locked,
// sets loaded, clears the WAL tag.
void finish_read_page(PageNumber page_no, BufferRef buffer, const PageRef& page);
void finish_read_page(PageNumber page_no, BufferRef buffer, Page& page);

// Starts writing the page into the database file; on success the callback
// clears its dirty flag and WAL tag. A short write leaves the page dirty.
VResult<io::Completion> begin_write_btree_page(Pager& pager, const PageRef& page);

// State shared by the runs of one vectored page write.
struct VectoredWriteState {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<io::OnceCell<CompletionError>> error =
      std::make_shared<io::OnceCell<CompletionError>>();
};

// Writes a batch of pages (ascending page numbers) as one vectored write per
// run of consecutive numbers. The outcome is learnt from `done` and `error`.
VResult<std::vector<io::Completion>> write_pages_vectored(
    Pager& pager, const std::vector<std::pair<std::size_t, BufferRef>>& batch,
    const VectoredWriteState& state);

// Starts an fsync of the database file; `syncing` is true until it finishes.
VResult<io::Completion> begin_sync(DatabaseStorage& db_file,
                                   const std::shared_ptr<std::atomic<bool>>& syncing,
                                   std::uint8_t sync_mode);

}  // namespace qorda_core::storage
