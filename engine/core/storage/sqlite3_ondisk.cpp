#include "engine/core/storage/sqlite3_ondisk.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/database.h"

namespace qorda_core::storage {

using detail::cat;

namespace {

constexpr const char* kOndiskTarget = "engine::storage::sqlite3_ondisk";

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

VarloError range_error(std::size_t pos, std::size_t len) {
  return VarloError::corrupt(cat("range ", pos, ".. out of bounds for buffer size ", len));
}

// The varint at `pos` of `bytes`; an offset at or past the end reads as an
// empty slice, which fails as "Invalid varint".
[[gnu::noinline]] VarloError invalid_varint() { return VarloError::corrupt("Invalid varint"); }

inline VResult<std::pair<std::uint64_t, std::size_t>> varint_at(std::span<const std::uint8_t> bytes,
                                                                std::size_t pos) {
  const auto v = types::codec::read_varint(pos < bytes.size() ? bytes.subspan(pos)
                                                              : std::span<const std::uint8_t>{});
  if (!v) [[unlikely]]
    return ombry::err(invalid_varint());
  return std::pair<std::uint64_t, std::size_t>{v->value, v->len};
}

}  // namespace

// ---------------------------------------------------------------------------
// Header value types.

std::optional<PageSize> PageSize::from_bytes(std::uint32_t bytes) {
  if (!is_valid(bytes)) return std::nullopt;
  PageSize p;
  p.set_bytes(bytes);
  return p;
}

std::string PageSize::debug() const { return cat("PageSize(", get(), ")"); }
std::string CacheSize::debug() const { return cat("CacheSize(", get(), ")"); }

std::string TextEncoding::display() const {
  switch (get()) {
    case Utf8:
      return "UTF-8";
    case Utf16Le:
      return "UTF-16le";
    case Utf16Be:
      return "UTF-16be";
    default:
      return cat("TextEncoding::Invalid(", get(), ")");
  }
}

std::string TextEncoding::debug() const {
  switch (get()) {
    case Utf8:
      return "TextEncoding::Utf8";
    case Utf16Le:
      return "TextEncoding::Utf16Le";
    case Utf16Be:
      return "TextEncoding::Utf16Be";
    default:
      return cat("TextEncoding::Invalid(", get(), ")");
  }
}

std::optional<Version> RawVersion::to_version() const {
  switch (value) {
    case 1:
      return Version::Legacy;
    case 2:
      return Version::Wal;
    case 255:
      return Version::Mvcc;
    default:
      return std::nullopt;
  }
}

std::string RawVersion::debug() const {
  switch (value) {
    case 1:
      return "Legacy";
    case 2:
      return "Wal";
    case 255:
      return "Mvcc";
    default:
      return cat("RawVersion::Invalid(", value, ")");
  }
}

DatabaseHeader DatabaseHeader::fresh() {
  DatabaseHeader h;
  std::memset(static_cast<void*>(&h), 0, sizeof h);
  std::memcpy(h.magic, SQLITE_MAGIC, sizeof h.magic);
  h.page_size = *PageSize::from_bytes(PageSize::DEFAULT);
  h.write_version.value = static_cast<std::uint8_t>(Version::Wal);
  h.read_version.value = static_cast<std::uint8_t>(Version::Wal);
  h.reserved_space = 0;
  h.max_embed_frac = 64;
  h.min_embed_frac = 32;
  h.leaf_frac = 32;
  h.change_counter.set(1);
  h.database_size.set(0);
  h.schema_format.set(4);
  h.default_page_cache_size.set(CacheSize::DEFAULT);
  h.text_encoding.set(TextEncoding::Utf8);
  h.version_valid_for.set(LIBRARY_VERSION_NUMBER);
  h.version_number.set(LIBRARY_VERSION_NUMBER);
  return h;
}

const DatabaseHeader& DatabaseHeader::view(std::span<const std::uint8_t> bytes) {
  // The record is a byte-for-byte image of the on-disk header (alignment 1,
  // only byte members), so it may be read in place.
  return *reinterpret_cast<const DatabaseHeader*>(bytes.data());
}

DatabaseHeader& DatabaseHeader::view_mut(std::span<std::uint8_t> bytes) {
  return *reinterpret_cast<DatabaseHeader*>(bytes.data());
}

bool DatabaseHeader::has_valid_magic() const {
  return std::memcmp(magic, SQLITE_MAGIC, sizeof magic) == 0;
}

std::string DatabaseHeader::debug() const {
  std::string m = "[";
  for (std::size_t i = 0; i < sizeof magic; ++i) m += cat(i ? ", " : "", magic[i]);
  m += "]";
  std::string pad = "[";
  for (std::size_t i = 0; i < sizeof _padding; ++i) pad += cat(i ? ", " : "", _padding[i]);
  pad += "]";
  return cat("DatabaseHeader { magic: ", m, ", page_size: ", page_size.debug(),
             ", write_version: ", write_version.debug(), ", read_version: ", read_version.debug(),
             ", reserved_space: ", reserved_space, ", max_embed_frac: ", max_embed_frac,
             ", min_embed_frac: ", min_embed_frac, ", leaf_frac: ", leaf_frac,
             ", change_counter: ", change_counter.get(), ", database_size: ", database_size.get(),
             ", freelist_trunk_page: ", freelist_trunk_page.get(),
             ", freelist_pages: ", freelist_pages.get(), ", schema_cookie: ", schema_cookie.get(),
             ", schema_format: ", schema_format.get(),
             ", default_page_cache_size: ", default_page_cache_size.debug(),
             ", vacuum_mode_largest_root_page: ", vacuum_mode_largest_root_page.get(),
             ", text_encoding: ", text_encoding.debug(), ", user_version: ", user_version.get(),
             ", incremental_vacuum_enabled: ", incremental_vacuum_enabled.get(),
             ", application_id: ", application_id.get(), ", _padding: ", pad,
             ", version_valid_for: ", version_valid_for.get(),
             ", version_number: ", version_number.get(), " }");
}

// ---------------------------------------------------------------------------
// Page types, payload limits and cells.

VResult<PageType> page_type_from_u8(std::uint8_t byte) {
  switch (byte) {
    case 2:
      return PageType::IndexInterior;
    case 5:
      return PageType::TableInterior;
    case 10:
      return PageType::IndexLeaf;
    case 13:
      return PageType::TableLeaf;
    default:
      return ombry::err(VarloError::corrupt(cat("Invalid page type: ", byte)));
  }
}

const char* page_type_name(PageType t) {
  switch (t) {
    case PageType::IndexInterior:
      return "IndexInterior";
    case PageType::TableInterior:
      return "TableInterior";
    case PageType::IndexLeaf:
      return "IndexLeaf";
    case PageType::TableLeaf:
      return "TableLeaf";
  }
  return "Invalid";
}

// Usable sizes are at least 512 - 255 bytes, so none of the subtractions
// below can go negative for a size the pager hands out; the clamps only keep
// a nonsense argument from wrapping.
namespace {
std::size_t local_size_with(std::size_t max_local, std::size_t min_local, std::size_t usable,
                            std::uint64_t payload_size) {
  if (payload_size <= max_local) return static_cast<std::size_t>(payload_size);
  if (usable <= 4) return min_local;
  std::uint64_t surplus = min_local + (payload_size - min_local) % (usable - 4);
  return surplus <= max_local ? static_cast<std::size_t>(surplus) : min_local;
}
}  // namespace

std::size_t payload_local_size(PageType t, std::size_t usable, std::uint64_t payload_size) {
  return local_size_with(payload_local_limit(t, usable), payload_local_min(usable), usable,
                         payload_size);
}

std::size_t write_varint(std::span<std::uint8_t> destination, std::uint64_t value) {
  if (destination.size() >= 9) return types::codec::write_varint(destination.data(), value);
  std::uint8_t tmp[9];
  std::size_t n = types::codec::write_varint(tmp, value);
  if (n > destination.size()) fatal("write_varint: destination too small for the encoded value");
  std::memcpy(destination.data(), tmp, n);
  return n;
}

VResult<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> bytes) {
  return varint_at(bytes, 0);
}

VResult<BTreeCell> read_btree_cell(std::span<const std::uint8_t> page, std::size_t header_offset,
                                   std::size_t pos, std::size_t usable_size) {
  const std::size_t len = page.size();
  const std::uint8_t type_byte = header_offset < len ? page[header_offset] : 0;
  PageType type = TRY(page_type_from_u8(type_byte));
  const std::size_t max_local = payload_local_limit(type, usable_size);
  const std::size_t min_local = payload_local_min(usable_size);

  std::uint32_t left_child = 0;
  std::uint64_t payload_size = 0;
  std::int64_t rowid = 0;
  std::size_t p = 0;

  if (type == PageType::TableInterior || type == PageType::IndexInterior) {
    if (pos > len || len - pos < 4) {
      return ombry::err(
          VarloError::corrupt(cat("cell offset ", pos, " out of bounds for page size ", len)));
    }
    left_child = get_be32(page.data() + pos);
    auto [v, n] = TRY(varint_at(page, pos + 4));
    if (type == PageType::TableInterior) {
      return BTreeCell{TableInteriorCell{left_child, static_cast<std::int64_t>(v)}};
    }
    payload_size = v;
    p = pos + 4 + n;
  } else {
    if (pos > len) return ombry::err(range_error(pos, len));
    auto [v, n] = TRY(varint_at(page, pos));
    payload_size = v;
    p = pos + n;
    if (type == PageType::TableLeaf) {
      if (p > len) return ombry::err(range_error(p, len));
      auto [r, rn] = TRY(varint_at(page, p));
      rowid = static_cast<std::int64_t>(r);
      p += rn;
    }
  }

  // A payload that fits the page has no overflow pointer: a cell whose bytes
  // run past the end of the page is damage, never an overflow chain.
  std::span<const std::uint8_t> local;
  std::optional<std::uint32_t> first_overflow;
  if (payload_size <= max_local) {
    if (p > len || payload_size > len - p) {
      return ombry::err(VarloError::corrupt(
          cat("payload range ", p, "..", p + payload_size, " out of bounds for page size ", len)));
    }
    local = page.subspan(p, static_cast<std::size_t>(payload_size));
  } else {
    std::size_t region = local_size_with(max_local, min_local, usable_size, payload_size) + 4;
    if (p > len || region > len - p) {
      return ombry::err(VarloError::corrupt(
          cat("payload range ", p, "..", p + region, " out of bounds for page size ", len)));
    }
    if (region < 4) {
      return ombry::err(
          VarloError::corrupt(cat("overflow cell too small: ", region, " bytes, need at least 4")));
    }
    local = page.subspan(p, region - 4);
    first_overflow = get_be32(page.data() + p + region - 4);
  }

  switch (type) {
    case PageType::TableLeaf:
      return BTreeCell{TableLeafCell{rowid, local, payload_size, first_overflow}};
    case PageType::IndexInterior:
      return BTreeCell{IndexInteriorCell{left_child, local, payload_size, first_overflow}};
    case PageType::IndexLeaf:
      return BTreeCell{IndexLeafCell{local, payload_size, first_overflow}};
    case PageType::TableInterior:
      break;
  }
  return ombry::err(VarloError::internal("unreachable page type in read_btree_cell"));
}

// ---------------------------------------------------------------------------
// PageInner accessors.

VResult<PageType> PageInner::page_type_checked() const {
  PageType type = TRY(page_type_from_u8(read_u8(0)));
  // Every B-tree routine asks the type before trusting the cell count, so a
  // count whose pointer array runs past the page is refused here once.
  const std::size_t end = offset() + header_size() + cell_pointer_array_size();
  if (end > as_ptr().size())
    return ombry::err(VarloError::corrupt(cat("page ", id, " claims ", cell_count(),
                                              " cells: its pointer array ends at ", end,
                                              ", past its ", as_ptr().size(), " bytes")));
  return type;
}

VarloError PageInner::cell_pointer_error(std::size_t idx) const {
  const std::size_t pos = cell_get_raw_start_offset(idx);
  if (pos >= bytes().size()) return range_error(pos, bytes().size());
  return VarloError::corrupt(cat("page ", id, " cell ", idx, " starts at ",
                                 cell_get_raw_start_offset(idx), ", outside its cell content area ",
                                 cell_content_area(), "..", bytes().size()));
}

void PageInner::trace_write(const char* what, std::size_t pos, std::uint32_t value) const {
  ombry::log::emit(ombry::log::Level::trace, kOndiskTarget,
                   cat(what, "(pos=", pos, ", value=", value, ")"));
}

VResult<std::optional<std::uint32_t>> PageInner::rightmost_pointer() const {
  std::uint8_t t = read_u8(0);
  switch (t) {
    case 2:
    case 5:
      return std::optional<std::uint32_t>(read_u32(8));
    case 10:
    case 13:
      return std::optional<std::uint32_t>();
    default:
      return ombry::err(VarloError::corrupt(cat("Invalid page type: ", t)));
  }
}

VResult<BTreeCell> PageInner::cell_get(std::size_t idx, std::size_t usable_size) const {
  OMBRY_LOG(trace, kOndiskTarget, cat("cell_get(idx=", idx, ")"));
  std::size_t ncells = cell_count();
  if (idx >= ncells) {
    return ombry::err(
        VarloError::internal(cat("cell_get: idx out of bounds | idx=", idx, ", ncells=", ncells)));
  }
  if (!buffer) return ombry::err(VarloError::internal("buffer not loaded"));
  const std::size_t start = cell_get_raw_start_offset(idx);
  if (!cell_start_sound(start)) return ombry::err(cell_pointer_error(idx));
  return read_btree_cell(buffer->as_slice(), offset(), start, usable_size);
}

VResult<std::pair<std::size_t, std::size_t>> PageInner::cell_get_raw_region(
    std::size_t idx, std::size_t usable_size) const {
  PageType t = TRY(page_type());
  return _cell_get_raw_region_faster(idx, usable_size, cell_count(),
                                     payload_local_limit(t, usable_size),
                                     payload_local_min(usable_size), t);
}

VResult<std::pair<std::size_t, std::size_t>> PageInner::_cell_get_raw_region_faster(
    std::size_t idx, std::size_t usable_size, std::size_t cell_count, std::size_t max_local,
    std::size_t min_local, PageType page_type) const {
  if (idx >= cell_count) return ombry::err(VarloError::internal("idx < cell_count"));
  if (!buffer) return ombry::err(VarloError::internal("buffer not loaded"));
  return cell_region_at(buffer->as_slice(), cell_get_raw_start_offset(idx), usable_size, max_local,
                        min_local, page_type);
}

VResult<std::pair<std::size_t, std::size_t>> PageInner::cell_region_at(
    std::span<const std::uint8_t> b, std::size_t start, std::size_t usable_size,
    std::size_t max_local, std::size_t min_local, PageType page_type) {
  const std::size_t len = b.size();
  std::uint64_t length = 0;
  auto local = [&](std::uint64_t payload) {
    return std::uint64_t{local_size_with(max_local, min_local, usable_size, payload)};
  };
  switch (page_type) {
    case PageType::TableInterior: {
      if (start + 4 > len) return ombry::err(range_error(start + 4, len));
      auto [v, n1] = TRY(varint_at(b, start + 4));
      (void)v;
      length = 4 + n1;
      break;
    }
    case PageType::TableLeaf: {
      if (start > len) return ombry::err(range_error(start, len));
      auto [payload, n1] = TRY(varint_at(b, start));
      auto [rowid, n2] = TRY(varint_at(b, start + n1));
      (void)rowid;
      if (payload <= max_local) {
        length = std::max<std::uint64_t>(n1 + n2 + payload, 4);
      } else {
        length = n1 + n2 + local(payload) + 4;
      }
      break;
    }
    case PageType::IndexInterior: {
      if (start + 4 > len) return ombry::err(range_error(start + 4, len));
      auto [payload, n1] = TRY(varint_at(b, start + 4));
      length = payload <= max_local ? 4 + n1 + payload : 4 + n1 + local(payload) + 4;
      break;
    }
    case PageType::IndexLeaf: {
      if (start > len) return ombry::err(range_error(start, len));
      auto [payload, n1] = TRY(varint_at(b, start));
      length =
          payload <= max_local ? std::max<std::uint64_t>(n1 + payload, 4) : n1 + local(payload) + 4;
      break;
    }
  }
  if (length > len || start > len - length) {
    return ombry::err(VarloError::corrupt(
        cat("cell region ", start, "..", start + length, " out of bounds for page size ", len)));
  }
  return std::pair<std::size_t, std::size_t>{start, static_cast<std::size_t>(length)};
}

VResult<std::int64_t> PageInner::cell_table_leaf_read_rowid(std::size_t idx) const {
  if (!buffer) return ombry::err(VarloError::internal("buffer not loaded"));
  auto b = buffer->as_slice();
  std::size_t start = cell_get_raw_start_offset(idx);
  if (!cell_start_sound(start)) return ombry::err(cell_pointer_error(idx));
  // The payload size is skipped, not decoded: only its length matters.
  const auto payload = types::codec::read_varint(b.subspan(start));
  if (!payload) return ombry::err(VarloError::corrupt("Invalid varint"));
  const auto rowid = types::codec::read_varint(b.subspan(start + payload->len));
  if (!rowid) return ombry::err(VarloError::corrupt("Invalid varint"));
  return static_cast<std::int64_t>(rowid->value);
}

// ---------------------------------------------------------------------------
// Page.

void Page::set_dirty() {
  OMBRY_LOG(debug, kOndiskTarget, cat("set_dirty(page=", id(), ")"));
  flags_.fetch_or(DIRTY);
}

void Page::clear_dirty() {
  OMBRY_LOG(debug, kOndiskTarget, cat("clear_dirty(page=", id(), ")"));
  flags_.fetch_and(~(DIRTY | SPILLED));
  clear_wal_tag();
}

void Page::clear_loaded() {
  OMBRY_LOG(debug, kOndiskTarget, cat("clear loaded ", id()));
  flags_.fetch_and(~(LOADED | KEY_ORDER_CHECKED));
  inner_.buffer.reset();
}

void Page::set_spilled() {
  OMBRY_LOG(debug, kOndiskTarget, cat("set_spilled(page=", id(), ")"));
  flags_.fetch_or(SPILLED);
}

void Page::set_write_pending() {
  OMBRY_LOG(debug, kOndiskTarget, cat("set_write_pending(page=", id(), ")"));
  wal_tag_.store(WAL_TAG_WRITE_PENDING);
}

VResult<void> Page::unpin() {
  std::size_t cur = pins_.load();
  while (true) {
    if (cur == 0) {
      return ombry::err(VarloError::internal(
          cat("Attempted to unpin page that was not pinned | page_id=", id())));
    }
    if (pins_.compare_exchange_weak(cur, cur - 1)) return {};
  }
}

void Page::unpin_saturating() {
  std::size_t cur = pins_.load();
  while (cur > 0 && !pins_.compare_exchange_weak(cur, cur - 1)) {
  }
}

VResult<bool> Page::is_index() const {
  std::uint8_t t = inner_.read_u8(0);
  switch (t) {
    case 2:
    case 10:
      return true;
    case 5:
    case 13:
      return false;
    default:
      return ombry::err(VarloError::corrupt(cat("Invalid page type: ", t)));
  }
}

VResult<void> btree_init_page(Page& page, PageType page_type, std::size_t offset,
                              std::size_t usable_space) {
  PageInner& inner = page.get();
  if (!inner.buffer) return ombry::err(VarloError::internal("buffer not loaded"));
  page.clear_key_order_checked();
  inner.overflow_cells.clear();
  auto b = inner.as_ptr();
  if (offset > b.size() || b.size() - offset < 12) {
    return ombry::err(VarloError::internal("btree_init_page: header offset beyond the page"));
  }
  std::uint8_t* h = b.data() + offset;
  h[0] = static_cast<std::uint8_t>(page_type);
  put_be16(h + 1, 0);
  put_be16(h + 3, 0);
  put_be16(h + 5, usable_space >= 65536 ? 0 : static_cast<std::uint16_t>(usable_space));
  h[7] = 0;
  put_be32(h + 8, 0);
  return {};
}

// ---------------------------------------------------------------------------
// PageSet.

bool PageSet::insert(std::uint32_t page) {
  const std::uint64_t bit = std::uint64_t{1} << (page % 64);
  std::uint64_t& word = words_[page / 64];
  if (word & bit) return false;
  word |= bit;
  ++count_;
  return true;
}

bool PageSet::erase(std::uint32_t page) {
  auto it = words_.find(page / 64);
  if (it == words_.end()) return false;
  const std::uint64_t bit = std::uint64_t{1} << (page % 64);
  if (!(it->second & bit)) return false;
  it->second &= ~bit;
  if (it->second == 0) words_.erase(it);
  --count_;
  return true;
}

bool PageSet::contains(std::uint32_t page) const {
  auto it = words_.find(page / 64);
  return it != words_.end() && (it->second >> (page % 64)) & 1;
}

void PageSet::clear() {
  words_.clear();
  count_ = 0;
}

std::vector<std::uint32_t> PageSet::to_vector() const {
  std::vector<std::uint32_t> out;
  out.reserve(count_);
  for_each([&](std::uint32_t p) { out.push_back(p); });
  return out;
}

// ---------------------------------------------------------------------------
// Page I/O.

VResult<io::Completion> begin_read_page(DatabaseStorage& db_file, BufferPool& pool,
                                        const PageRef& page, PageNumber page_no,
                                        bool allow_empty_read, const IOContext& io_ctx) {
  OMBRY_LOG(trace, kOndiskTarget, cat("begin_read_btree_page(page_idx = ", page_no, ")"));
  io::BufferRef buf = pool.get_page();
  // The completion holds the page; the callback names it by address, which
  // keeps the callback small enough to need no allocation of its own.
  // Page numbers of the file format fit 32 bits.
  io::Completion c = io::Completion::new_read(
      buf,
      [page = page.get(), idx = static_cast<std::uint32_t>(page_no),
       allow_empty_read](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok()) {
          page->clear_locked();
          return std::nullopt;
        }
        const std::int32_t got = r.value().bytes;
        const std::size_t expected = r.value().buf->len();
        if (got >= 0 && static_cast<std::size_t>(got) == expected) {
          finish_read_page(idx, r.value().buf, *page);
          return std::nullopt;
        }
        if (got == 0 && allow_empty_read) {
          finish_read_page(idx, io::Buffer::create({}), *page);
          return std::nullopt;
        }
        OMBRY_LOG(error, kOndiskTarget,
                  cat("short read on page ", idx, ": expected ", expected, " bytes, got ", got));
        page->clear_locked();
        return CompletionError::short_read(
            idx, expected, static_cast<std::uint64_t>(std::max<std::int32_t>(got, 0)));
      },
      page);
  return db_file.read_page(page_no, io_ctx, c);
}

void finish_read_page(PageNumber page_no, BufferRef buffer, Page& page) {
  OMBRY_LOG(trace, kOndiskTarget, cat("finish_read_page(page_idx = ", page_no, ")"));
  page.get().buffer = std::move(buffer);
  page.clear_locked();
  page.set_loaded();
  page.clear_wal_tag();
}

void finish_read_page(PageNumber page_no, BufferRef buffer, const PageRef& page) {
  finish_read_page(page_no, std::move(buffer), *page);
}

VResult<io::Completion> begin_sync(DatabaseStorage& db_file,
                                   const std::shared_ptr<std::atomic<bool>>& syncing,
                                   std::uint8_t sync_mode) {
  if (syncing->load()) fatal("! syncing.load(Ordering :: SeqCst)");
  syncing->store(true);
  io::Completion c =
      io::Completion::new_sync([syncing](io::CompletionResult) { syncing->store(false); });
  auto r = db_file.sync(c, sync_mode);
  if (!r.ok()) syncing->store(false);
  return r;
}

AutoVacuumMode auto_vacuum_mode_of(const DatabaseHeader& h) {
  if (h.vacuum_mode_largest_root_page.get() == 0) return AutoVacuumMode::None;
  return h.incremental_vacuum_enabled.get() == 0 ? AutoVacuumMode::Full
                                                 : AutoVacuumMode::Incremental;
}

}  // namespace qorda_core::storage
