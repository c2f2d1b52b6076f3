#include "engine/core/vdbe/sorter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "engine/core/types/record_codec.h"

namespace qorda_core::vdbe {

namespace {

using types::ImmutableRecord;
using types::ValueRef;

enum class ChunkIO : std::uint8_t {
  WaitingForRead = 0,
  ReadComplete = 1,
  WaitingForWrite = 2,
  WriteComplete = 3,
  WriteError = 4,
  ReadEOF = 5,
  None = 6,
};

VarloError write_failed() {
  return VarloError::completion(CompletionError::io(IoErrorKind::Other, "sorter write"));
}

// The first `n` columns of a record's payload, decoded into out[0..n); the
// values point into the payload.
VResult<void> sorter_decode_keys(types::Payload p, std::size_t n, ValueRef* out) {
  auto header = types::codec::read_varint(p);
  if (!header) return ombry::err(VarloError::corrupt("Invalid varint"));
  if (header->value < header->len || header->value > p.size()) {
    return ombry::err(VarloError::corrupt("Payload too small for indicated header size"));
  }
  std::size_t at = header->len;
  std::size_t data = static_cast<std::size_t>(header->value);
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= header->value) return ombry::err(VarloError::corrupt("Not enough columns in record"));
    auto serial =
        types::codec::read_varint(p.subspan(at, static_cast<std::size_t>(header->value) - at));
    if (!serial) return ombry::err(VarloError::corrupt("Invalid varint"));
    at += serial->len;
    auto [value, used] = TRY(types::codec::read_value_serial_type(p.subspan(data), serial->value));
    out[i] = value;
    data += used;
  }
  return {};
}

// Key order over key_info.size() keys: per column the collation (text
// against text) or the value order, then the NULL placement, then the
// direction.
// Keys before `from` are taken as equal.
int sorter_compare_keys(const ValueRef* a, const ValueRef* b,
                        const std::vector<types::KeyInfo>& key_info,
                        const std::vector<Sorter::TextOrder>& text_orders, std::size_t from = 0) {
  const std::size_t n = key_info.size();
  for (std::size_t i = from; i < n; ++i) {
    const types::KeyInfo& k = key_info[i];
    int c = 0;
    if (a[i].is_integer() && b[i].is_integer()) {
      // Two integers, the usual grouping and ordering key: no collation
      // or type order applies, so they are compared directly.
      const std::int64_t x = a[i].as_numeric().as_integer();
      const std::int64_t y = b[i].as_numeric().as_integer();
      if (x == y) continue;
      c = x < y ? -1 : 1;
      return k.sort_order == types::SortOrder::Desc ? -c : c;
    }
    const bool own = i < text_orders.size() && text_orders[i] && a[i].is_text() && b[i].is_text();
    if (!own && a[i].is_text() && b[i].is_text() &&
        (k.collation.kind() == types::CollationSeq::Kind::Binary ||
         k.collation.kind() == types::CollationSeq::Kind::Unset)) {
      // Two texts in byte order (index fills, ORDER BY of a text column):
      // compared here rather than through the general value order.
      const std::string_view x = a[i].text_view();
      const std::string_view y = b[i].text_view();
      const std::size_t m = std::min(x.size(), y.size());
      int r = m == 0 ? 0 : std::memcmp(x.data(), y.data(), m);
      if (r == 0) r = x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
      if (r == 0) continue;
      c = r < 0 ? -1 : 1;
      return k.sort_order == types::SortOrder::Desc ? -c : c;
    }
    const std::strong_ordering o = own ? text_orders[i](a[i].text_view(), b[i].text_view())
                                       : types::compare_immutable_single(a[i], b[i], k.collation);
    c = o < 0 ? -1 : (o > 0 ? 1 : 0);
    if (c == 0) continue;
    if (a[i].is_null() || b[i].is_null()) {
      if (k.nulls_order == types::NullsOrder::First) return c;
      if (k.nulls_order == types::NullsOrder::Last) return -c;
    }
    return k.sort_order == types::SortOrder::Desc ? -c : c;
  }
  return 0;
}

// A 64-bit image of a first sort key whose unsigned order never contradicts
// the key order: a smaller image means a smaller key, equal images leave
// the order to the full comparison. Numbers map through their double (the
// rounding of a large integer is monotone, so it can only make two keys
// tie), texts under byte order through their first eight bytes, zero-padded
// (a shorter text that is a prefix of a longer one ties or comes first).
std::uint64_t numeric_image(const ValueRef& v) {
  double d = v.as_numeric().to_f64();
  if (d == 0) d = 0;  // -0.0 and 0.0 are one key
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::uint64_t integer_image(std::int64_t x) {
  return static_cast<std::uint64_t>(x) ^ (std::uint64_t{1} << 63);
}

std::uint64_t text_image(std::string_view t) {
  std::uint64_t out = 0;
  const std::size_t m = std::min<std::size_t>(t.size(), 8);
  for (std::size_t i = 0; i < m; ++i) {
    out |= std::uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * i);
  }
  return out;
}
// Bottom-up merge sort of `items` through `tmp`: every step reads each
// index once within bounds whatever `before` answers (a connection's own
// collation may answer anything), and equal items keep their order.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& items, std::vector<T>& tmp, const Before& before) {
  const std::size_t n = items.size();
  tmp.resize(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) tmp[o++] = before(items[j], items[i]) ? items[j++] : items[i++];
      while (i < mid) tmp[o++] = items[i++];
      while (j < hi) tmp[o++] = items[j++];
    }
    items.swap(tmp);
  }
}

// A stable least-significant-digit radix sort of `items` by image, a byte
// at a time: one pass counts every byte position, and a position where all
// images share their byte is skipped (small integers differ in their low
// bytes only). Equal images keep their order.
// Below this many records the counting passes cost more than they save.
constexpr std::size_t kRadixFrom = 64;

template <class T>
void radix_sort_images(std::vector<T>& items, std::vector<T>& tmp) {
  const std::size_t n = items.size();
  std::vector<std::array<std::size_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (const T& it : items) {
    for (unsigned d = 0; d < 8; ++d) ++counts[d][(it.image >> (8 * d)) & 0xff];
  }
  tmp.resize(n);
  for (unsigned d = 0; d < 8; ++d) {
    std::array<std::size_t, 256>& c = counts[d];
    if (c[(items[0].image >> (8 * d)) & 0xff] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& k : c) {
      const std::size_t here = k;
      k = sum;
      sum += here;
    }
    for (const T& it : items) tmp[c[(it.image >> (8 * d)) & 0xff]++] = it;
    items.swap(tmp);
  }
}

}  // namespace

// One record read back from a run (`run` is its index) while the runs are
// merged; its keys point into its record.
struct Sorter::Entry {
  ImmutableRecord record;
  std::vector<ValueRef> keys;
  std::size_t run = 0;
};

// One sorted run of the temporary file and its read state. The parts that
// completion callbacks touch live behind a shared, locked cell.
struct Sorter::Chunk {
  struct Shared {
    std::mutex m;
    std::vector<std::uint8_t> buffer;  // fixed length
    std::size_t buffer_len = 0;        // unparsed bytes at its front
    ChunkIO state = ChunkIO::None;
    std::uint64_t total_bytes_read = 0;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  // The bytes of the records parsed last, and each record's (offset,
  // length) in them, last record first. Both are refilled, not reallocated,
  // as the run is read.
  std::vector<std::uint8_t> parsed;
  std::vector<std::pair<std::size_t, std::size_t>> records;
  io::FileRef file;
  std::uint64_t start_offset = 0;
  std::uint64_t chunk_size = 0;
  bool ready_to_pop = false;
  io::Completion inflight;

  ChunkIO state() const {
    std::lock_guard g(s->m);
    return s->state;
  }

  // Issues the next read into the free room of the buffer; nullopt when
  // there is nothing left to read.
  VResult<std::optional<io::Completion>> read() {
    std::size_t n = 0;
    std::uint64_t pos = 0;
    {
      std::lock_guard g(s->m);
      const std::size_t room = s->buffer.size() - s->buffer_len;
      const std::uint64_t left = chunk_size - s->total_bytes_read;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
      if (n == 0) {
        if (s->total_bytes_read == chunk_size) s->state = ChunkIO::ReadEOF;
        return std::optional<io::Completion>();
      }
      s->state = ChunkIO::WaitingForRead;
      pos = start_offset + s->total_bytes_read;
    }
    std::shared_ptr<Shared> shared = s;
    io::Completion c = io::Completion::new_read(
        io::Buffer::new_temporary(n), [shared](io::ReadResult r) -> std::optional<CompletionError> {
          if (!r.ok()) return std::nullopt;
          const std::size_t got = static_cast<std::size_t>(std::max(0, r.value().bytes));
          std::lock_guard g(shared->m);
          if (got == 0) {
            shared->state = ChunkIO::ReadEOF;
            return std::nullopt;
          }
          shared->state = ChunkIO::ReadComplete;
          const std::size_t fit = std::min(got, shared->buffer.size() - shared->buffer_len);
          std::memcpy(shared->buffer.data() + shared->buffer_len, r.value().buf->data(), fit);
          shared->buffer_len += fit;
          shared->total_bytes_read += fit;
          return std::nullopt;
        });
    inflight = TRY(file->pread(pos, std::move(c)));
    return std::optional<io::Completion>(inflight);
  }

  // Parses every whole record at the front of the buffer; what is left
  // moves to the front. Data that ends inside a record once the run has
  // been read to its end is Corrupt.
  VResult<void> parse() {
    std::lock_guard g(s->m);
    records.clear();
    std::size_t at = 0;
    const bool at_end = s->state == ChunkIO::ReadEOF || s->total_bytes_read == chunk_size;
    while (at < s->buffer_len) {
      std::span<const std::uint8_t> rest(s->buffer.data() + at, s->buffer_len - at);
      auto len = types::codec::read_varint(rest);
      if (!len) {
        if (at_end) {
          records.clear();
          return ombry::err(VarloError::corrupt("Invalid varint"));
        }
        break;
      }
      if (len->value > rest.size() - len->len) {
        if (at_end) {
          records.clear();
          return ombry::err(VarloError::corrupt("Incomplete record"));
        }
        break;
      }
      records.emplace_back(at + len->len, static_cast<std::size_t>(len->value));
      at += len->len + static_cast<std::size_t>(len->value);
    }
    parsed.assign(s->buffer.data(), s->buffer.data() + at);
    if (at > 0) {
      std::memmove(s->buffer.data(), s->buffer.data() + at, s->buffer_len - at);
      s->buffer_len -= at;
    }
    std::reverse(records.begin(), records.end());
    return {};
  }

  bool exhausted() const {
    std::lock_guard g(s->m);
    return s->buffer_len == 0 && s->total_bytes_read == chunk_size;
  }
};

Sorter::Sorter(std::vector<types::KeyInfo> key_info, std::size_t columns,
               std::size_t max_buffer_size, std::size_t min_chunk_read_buffer_size, io::IORef io,
               io::TempStore temp_store)
    : key_info_(std::move(key_info)),
      columns_(columns),
      max_buffer_size_(max_buffer_size),
      min_chunk_read_buffer_size_(min_chunk_read_buffer_size),
      io_(std::move(io)),
      temp_store_(temp_store) {}

Sorter::~Sorter() = default;

void Sorter::clear_buffer() {
  slots_.clear();
  order_.clear();
  big_.clear();
  block_ = 0;
  block_used_ = 0;
  next_record_ = 0;
  current_buffer_size_ = 0;
  max_payload_size_in_buffer_ = 0;
}

VResult<std::uint8_t*> Sorter::arena_alloc(std::size_t n) {
  static_assert(kArenaBlock % alignof(ValueRef) == 0);
  // Every allocation starts on a ValueRef boundary (operator new aligns
  // the blocks themselves at least that much).
  n = (n + alignof(ValueRef) - 1) / alignof(ValueRef) * alignof(ValueRef);
  if (n > kArenaBlock / 4) {
    // An oversized record gets a block of its own, freed with the buffer.
    std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[n ? n : 1]);
    if (!b) return ombry::err(VarloError::out_of_memory());
    big_.push_back(std::move(b));
    return big_.back().get();
  }
  if (block_ < blocks_.size() && block_used_ + n > kArenaBlock) {
    ++block_;
    block_used_ = 0;
  }
  if (block_ == blocks_.size()) {
    std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[kArenaBlock]);
    if (!b) return ombry::err(VarloError::out_of_memory());
    blocks_.push_back(std::move(b));
    block_used_ = 0;
  }
  std::uint8_t* at = blocks_[block_].get() + block_used_;
  block_used_ += n;
  return at;
}

void Sorter::reset() {
  clear_buffer();
  blocks_.clear();
  chunks_.clear();
  heap_.clear();
  spare_.clear();
  pending_refills_.clear();
  temp_file_.reset();
  next_chunk_offset_ = 0;
  insert_flush_started_ = false;
  heap_reads_issued_ = false;
  sort_state_ = SortState::Start;
  current_.reset();
}

VResult<void> Sorter::check_writes() const {
  for (const auto& c : chunks_) {
    if (c->state() == ChunkIO::WriteError) return ombry::err(write_failed());
  }
  return {};
}

VResult<io::IOResult<void>> Sorter::insert(const ImmutableRecord& record) {
  const std::size_t len = record.get_payload().size();
  if (!insert_flush_started_) {
    insert_flush_started_ = true;
    if (io_ && current_buffer_size_ + len > max_buffer_size_) {
      auto r = flush();
      if (!r.ok()) {
        insert_flush_started_ = false;
        return r;
      }
      if (r.value().is_io()) {
        const io::Completion& c = r.value().io().single;
        if (!c.finished() || !c.succeeded()) return r;
      }
      if (auto w = check_writes(); !w.ok()) {
        insert_flush_started_ = false;
        return ombry::err(std::move(w).error());
      }
    }
  }
  insert_flush_started_ = false;
  if (slots_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return ombry::err(VarloError::out_of_memory());
  }
  // The record is copied into the arena and its keys decoded from the copy;
  // a record that does not decode gives its room back and leaves the buffer
  // as it was.
  const std::size_t nkeys = key_info_.size();
  const std::size_t key_bytes = nkeys * sizeof(ValueRef);
  const std::size_t want = key_bytes + len;
  const std::size_t rounded =
      (want + alignof(ValueRef) - 1) / alignof(ValueRef) * alignof(ValueRef);
  const bool oversized = rounded > kArenaBlock / 4;
  std::uint8_t* at = TRY(arena_alloc(want));
  auto* keys = reinterpret_cast<ValueRef*>(at);
  for (std::size_t k = 0; k < nkeys; ++k) new (keys + k) ValueRef();
  std::uint8_t* data = at + key_bytes;
  if (len > 0) std::memcpy(data, record.get_payload().data(), len);
  if (auto d = sorter_decode_keys({data, len}, nkeys, keys); !d.ok()) {
    if (oversized) {
      big_.pop_back();
    } else {
      block_used_ -= rounded;
    }
    return ombry::err(std::move(d).error());
  }
  slots_.push_back(Slot{keys, len});
  current_buffer_size_ += len;
  max_payload_size_in_buffer_ = std::max(max_payload_size_in_buffer_, len);
  return io::IOResult<void>::Done();
}

int Sorter::compare(const Entry& a, const Entry& b) const {
  return sorter_compare_keys(a.keys.data(), b.keys.data(), key_info_, text_orders_);
}

bool Sorter::merges_first(const Entry& a, const Entry& b) const {
  const int c = compare(a, b);
  return c != 0 ? c < 0 : a.run > b.run;
}

void Sorter::sort_records() {
  const std::size_t n = slots_.size();
  order_.resize(n);
  if (n == 0) return;
  if (sort_by_image()) return;
  // Insertion numbers sorted by their records' keys; equal keys keep
  // insertion order.
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  const Slot* slots = slots_.data();
  stable_merge_sort(order_, order_tmp_, [&](std::uint32_t x, std::uint32_t y) {
    return sorter_compare_keys(slots[x].keys, slots[y].keys, key_info_, text_orders_) < 0;
  });
}

bool Sorter::sort_by_image() {
  // The first key of every record a number, or a text under byte order:
  // each record is sorted by the 64-bit image of that key, held beside its
  // insertion number, so most comparisons read neither the record nor its
  // keys. Equal images fall back to the full key comparison; the same
  // bottom-up merge keeps equal keys in insertion order and stays within
  // bounds whatever a connection's own collation answers.
  const std::size_t n = slots_.size();
  if (key_info_.empty() || n < 2) return false;
  const types::KeyInfo& first = key_info_[0];
  const bool own_first = !text_orders_.empty() && text_orders_[0];
  const bool byte_order = first.collation.kind() == types::CollationSeq::Kind::Binary ||
                          first.collation.kind() == types::CollationSeq::Kind::Unset;
  bool numbers = false, texts = false, integers = true, reals = true;
  for (std::size_t i = 0; i < n; ++i) {
    const ValueRef& k = slots_[i].keys[0];
    if (k.is_numeric()) {
      numbers = true;
      (k.is_integer() ? reals : integers) = false;
    } else if (k.is_text() && byte_order && !own_first) {
      texts = true;
    } else {
      return false;
    }
    if (numbers && texts) return false;
  }
  // An image that is the whole key order of the first key: ties go on at
  // the second key.
  const bool exact_first = numbers && (integers || reals);
  const bool desc = first.sort_order == types::SortOrder::Desc;
  imaged_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ValueRef& k = slots_[i].keys[0];
    std::uint64_t image =
        texts ? text_image(k.text_view())
              : (integers ? integer_image(k.as_numeric().as_integer()) : numeric_image(k));
    imaged_[i] = Imaged{desc ? ~image : image, static_cast<std::uint32_t>(i)};
  }
  const Slot* slots = slots_.data();
  const std::size_t from = exact_first ? 1 : 0;
  const bool more = from < key_info_.size();
  if (n < kRadixFrom) {
    stable_merge_sort(imaged_, imaged_tmp_, [&](const Imaged& x, const Imaged& y) {
      if (x.image != y.image) return x.image < y.image;
      return more && sorter_compare_keys(slots[x.at].keys, slots[y.at].keys, key_info_,
                                         text_orders_, from) < 0;
    });
    for (std::size_t i = 0; i < n; ++i) order_[i] = imaged_[i].at;
    return true;
  }
  radix_sort_images(imaged_, imaged_tmp_);
  // Records whose images tie are in insertion order now; where the image
  // is not the whole key order, each run of ties is ordered by the keys.
  if (more) {
    for (std::size_t lo = 0; lo < n;) {
      std::size_t hi = lo + 1;
      while (hi < n && imaged_[hi].image == imaged_[lo].image) ++hi;
      if (hi - lo > 1) {
        run_.assign(imaged_.begin() + static_cast<std::ptrdiff_t>(lo),
                    imaged_.begin() + static_cast<std::ptrdiff_t>(hi));
        stable_merge_sort(run_, run_tmp_, [&](const Imaged& x, const Imaged& y) {
          return sorter_compare_keys(slots[x.at].keys, slots[y.at].keys, key_info_, text_orders_,
                                     from) < 0;
        });
        std::copy(run_.begin(), run_.end(), imaged_.begin() + static_cast<std::ptrdiff_t>(lo));
      }
      lo = hi;
    }
  }
  for (std::size_t i = 0; i < n; ++i) order_[i] = imaged_[i].at;
  return true;
}

VResult<io::IOResult<void>> Sorter::flush() {
  if (slots_.empty()) return io::IOResult<void>::Done();
  sort_records();
  if (!temp_file_) temp_file_ = TRY(io::TempFile::with_temp_store(*io_, temp_store_));
  std::uint64_t size = 0;
  for (const Slot& slot : slots_) size += types::codec::varint_len(slot.len) + slot.len;
  auto chunk = std::make_unique<Chunk>();
  chunk->file = temp_file_->file();
  chunk->start_offset = next_chunk_offset_;
  chunk->chunk_size = size;
  chunk->s->buffer.assign(std::max(max_payload_size_in_buffer_ + 9, min_chunk_read_buffer_size_),
                          0);
  chunk->s->state = ChunkIO::WaitingForWrite;

  io::BufferRef buf = io::Buffer::new_temporary(static_cast<std::size_t>(size));
  std::uint8_t* out = buf->as_mut_ptr();
  for (const std::uint32_t at : order_) {
    const types::Payload p = buffered(at);
    out += types::codec::write_varint(out, p.size());
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  std::shared_ptr<Chunk::Shared> shared = chunk->s;
  const auto expected = static_cast<std::int64_t>(size);
  io::Completion c = io::Completion::new_write([shared, expected](io::CompletionResult r) {
    std::lock_guard g(shared->m);
    shared->state =
        (!r.ok() || r.value() < expected) ? ChunkIO::WriteError : ChunkIO::WriteComplete;
  });
  auto issued = chunk->file->pwrite(next_chunk_offset_, std::move(buf), std::move(c));
  if (!issued.ok()) return ombry::err(std::move(issued).error());
  chunks_.push_back(std::move(chunk));
  clear_buffer();
  next_chunk_offset_ += size;
  return io::IOResult<void>::IO(std::move(issued).value());
}

// The merge heap: heap_[0] is the entry that leaves first. Sifting moves
// by index only, so a comparison that contradicts itself misorders at worst.
void Sorter::heap_push(std::unique_ptr<Entry> e) {
  heap_.push_back(std::move(e));
  std::size_t i = heap_.size() - 1;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!merges_first(*heap_[i], *heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

std::unique_ptr<Sorter::Entry> Sorter::heap_pop() {
  std::unique_ptr<Entry> top = std::move(heap_.front());
  heap_.front() = std::move(heap_.back());
  heap_.pop_back();
  std::size_t i = 0;
  const std::size_t n = heap_.size();
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t best = i;
    if (l < n && merges_first(*heap_[l], *heap_[best])) best = l;
    if (r < n && merges_first(*heap_[r], *heap_[best])) best = r;
    if (best == i) break;
    std::swap(heap_[i], heap_[best]);
    i = best;
  }
  return top;
}

// The next record of run `run` into the heap; the completion to wait for
// when the run's buffer must be filled first.
VResult<io::IOResult<void>> Sorter::push_to_chunk_heap(std::size_t run) {
  Chunk& c = *chunks_[run];
  if (!c.inflight.is_null()) {
    if (!c.inflight.finished()) return io::IOResult<void>::IO(c.inflight);
    if (!c.inflight.succeeded()) {
      auto e = c.inflight.get_error();
      return ombry::err(VarloError::completion(e ? *e : CompletionError::aborted()));
    }
    c.inflight = io::Completion();
  }
  if (!c.ready_to_pop) {
    while (c.records.empty()) {
      if (c.exhausted()) return io::IOResult<void>::Done();
      TRY(c.parse());
      if (!c.records.empty()) break;
      // Not one whole record in the buffer yet: read on.
      auto r = TRY(c.read());
      if (!r) {
        if (c.exhausted()) return io::IOResult<void>::Done();
        return ombry::err(VarloError::corrupt("Incomplete record"));
      }
      if (!r->finished()) return io::IOResult<void>::IO(*r);
      if (!r->succeeded()) {
        auto e = r->get_error();
        return ombry::err(VarloError::completion(e ? *e : CompletionError::aborted()));
      }
      c.inflight = io::Completion();
    }
    c.ready_to_pop = true;
    if (c.records.size() == 1 && c.state() != ChunkIO::ReadEOF) {
      auto r = TRY(c.read());
      if (r && !r->finished()) return io::IOResult<void>::IO(*r);
      if (r && !r->succeeded()) {
        auto e = r->get_error();
        return ombry::err(VarloError::completion(e ? *e : CompletionError::aborted()));
      }
      c.inflight = io::Completion();
    }
  }
  c.ready_to_pop = false;
  if (c.records.empty()) return io::IOResult<void>::Done();
  std::unique_ptr<Entry> e;
  if (spare_.empty()) {
    e = std::make_unique<Entry>();
  } else {
    e = std::move(spare_.back());
    spare_.pop_back();
  }
  const auto [offset, len] = c.records.back();
  e->record.invalidate();
  TRY(e->record.start_serialization(types::Payload(c.parsed.data() + offset, len)));
  c.records.pop_back();
  e->run = run;
  // A record that cannot be read back has no place in the key order: the
  // merge fails with its error rather than guess one.
  e->keys.resize(key_info_.size());
  TRY(sorter_decode_keys(e->record.get_payload(), key_info_.size(), e->keys.data()));
  heap_push(std::move(e));
  return io::IOResult<void>::Done();
}

VResult<io::IOResult<void>> Sorter::init_chunk_heap() {
  for (const auto& c : chunks_) {
    const ChunkIO s = c->state();
    if (s == ChunkIO::WriteError) return ombry::err(write_failed());
    if (s == ChunkIO::WaitingForWrite)
      return ombry::err(VarloError::internal("chunks should been written"));
  }
  if (!heap_reads_issued_) {
    for (const auto& c : chunks_) {
      auto r = c->read();
      if (!r.ok()) return ombry::err(std::move(r).error());
    }
    heap_reads_issued_ = true;
  }
  // Every first read must have finished before the heap is filled.
  for (const auto& c : chunks_) {
    if (c->inflight.is_null()) continue;
    if (!c->inflight.finished()) return io::IOResult<void>::IO(c->inflight);
    if (!c->inflight.succeeded()) {
      auto e = c->inflight.get_error();
      return ombry::err(VarloError::completion(e ? *e : CompletionError::aborted()));
    }
  }
  heap_.reserve(chunks_.size());
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    auto r = TRY(push_to_chunk_heap(i));
    if (r.is_io()) pending_refills_.emplace_back(r.io().single, i);
  }
  heap_reads_issued_ = false;
  return io::IOResult<void>::Done();
}

VResult<io::IOResult<void>> Sorter::sort() {
  for (;;) {
    switch (sort_state_) {
      case SortState::Start:
        if (chunks_.empty()) {
          sort_records();
          next_record_ = 0;
          sort_state_ = SortState::Advance;
        } else {
          sort_state_ = SortState::Flush;
        }
        break;
      case SortState::Flush: {
        sort_state_ = SortState::InitHeap;
        auto r = TRY(flush());
        if (r.is_io() && !r.io().single.finished()) return r;
        break;
      }
      case SortState::InitHeap: {
        auto r = TRY(init_chunk_heap());
        if (r.is_io()) return r;
        sort_state_ = SortState::Advance;
        break;
      }
      case SortState::Advance: {
        auto r = TRY(next());
        if (r.is_io()) return r;
        sort_state_ = SortState::Start;
        return io::IOResult<void>::Done();
      }
    }
  }
}

VResult<io::IOResult<void>> Sorter::next() {
  if (chunks_.empty()) {
    if (next_record_ >= order_.size()) {
      current_.reset();
      clear_buffer();
      return io::IOResult<void>::Done();
    }
    // One record object is refilled row after row: no allocation once its
    // buffer has grown to the largest record.
    if (!current_) current_.emplace();
    const types::Payload p = buffered(order_[next_record_]);
    if (!current_->refill(p)) {
      current_->invalidate();
      TRY(current_->start_serialization(p));
    }
    ++next_record_;
    return io::IOResult<void>::Done();
  }
  // A run whose next record is not in the heap yet must be refilled before
  // the smallest record can be known.
  while (!pending_refills_.empty()) {
    auto [c, run] = pending_refills_.front();
    if (!c.is_null() && !c.finished()) return io::IOResult<void>::IO(c);
    if (!c.is_null() && !c.succeeded()) {
      auto e = c.get_error();
      return ombry::err(VarloError::completion(e ? *e : CompletionError::aborted()));
    }
    pending_refills_.erase(pending_refills_.begin());
    auto r = TRY(push_to_chunk_heap(run));
    if (r.is_io()) pending_refills_.emplace_back(r.io().single, run);
  }
  if (heap_.empty()) {
    current_.reset();
    return io::IOResult<void>::Done();
  }
  std::unique_ptr<Entry> e = heap_pop();
  // The entry's record becomes the current one and the old current buffer
  // goes back with the entry for the next record read: nothing is
  // allocated per merged record.
  if (!current_) current_.emplace();
  std::swap(*current_, e->record);
  const std::size_t run = e->run;
  spare_.push_back(std::move(e));
  auto r = TRY(push_to_chunk_heap(run));
  if (r.is_io()) pending_refills_.emplace_back(r.io().single, run);
  return io::IOResult<void>::Done();
}

}  // namespace qorda_core::vdbe
