#include "fulltext/doc_store.h"

#include <lz4.h>

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "fulltext/document.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

std::string_view compressor_name(Compressor c) { return c == Compressor::Lz4 ? "lz4" : "none"; }

Result<Compressor, std::string> compressor_from_name(std::string_view text) {
  if (text == "none") return Compressor::None;
  if (text == "lz4") return Compressor::Lz4;
  if (text.size() >= 4 && text.substr(0, 4) == "zstd") {
    return err(std::string(
        "unsupported variant `zstd`, please enable Tindrel's `zstd-compression` feature"));
  }
  return err("unknown variant `" + std::string(text) + "`, expected `none` or `lz4`");
}

// ---------------------------------------------------------------- writer

namespace {

class LayerBuilder {
 public:
  void push(const Checkpoint& cp) {
    if (!pending_.empty() && !cp.follows(pending_.back()))
      fatal("assertion failed: checkpoint.follows(last_checkpoint)");
    pending_.push_back(cp);
  }
  size_t num_pending() const { return pending_.size(); }
  std::optional<Checkpoint> flush_block() {
    if (pending_.empty()) return std::nullopt;
    uint64_t start = buf_.size();
    VInt::serialize_into_vec(pending_.size(), buf_);
    VInt::serialize_into_vec(pending_[0].doc_start, buf_);
    VInt::serialize_into_vec(pending_[0].byte_start, buf_);
    for (const auto& cp : pending_) {
      VInt::serialize_into_vec(cp.doc_end - cp.doc_start, buf_);
      VInt::serialize_into_vec(cp.byte_end - cp.byte_start, buf_);
    }
    Checkpoint out{pending_.front().doc_start, pending_.back().doc_end, start, buf_.size()};
    pending_.clear();
    return out;
  }
  const std::vector<uint8_t>& buffer() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  std::vector<Checkpoint> pending_;
};

constexpr size_t kCheckpointPeriod = 8;

class SkipIndexBuilder {
 public:
  void insert(Checkpoint cp) {
    std::optional<Checkpoint> carried = cp;
    for (size_t i = 0; carried; ++i) {
      if (i == layers_.size()) layers_.emplace_back();
      layers_[i].push(*carried);
      carried.reset();
      if (layers_[i].num_pending() == kCheckpointPeriod) carried = layers_[i].flush_block();
    }
  }
  std::vector<uint8_t> serialize() {
    std::optional<Checkpoint> carried;
    for (auto& layer : layers_) {
      if (carried) layer.push(*carried);
      carried = layer.flush_block();
    }
    std::vector<uint8_t> out;
    VInt::serialize_into_vec(layers_.size(), out);
    uint64_t total = 0;
    for (size_t i = layers_.size(); i-- > 0;) {
      total += layers_[i].buffer().size();
      VInt::serialize_into_vec(total, out);
    }
    for (size_t i = layers_.size(); i-- > 0;)
      out.insert(out.end(), layers_[i].buffer().begin(), layers_[i].buffer().end());
    return out;
  }

 private:
  std::vector<LayerBuilder> layers_;
};

}  // namespace

struct StoreWriter::BlockCompressor {
  Compressor compressor;
  uint32_t first_doc_in_block = 0;
  SkipIndexBuilder skip;
  std::vector<uint8_t> buf;
  std::unique_ptr<CountingWriter> out;

  void register_checkpoint(const Checkpoint& cp) {
    skip.insert(cp);
    first_doc_in_block = cp.doc_end;
  }

  Result<void, IoError> compress_block_and_write(std::span<const uint8_t> block,
                                                 uint32_t num_docs) {
    if (num_docs == 0) fatal("assertion failed: num_docs_in_block > 0");
    buf.clear();
    if (compressor == Compressor::Lz4) {
      if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        return err(IoError::invalid_data("doc store block too large for LZ4"));
      }
      int bound = LZ4_compressBound(static_cast<int>(block.size()));
      buf.resize(4 + static_cast<size_t>(bound));
      uint32_t len = static_cast<uint32_t>(block.size());
      std::memcpy(buf.data(), &len, 4);
      int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                   reinterpret_cast<char*>(buf.data() + 4),
                                   static_cast<int>(block.size()), bound);
      if (n <= 0 && !block.empty()) return err(IoError::invalid_data("LZ4 compression failed"));
      buf.resize(4 + static_cast<size_t>(n));
    } else {
      buf.assign(block.begin(), block.end());
    }
    uint64_t start = out->bytes_written();
    TRY(out->write_all(buf));
    register_checkpoint(
        {first_doc_in_block, first_doc_in_block + num_docs, start, out->bytes_written()});
    return {};
  }

  Result<void, IoError> stack(const StoreReader& other) {
    auto cps = TRY(other.block_checkpoints());
    if (cps.empty()) return {};
    OwnedBytes data = TRY(other.data().read_bytes());
    return stack_blocks(std::move(cps), std::move(data));
  }

  // The blocks of another store, unchanged, after those written so far.
  Result<void, IoError> stack_blocks(std::vector<Checkpoint> cps, OwnedBytes data) {
    const uint32_t doc_shift = first_doc_in_block;
    const uint64_t byte_shift = out->bytes_written();
    if (static_cast<uint64_t>(cps.back().doc_end) + doc_shift > UINT32_MAX) {
      return err(IoError::invalid_data("stacked store overflows 32-bit doc ids"));
    }
    TRY(out->write_all(data.as_span()));
    for (auto cp : cps) {
      cp.doc_start += doc_shift;
      cp.doc_end += doc_shift;
      cp.byte_start += byte_shift;
      cp.byte_end += byte_shift;
      register_checkpoint(cp);
    }
    return {};
  }

  Result<void, IoError> close() {
    const uint64_t skip_offset = out->bytes_written();
    std::vector<uint8_t> tail = skip.serialize();
    append_u32_le(tail, kDocStoreVersion);
    append_u64_le(tail, skip_offset);
    tail.push_back(static_cast<uint8_t>(compressor));
    tail.insert(tail.end(), 15, 0);
    TRY(out->write_all(tail));
    TRY(out->flush());
    return terminate(std::move(out));
  }
};

// The compressor on a thread of its own. Messages are handled in the order
// sent; the first failure ends the thread, and the next send or the close
// reports it. Dropping the writer unclosed still lets the thread finish the
// blocks it received.
struct StoreWriter::CompressorThread {
  struct Block {
    std::vector<uint8_t> bytes;
    uint32_t num_docs;
  };
  struct Stack {
    std::vector<Checkpoint> checkpoints;
    OwnedBytes data;
  };
  using Message = std::variant<Block, Stack>;
  static constexpr size_t kCapacity = 3;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  Result<void, IoError> result;
  bool panicked = false;
  std::thread thread;
  bool joined = false;

  static Result<std::unique_ptr<CompressorThread>, IoError> start(
      std::unique_ptr<BlockCompressor> bc) {
    auto t = std::make_unique<CompressorThread>();
    CompressorThread* self = t.get();
    try {
      t->thread = std::thread([self, bc = std::move(bc)]() mutable { self->run(std::move(bc)); });
    } catch (const std::system_error& e) {
      return err(IoError::other(e.what()));
    }
    pthread_setname_np(t->thread.native_handle(), "docstore-compre");
    return t;
  }

  ~CompressorThread() {
    if (thread.joinable()) {
      {
        std::lock_guard g(mu);
        senders_gone = true;
      }
      cv.notify_all();
      thread.join();
    }
  }

  void run(std::unique_ptr<BlockCompressor> bc) {
    Result<void, IoError> r;
    try {
      for (;;) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || senders_gone; });
        if (queue.empty()) break;
        Message m = std::move(queue.front());
        queue.pop_front();
        lk.unlock();
        cv.notify_all();
        if (auto* b = std::get_if<Block>(&m)) {
          r = bc->compress_block_and_write(b->bytes, b->num_docs);
        } else {
          auto& s = std::get<Stack>(m);
          r = bc->stack_blocks(std::move(s.checkpoints), std::move(s.data));
        }
        if (!r.ok()) break;
      }
      if (r.ok()) r = bc->close();
    } catch (...) {
      std::lock_guard g(mu);
      panicked = true;
    }
    std::lock_guard g(mu);
    result = std::move(r);
    receiver_gone = true;
    queue.clear();
    cv.notify_all();
  }

  Result<void, IoError> harvest() {
    if (joined) return err(IoError::other("Thread already joined."));
    joined = true;
    thread.join();
    if (panicked) return err(IoError::other("Compressing thread panicked."));
    return std::move(result);
  }

  Result<void, IoError> send(Message m) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return queue.size() < kCapacity || receiver_gone; });
      if (!receiver_gone) {
        queue.push_back(std::move(m));
        lk.unlock();
        cv.notify_all();
        return {};
      }
    }
    TRY(harvest());
    return err(IoError::other("Unidentified error."));
  }

  Result<void, IoError> close() {
    {
      std::lock_guard g(mu);
      senders_gone = true;
    }
    cv.notify_all();
    return harvest();
  }
};

StoreWriter::StoreWriter(Compressor c, size_t block_size, std::unique_ptr<BlockCompressor> bc)
    : compressor_(c), block_size_(block_size), compressor_impl_(std::move(bc)) {}

StoreWriter::~StoreWriter() = default;

Result<std::unique_ptr<StoreWriter>, IoError> StoreWriter::create(
    std::unique_ptr<TerminatingWrite> out, Compressor compressor, size_t block_size,
    bool dedicated_thread) {
  auto bc = std::make_unique<BlockCompressor>();
  bc->compressor = compressor;
  bc->out = std::make_unique<CountingWriter>(std::move(out));
  if (!dedicated_thread) {
    return std::unique_ptr<StoreWriter>(new StoreWriter(compressor, block_size, std::move(bc)));
  }
  auto thread = TRY(CompressorThread::start(std::move(bc)));
  auto w = std::unique_ptr<StoreWriter>(new StoreWriter(compressor, block_size, nullptr));
  w->thread_ = std::move(thread);
  return w;
}

Result<void, IoError> StoreWriter::store_document(const CompactDoc& doc, const Schema& schema) {
  const size_t start = current_block_.size();
  if (auto r = serialize_document(doc, schema, current_block_); !r.ok()) {
    current_block_.resize(start);
    return r;
  }
  if (current_block_.size() > UINT32_MAX - 8) {
    current_block_.resize(start);
    return err(IoError::invalid_data("doc store block would exceed 4 GiB"));
  }
  doc_pos_.push_back(static_cast<uint32_t>(start));
  ++num_docs_in_current_block_;
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) {
    TRY(send_current_block_to_compressor());
  }
  return {};
}

Result<void, IoError> StoreWriter::store_bytes(std::span<const uint8_t> doc) {
  if (current_block_.size() + doc.size() > UINT32_MAX - 8) {
    return err(IoError::invalid_data("doc store block would exceed 4 GiB"));
  }
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), doc.begin(), doc.end());
  ++num_docs_in_current_block_;
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) {
    TRY(send_current_block_to_compressor());
  }
  return {};
}

Result<void, IoError> StoreWriter::send_current_block_to_compressor() {
  // A block of empty documents still carries them: only a block without any
  // document is skipped.
  if (current_block_.empty() && doc_pos_.empty()) return {};
  for (uint32_t p : doc_pos_) append_u32_le(current_block_, p);
  append_u32_le(current_block_, static_cast<uint32_t>(doc_pos_.size()));
  if (thread_) {
    TRY(thread_->send(CompressorThread::Block{current_block_, num_docs_in_current_block_}));
  } else {
    if (!compressor_impl_) fatal("doc store writer used after close");
    TRY(compressor_impl_->compress_block_and_write(current_block_, num_docs_in_current_block_));
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

Result<void, IoError> StoreWriter::stack(const StoreReader& other) {
  if (other.compressor() != compressor_) {
    return err(IoError{IoErrorKind::InvalidInput, "stacked store uses another compressor"});
  }
  TRY(send_current_block_to_compressor());
  if (thread_) {
    auto cps = TRY(other.block_checkpoints());
    if (cps.empty()) return {};
    OwnedBytes data = TRY(other.data().read_bytes());
    return thread_->send(CompressorThread::Stack{std::move(cps), std::move(data)});
  }
  if (!compressor_impl_) fatal("doc store writer used after close");
  return compressor_impl_->stack(other);
}

Result<void, IoError> StoreWriter::close() {
  TRY(send_current_block_to_compressor());
  if (thread_) return thread_->close();
  if (!compressor_impl_) fatal("doc store writer closed twice");
  auto bc = std::move(compressor_impl_);
  return bc->close();
}

// ---------------------------------------------------------------- reader

std::optional<Checkpoint> LayerCursor::next() {
  if (pos_ < block_.size()) return block_[pos_++];
  if (rest_.is_empty() || error_) return std::nullopt;
  ByteReader r(rest_.as_span());
  auto fail = [&](std::string m) -> std::optional<Checkpoint> {
    error_ = IoError::invalid_data(std::move(m));
    rest_ = OwnedBytes::empty();
    return std::nullopt;
  };
  auto n = VInt::deserialize_u32(r);
  if (!n.ok()) return fail("Corrupted data. Invalid VInt 32");
  if (*n == 0) return fail("doc store checkpoint block of 0 checkpoints");
  auto doc = VInt::deserialize_u32(r);
  if (!doc.ok()) return fail("Corrupted data. Invalid VInt 32");
  auto off = VInt::deserialize(r);
  if (!off.ok()) return std::nullopt;  // a first offset past the bytes ends the iteration
  block_.clear();
  pos_ = 0;
  uint64_t d = *doc, o = *off;
  // Each pair takes at least 2 bytes, so the count is bounded by the bytes left.
  if (*n > r.remaining() / 2) return fail("doc store checkpoint block count beyond its bytes");
  for (uint32_t i = 0; i < *n; ++i) {
    auto nd = VInt::deserialize_u32(r);
    if (!nd.ok()) return fail("Corrupted data. Invalid VInt 32");
    auto nb = VInt::deserialize(r);
    if (!nb.ok()) return fail(nb.error().message);
    if (d + *nd > UINT32_MAX || o + *nb < o) return fail("doc store checkpoint overflows");
    block_.push_back({static_cast<uint32_t>(d), static_cast<uint32_t>(d + *nd), o, o + *nb});
    d += *nd;
    o += *nb;
  }
  rest_ = rest_.slice_from(rest_.len() - r.remaining());
  return block_[pos_++];
}

Result<std::shared_ptr<StoreReader>, IoError> StoreReader::open(const FileSlice& file,
                                                                size_t cache_num_blocks) {
  if (file.len() < kStoreFooterLen) {
    return err(IoError::unexpected_eof(
        "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
        std::to_string(file.len()) + ")."));
  }
  auto [footer_slice, body] = file.split_from_end(kStoreFooterLen);
  OwnedBytes footer = TRY(footer_slice.read_bytes());
  ByteReader fr(footer.as_span());
  const uint32_t version = TRY(fr.read_u32());
  const uint64_t skip_offset = TRY(fr.read_u64());
  const uint8_t id = TRY(fr.read_u8());
  if (version != 1 && version != 2) {
    return err(IoError::invalid_data("Invalid doc store version " + std::to_string(version)));
  }
  if (id > 1) return err(IoError::invalid_data("unknown compressor id " + std::to_string(id)));
  if (skip_offset > body.len()) {
    return err(IoError::invalid_data("doc store skip index offset " + std::to_string(skip_offset) +
                                     " beyond the file of " + std::to_string(body.len()) +
                                     " bytes"));
  }
  auto [data, skip_slice] = body.split(static_cast<size_t>(skip_offset));
  OwnedBytes skip = TRY(skip_slice.read_bytes());
  ByteReader r(skip.as_span());
  const uint64_t num_layers = TRY(VInt::deserialize(r));
  if (num_layers > r.remaining()) {
    return err(IoError::invalid_data("doc store skip index claims " + std::to_string(num_layers) +
                                     " layers"));
  }
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < num_layers; ++i) ends.push_back(TRY(VInt::deserialize(r)));
  OwnedBytes layer_bytes = skip.slice_from(skip.len() - r.remaining());
  auto reader = std::shared_ptr<StoreReader>(new StoreReader());
  uint64_t prev = 0;
  for (uint64_t end : ends) {
    if (end < prev || end > layer_bytes.len()) {
      return err(IoError::invalid_data("doc store layer offsets are damaged"));
    }
    reader->layers_.push_back(
        layer_bytes.slice(static_cast<size_t>(prev), static_cast<size_t>(end)));
    prev = end;
  }
  reader->compressor_ = static_cast<Compressor>(id);
  reader->version_ = version;
  reader->data_ = data;
  reader->cache_cap_ = cache_num_blocks;
  return reader;
}

LayerCursor StoreReader::checkpoint_cursor() const {
  return LayerCursor(layers_.empty() ? OwnedBytes::empty() : layers_.back());
}

Result<std::vector<Checkpoint>, IoError> StoreReader::block_checkpoints() const {
  std::vector<Checkpoint> out;
  auto cursor = checkpoint_cursor();
  while (auto cp = cursor.next()) {
    bool ok = out.empty() ? (cp->doc_start == 0 && cp->byte_start == 0) : cp->follows(out.back());
    if (!ok || cp->byte_end > data_.len()) {
      return err(IoError::invalid_data("doc store checkpoints are damaged"));
    }
    out.push_back(*cp);
  }
  if (cursor.error()) return err(*cursor.error());
  return out;
}

Result<OwnedBytes, IoError> StoreReader::read_block(const Checkpoint& cp) const {
  if (cache_cap_ > 0) {
    std::lock_guard g(mu_);
    auto it = map_.find(cp.byte_start);
    if (it != map_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  if (cp.byte_end < cp.byte_start || cp.byte_end > data_.len()) {
    return err(IoError::invalid_data("doc store block range lies outside the data area"));
  }
  ++block_reads_;
  OwnedBytes raw = TRY(data_.read_bytes_slice(
      {static_cast<size_t>(cp.byte_start), static_cast<size_t>(cp.byte_end)}));
  OwnedBytes block;
  if (compressor_ == Compressor::None) {
    block = OwnedBytes::copy_of(raw.as_span());
  } else {
    if (raw.len() < 4) return err(IoError{IoErrorKind::InvalidData, ""});
    const uint32_t declared = load_u32_le(raw.data());
    const size_t compressed = raw.len() - 4;
    // LZ4 expands at most 255-fold; a larger claim is damage, refused before allocating.
    if (declared > compressed * 255 + 16) {
      return err(IoError::invalid_data("doc store block claims " + std::to_string(declared) +
                                       " bytes from " + std::to_string(compressed) +
                                       " compressed bytes"));
    }
    if (compressed > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return err(IoError::invalid_data("doc store block too large for LZ4"));
    }
    std::vector<uint8_t> out(declared);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(raw.data() + 4),
                                reinterpret_cast<char*>(out.data()), static_cast<int>(compressed),
                                static_cast<int>(declared));
    if (n < 0) return err(IoError::invalid_data("LZ4 block is corrupted or does not fit"));
    if (static_cast<uint32_t>(n) < declared) {
      return err(
          IoError::invalid_data("doc store block not completely decompressed, data corruption"));
    }
    block = OwnedBytes::from_vec(std::move(out));
  }
  if (cache_cap_ > 0) {
    std::lock_guard g(mu_);
    auto it = map_.find(cp.byte_start);
    if (it != map_.end()) {
      it->second->second = block;
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      if (lru_.size() >= cache_cap_) {
        map_.erase(lru_.back().first);
        lru_.pop_back();
      }
      lru_.emplace_front(cp.byte_start, block);
      map_[cp.byte_start] = lru_.begin();
    }
  }
  return block;
}

Result<ByteRange, TindrelError> block_read_index(const OwnedBytes& block, uint32_t pos) {
  if (block.len() < 4) return err(TindrelError(fill_error()));
  const uint32_t n = load_u32_le(block.data() + block.len() - 4);
  if (pos > n) return err(TindrelError::internal_error("Attempted to read doc from wrong block"));
  const uint64_t index_bytes = 4 * static_cast<uint64_t>(n);
  if (index_bytes > block.len() - 4) {
    return err(TindrelError(IoError::invalid_data("doc store block index exceeds the block")));
  }
  const size_t index_start = block.len() - 4 - static_cast<size_t>(index_bytes);
  if (pos == n) return err(TindrelError(fill_error()));
  const uint32_t start = load_u32_le(block.data() + index_start + 4 * pos);
  const uint32_t end =
      pos + 1 < n ? load_u32_le(block.data() + index_start + 4 * (pos + 1)) : index_start;
  if (start > end || end > index_start) {
    return err(TindrelError(IoError::invalid_data("doc store block offsets are damaged")));
  }
  return ByteRange{start, end};
}

StoreReader::RawIter::RawIter(const StoreReader* r, const ReadOnlyBitSet* alive)
    : reader_(r), alive_(alive), cursor_(r->checkpoint_cursor()) {
  // The last doc is the end of the last layer-0 checkpoint.
  auto scan = r->checkpoint_cursor();
  while (auto cp = scan.next()) last_doc_ = cp->doc_end;
  current_ = cursor_.next();
  load_block();
}

void StoreReader::RawIter::load_block() {
  block_.reset();
  block_error_.reset();
  pos_ = 0;
  if (!current_) return;
  auto b = reader_->read_block(*current_);
  if (b.ok()) {
    block_ = *b;
  } else {
    block_error_ = b.error().kind;
  }
}

std::optional<Result<OwnedBytes, TindrelError>> StoreReader::RawIter::next() {
  while (doc_ < last_doc_) {
    const uint32_t doc = doc_++;
    if (current_ && doc >= current_->doc_end) {
      // A checkpoint that does not move forward is damage: treat it as missing.
      auto next = cursor_.next();
      current_ = next && next->doc_end > doc ? next : std::nullopt;
      load_block();
    }
    if (alive_ && !alive_->contains(doc)) {
      ++pos_;
      continue;
    }
    const uint32_t pos = pos_++;
    if (!current_) {
      doc_ = last_doc_;  // nothing further can be read; the caller stops here
      return Result<OwnedBytes, TindrelError>(err(TindrelError(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    if (!block_) {
      return Result<OwnedBytes, TindrelError>(err(TindrelError(IoError{
          block_error_.value_or(IoErrorKind::Other), "error when reading block in doc store"})));
    }
    auto range = block_read_index(*block_, pos);
    if (!range.ok()) return Result<OwnedBytes, TindrelError>(err(range.error()));
    return Result<OwnedBytes, TindrelError>(block_->slice(range->start, range->end));
  }
  return std::nullopt;
}

}  // namespace ombry::fulltext
