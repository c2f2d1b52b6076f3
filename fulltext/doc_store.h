// The document store of a segment: documents as opaque byte strings in
// blocks of about `block_size` bytes, each block compressed alone (none or
// LZ4), then a layered skip index of checkpoints, then a 28-byte footer
// (u32 version 2, u64 skip-index offset, compressor id, 15 zero bytes).
//
// `StoreWriter` belongs to one thread. `StoreReader` is shared: its block
// cache takes one mutex for the lookup and, separately, for the insertion.
// Every length, offset and count read from the file is checked before use;
// a declared LZ4 length beyond what the compressed bytes can expand to is
// corruption, refused before allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };
std::string_view compressor_name(Compressor c);  // "none", "lz4"
// Reads the JSON text of the setting, with the reader's error texts.
Result<Compressor, std::string> compressor_from_name(std::string_view text);

struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  bool operator==(const Checkpoint&) const = default;
};

inline constexpr size_t kStoreFooterLen = 28;
inline constexpr uint32_t kDocStoreVersion = 2;

class StoreReader;
class CompactDoc;
class Schema;

class StoreWriter {
 public:
  // With `dedicated_thread`, blocks are compressed and written on a thread
  // named "docstore-compressor-thread" fed through a channel of 3 messages.
  static Result<std::unique_ptr<StoreWriter>, IoError> create(std::unique_ptr<TerminatingWrite> out,
                                                              Compressor compressor,
                                                              size_t block_size,
                                                              bool dedicated_thread);
  ~StoreWriter();

  // Serializes the document's stored fields straight into the block; on a
  // serializer error the block is left as it was.
  Result<void, IoError> store_document(const CompactDoc& doc, const Schema& schema);
  // Appends one serialized document.
  Result<void, IoError> store_bytes(std::span<const uint8_t> doc);
  // Appends a whole other store of the same compressor without recompressing.
  Result<void, IoError> stack(const StoreReader& other);
  Result<void, IoError> send_current_block_to_compressor();
  Result<void, IoError> close();

  Compressor compressor() const { return compressor_; }
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

  struct BlockCompressor;
  struct CompressorThread;

 private:
  StoreWriter(Compressor c, size_t block_size, std::unique_ptr<BlockCompressor> bc);
  Compressor compressor_;
  size_t block_size_;
  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  uint32_t num_docs_in_current_block_ = 0;
  std::unique_ptr<BlockCompressor> compressor_impl_;  // absent while a thread owns it
  std::unique_ptr<CompressorThread> thread_;
};

// Iterates the checkpoints of one layer, decoding one checkpoint block at a time.
class LayerCursor {
 public:
  explicit LayerCursor(OwnedBytes bytes) : rest_(std::move(bytes)) {}
  std::optional<Checkpoint> next();
  // Set when the layer's bytes were damaged; the iteration then ended.
  const std::optional<IoError>& error() const { return error_; }

 private:
  OwnedBytes rest_;
  std::vector<Checkpoint> block_;
  size_t pos_ = 0;
  std::optional<IoError> error_;
};

class StoreReader {
 public:
  static Result<std::shared_ptr<StoreReader>, IoError> open(const FileSlice& file,
                                                            size_t cache_num_blocks);

  Compressor compressor() const { return compressor_; }
  uint32_t version() const { return version_; }
  const FileSlice& data() const { return data_; }
  LayerCursor checkpoint_cursor() const;
  // Every layer-0 checkpoint, checked to start at doc 0, offset 0, to follow
  // one another and to lie inside the data area.
  Result<std::vector<Checkpoint>, IoError> block_checkpoints() const;
  size_t num_layers() const { return layers_.size(); }

  Result<OwnedBytes, IoError> read_block(const Checkpoint& cp) const;
  uint64_t block_reads() const { return block_reads_; }

  // The alive documents' bytes in doc-id order; each item a view or an error.
  class RawIter {
   public:
    std::optional<Result<OwnedBytes, TindrelError>> next();

   private:
    friend class StoreReader;
    RawIter(const StoreReader* r, const ReadOnlyBitSet* alive);
    void load_block();
    const StoreReader* reader_;
    const ReadOnlyBitSet* alive_;
    LayerCursor cursor_;
    std::optional<Checkpoint> current_;
    std::optional<OwnedBytes> block_;
    std::optional<IoErrorKind> block_error_;
    uint32_t doc_ = 0;
    uint32_t last_doc_ = 0;
    uint32_t pos_ = 0;
  };
  RawIter iter_raw(const ReadOnlyBitSet* alive = nullptr) const { return RawIter(this, alive); }

 private:
  StoreReader() = default;
  Compressor compressor_ = Compressor::None;
  uint32_t version_ = 0;
  FileSlice data_ = FileSlice::empty();
  std::vector<OwnedBytes> layers_;  // file order, layer 0 last
  size_t cache_cap_ = 0;
  mutable std::mutex mu_;
  mutable std::list<std::pair<uint64_t, OwnedBytes>> lru_;
  mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, OwnedBytes>>::iterator> map_;
  mutable std::atomic<uint64_t> block_reads_{0};
};

// The byte range of document `pos` inside a decompressed block.
Result<ByteRange, TindrelError> block_read_index(const OwnedBytes& block, uint32_t pos);

}  // namespace ombry::fulltext
