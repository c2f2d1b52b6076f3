// Sorted-string tables: (key, value) pairs with strictly increasing byte-string
// keys, stored in independently decodable blocks with a block index.
//
// Table: data blocks from offset 0, a u32 0 terminator, the index (an FST of
// block upper keys to block numbers, then the block-address store; absent
// under 2 blocks) and a 28-byte footer: u64 FST length, u64 index offset,
// u64 number of keys, u32 version (3 written; 2 read). A block is u32 length
// (payload + 1), a flag byte (0 plain, 1 zstd frame) and the payload: the
// value section, then the key section of delta-encoded keys. Integers inside
// blocks are unsigned LEB128 (the high bit set on every byte but the last),
// not the engine's VInt. Everything read from a table is checked: a damaged
// table gives an I/O error, never a read outside its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/fst.h"
#include "fulltext/write.h"

namespace ombry::fulltext::sstable {

inline constexpr uint32_t kVersion = 3;
inline constexpr size_t kBlockLenThreshold = 4000;
inline constexpr size_t kCompressAbove = 2048;
inline constexpr int kZstdLevel = 3;
// The largest decompressed block a reader accepts; the writer stores bigger
// blocks plain, so every table it writes stays readable.
inline constexpr size_t kMaxDecompressedBlock = size_t{64} << 20;
// The buffer for a frame that does not declare its size.
inline constexpr size_t kUnknownFrameBuffer = size_t{1} << 20;
inline constexpr size_t kFooterLen = 28;
inline constexpr size_t kBlockGroupLen = 128;
inline constexpr size_t kGroupRecordLen = 36;

// The corruption error of every damaged table.
IoError corruption();

void leb128_append(std::vector<uint8_t>& out, uint64_t value);
// Reads one value at pos and advances past it. A value stops at the first
// byte without bit 7 or at the end of the bytes; more than 10 bytes or bits
// beyond 64 give nothing.
std::optional<uint64_t> leb128_read(std::span<const uint8_t> bytes, size_t& pos);

// Raises the first non-0xFF byte after the first difference from next and
// cuts there: the result is still >= every key up to upper and < next.
void shorten_upper_key(std::vector<uint8_t>& upper, std::span<const uint8_t> next);

struct BlockAddr {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

struct BlockMeta {
  std::vector<uint8_t> upper_key;
  BlockAddr addr;
};

// Value kinds.
struct VoidValue {
  bool operator==(const VoidValue&) const = default;
};
struct ValueRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ValueRange&) const = default;
};

class VoidValueWriter {
 public:
  Result<void, IoError> write(const VoidValue&) { return {}; }
  void serialize_block(std::vector<uint8_t>&) const {}
  void clear() {}
};

class VoidValueReader {
 public:
  using Value = VoidValue;
  Result<size_t, IoError> load(std::span<const uint8_t>) { return size_t{0}; }
  std::optional<VoidValue> value(size_t) const { return VoidValue{}; }
};

class RangeValueWriter {
 public:
  // Within a block the ranges are contiguous: a start that differs from the
  // previous end is refused with an invalid-input error.
  Result<void, IoError> write(const ValueRange& range);
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { ends_.clear(); }

 private:
  uint64_t first_start_ = 0;
  std::vector<uint64_t> ends_;
};

class RangeValueReader {
 public:
  using Value = ValueRange;
  Result<size_t, IoError> load(std::span<const uint8_t> section);
  std::optional<ValueRange> value(size_t i) const;
  size_t len() const { return ranges_.size(); }

 private:
  std::vector<ValueRange> ranges_;
};

// Block addresses, the values of version 2 index tables.
class IndexValueReader {
 public:
  using Value = BlockAddr;
  Result<size_t, IoError> load(std::span<const uint8_t> section);
  std::optional<BlockAddr> value(size_t i) const;
  size_t len() const { return addrs_.size(); }

 private:
  std::vector<BlockAddr> addrs_;
};

struct VoidSSTable {
  using Value = VoidValue;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
};
struct RangeSSTable {
  using Value = ValueRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
};

// Writes the block-address store of a version 3 index.
class BlockAddrStoreWriter {
 public:
  // Deviations from a group's line must fit the 56-bit residuals readers take.
  Result<void, IoError> write_block_meta(const BlockAddr& addr);
  Result<void, IoError> flush_block();
  Result<void, IoError> serialize(Write& out) const;

 private:
  std::vector<BlockAddr> pending_;
  std::vector<uint8_t> meta_;
  std::vector<uint8_t> data_;
};

class SSTableIndexBuilder {
 public:
  void add_block(BlockMeta meta) { blocks_.push_back(std::move(meta)); }
  const std::vector<BlockMeta>& blocks() const { return blocks_; }
  std::vector<BlockMeta>& blocks() { return blocks_; }
  // Writes FST and block-address store; returns the FST's byte length.
  Result<uint64_t, IoError> serialize(Write& out) const;

 private:
  std::vector<BlockMeta> blocks_;
};

// Reads the block-address store in place.
class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  static Result<BlockAddrStore, IoError> open(OwnedBytes store);
  std::optional<BlockAddr> get(uint64_t block) const;
  // The block holding ordinal o, with its address.
  std::optional<std::pair<uint64_t, BlockAddr>> binary_search_ord(uint64_t ordinal) const;
  size_t num_groups() const { return meta_.len() / kGroupRecordLen; }

 private:
  struct Group;
  std::optional<Group> group(uint64_t g) const;
  OwnedBytes meta_;
  OwnedBytes data_;
};

class SSTableIndexV3 {
 public:
  static Result<SSTableIndexV3, IoError> load(OwnedBytes index, uint64_t fst_len);
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> block_addr(uint64_t block) const { return store_.get(block); }
  uint64_t block_of_ord(uint64_t ordinal) const;

 private:
  std::shared_ptr<const Fst> fst_;
  BlockAddrStore store_;
};

class SSTableIndex {
 public:
  struct Empty {
    BlockAddr addr;
  };
  // Version 2: the index is itself a table of block addresses.
  static Result<SSTableIndex, IoError> load_v2(OwnedBytes index);
  static SSTableIndex v3(SSTableIndexV3 index) { return SSTableIndex(std::move(index)); }
  static SSTableIndex empty_v3(uint64_t index_offset) {
    return SSTableIndex(Empty{{0, index_offset, 0}});
  }

  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> block_addr(uint64_t block) const;
  std::optional<BlockAddr> block_addr_with_key(std::span<const uint8_t> key) const;
  uint64_t block_of_ord(uint64_t ordinal) const;

 private:
  using Repr = std::variant<std::vector<BlockMeta>, SSTableIndexV3, Empty>;
  explicit SSTableIndex(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

template <class T>
class Writer {
 public:
  explicit Writer(Write& out);
  Writer(Writer&&) noexcept = default;

  // Keys must increase strictly; an out-of-order key or a broken value is
  // refused with an invalid-input error and nothing of it is kept.
  Result<void, IoError> insert(std::span<const uint8_t> key, const typename T::Value& value);
  Result<void, IoError> insert(std::string_view key, const typename T::Value& value) {
    return insert(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value);
  }
  // Writes the last block, terminator, index and footer and flushes.
  Result<void, IoError> finish();
  uint64_t num_terms() const { return num_terms_; }

 private:
  class Sink;
  Result<std::optional<ByteRange>, IoError> flush_block();
  Result<void, IoError> emit(std::span<const uint8_t> bytes);
  Result<void, IoError> drain();

  Write* out_;
  std::vector<uint8_t> out_buf_;
  uint64_t written_ = 0;
  std::vector<uint8_t> previous_key_;
  bool block_has_key_ = false;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> values_;
  typename T::ValueWriter value_writer_;
  SSTableIndexBuilder index_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

// Reads the blocks of a byte range one at a time into a reused buffer.
class BlockReader {
 public:
  explicit BlockReader(OwnedBytes bytes) : rest_(std::move(bytes)) {}
  // False at the end (no bytes left, or a length field of 0 or 1).
  Result<bool, IoError> read_block();
  std::span<const uint8_t> buffer() const { return buffer_; }

 private:
  OwnedBytes rest_;
  std::vector<uint8_t> buffer_;
};

template <class R>
class DeltaReader {
 public:
  explicit DeltaReader(OwnedBytes bytes) : blocks_(std::move(bytes)) {}
  // The next key entry; false at the end.
  Result<bool, IoError> advance();
  size_t keep() const { return keep_; }
  std::span<const uint8_t> suffix() const {
    return blocks_.buffer().subspan(suffix_start_, suffix_len_);
  }
  size_t index_in_block() const { return index_; }
  std::optional<typename R::Value> value() const { return values_.value(index_); }

 private:
  BlockReader blocks_;
  size_t pos_ = 0;
  bool loaded_ = false;
  size_t keep_ = 0, suffix_start_ = 0, suffix_len_ = 0, index_ = 0;
  R values_;
};

struct TermOrdLookup {
  enum class Kind : uint8_t { Exact, Greater };
  Kind kind;
  uint64_t ordinal;
  bool operator==(const TermOrdLookup&) const = default;
};

struct OrdBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  uint64_t ordinal = 0;
  bool operator==(const OrdBound&) const = default;
};

template <class T>
class Dictionary;
template <class T>
class StreamerBuilder;

template <class T>
class Streamer {
 public:
  // The next key in range; false at the end or when a block failed to read
  // or decode, which error() then reports.
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return term_ord_.value_or(0); }
  std::optional<typename T::Value> value() const { return reader_.value(); }
  const std::optional<IoError>& error() const { return error_; }

 private:
  friend class StreamerBuilder<T>;
  Streamer(OwnedBytes bytes, const Automaton* aut, Bound lower, Bound upper,
           std::optional<uint64_t> ord_before);
  DeltaReader<typename T::ValueReader> reader_;
  AlwaysMatch always_;
  const Automaton* aut_;
  std::vector<Automaton::State> states_;
  std::vector<uint8_t> key_;
  std::optional<uint64_t> term_ord_;
  Bound lower_, upper_;
  std::optional<IoError> error_;
};

template <class T>
class StreamerBuilder {
 public:
  StreamerBuilder& ge(std::span<const uint8_t> k) { return set(lower_, Bound::included(k)); }
  StreamerBuilder& gt(std::span<const uint8_t> k) { return set(lower_, Bound::excluded(k)); }
  StreamerBuilder& le(std::span<const uint8_t> k) { return set(upper_, Bound::included(k)); }
  StreamerBuilder& lt(std::span<const uint8_t> k) { return set(upper_, Bound::excluded(k)); }
  StreamerBuilder& limit(uint64_t n) {
    limit_ = n;
    return *this;
  }
  // The automaton must outlive the stream; null accepts every key.
  StreamerBuilder& automaton(const Automaton* a) {
    aut_ = a;
    return *this;
  }
  Result<Streamer<T>, IoError> into_stream() const;

 private:
  friend class Dictionary<T>;
  explicit StreamerBuilder(const Dictionary<T>& d) : dict_(&d) {}
  StreamerBuilder& set(Bound& b, Bound v) {
    b = std::move(v);
    return *this;
  }
  const Dictionary<T>* dict_;
  const Automaton* aut_ = nullptr;
  Bound lower_, upper_;
  std::optional<uint64_t> limit_;
};

template <class T>
class Dictionary {
 public:
  static Result<Dictionary, IoError> open(const FileSlice& slice);
  uint64_t num_terms() const { return num_terms_; }
  Result<TermOrdLookup, IoError> term_ord_or_next(std::span<const uint8_t> key) const;
  Result<std::pair<OrdBound, OrdBound>, IoError> term_bounds_to_ord(const Bound& lower,
                                                                    const Bound& upper) const;
  StreamerBuilder<T> stream_builder() const { return StreamerBuilder<T>(*this); }
  Result<Streamer<T>, IoError> stream() const { return stream_builder().into_stream(); }
  const SSTableIndex& index() const { return *index_; }

 private:
  friend class StreamerBuilder<T>;
  Dictionary(FileSlice data, std::shared_ptr<const SSTableIndex> index, uint64_t n)
      : data_(std::move(data)), index_(std::move(index)), num_terms_(n) {}
  Result<OwnedBytes, IoError> read_range(uint64_t start, uint64_t end) const;
  FileSlice data_;
  std::shared_ptr<const SSTableIndex> index_;
  uint64_t num_terms_ = 0;
};

extern template class Writer<VoidSSTable>;
extern template class Writer<RangeSSTable>;
extern template class Dictionary<VoidSSTable>;
extern template class Dictionary<RangeSSTable>;
extern template class StreamerBuilder<VoidSSTable>;
extern template class StreamerBuilder<RangeSSTable>;
extern template class Streamer<VoidSSTable>;
extern template class Streamer<RangeSSTable>;

}  // namespace ombry::fulltext::sstable
