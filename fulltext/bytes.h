// Immutable shared bytes and the read side of stored files. `OwnedBytes` is
// a view on a reference-counted owner: copies and narrowings share the owner
// and never copy bytes. `FileSlice` is a window on a `FileHandle`. Both are
// immutable and may be read from many threads at once. Ranges passed to the
// narrowing calls are caller contracts: code deriving a range from file
// bytes checks it against the length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  size_t len() const { return end > start ? end - start : 0; }
  bool operator==(const ByteRange&) const = default;
};

class OwnedBytes {
 public:
  OwnedBytes() = default;
  static OwnedBytes from_vec(std::vector<uint8_t> bytes);
  static OwnedBytes copy_of(std::span<const uint8_t> bytes) {
    return from_vec(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  static OwnedBytes empty() { return {}; }

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_span() const { return {data_, len_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The sub-view [from, to); a range outside the view is a caller error.
  OwnedBytes slice(size_t from, size_t to) const;
  OwnedBytes slice_from(size_t from) const { return slice(from, len_); }
  // The same as slice, as a file read.
  Result<OwnedBytes, IoError> read_bytes(ByteRange r) const { return slice(r.start, r.end); }
  std::vector<uint8_t> to_vec() const { return {data_, data_ + len_}; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// The read side of a stored file; implementations allow concurrent reads.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual Result<OwnedBytes, IoError> read_bytes(ByteRange range) const = 0;
  // Completes with the same result as read_bytes; a handle may refuse it.
  virtual std::future<Result<OwnedBytes, IoError>> read_bytes_async(ByteRange range) const;
  virtual std::string debug() const = 0;
};

// A file handle over bytes held in memory.
class BytesFileHandle final : public FileHandle {
 public:
  explicit BytesFileHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  size_t len() const override { return bytes_.len(); }
  Result<OwnedBytes, IoError> read_bytes(ByteRange range) const override;
  std::string debug() const override;

 private:
  OwnedBytes bytes_;
};

class FileSlice {
 public:
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  FileSlice(std::shared_ptr<const FileHandle> handle, size_t start, size_t end)
      : data_(std::move(handle)), start_(start), end_(end) {}
  static FileSlice from_bytes(OwnedBytes bytes);
  static FileSlice from_vec(std::vector<uint8_t> bytes) {
    return from_bytes(OwnedBytes::from_vec(std::move(bytes)));
  }
  static FileSlice empty() { return from_bytes(OwnedBytes::empty()); }

  size_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  bool is_empty() const { return start_ >= end_; }

  FileSlice sub_slice(size_t from, size_t to) const;
  FileSlice slice_from(size_t from) const { return sub_slice(from, len()); }
  FileSlice slice_to(size_t n) const { return sub_slice(0, n); }
  std::pair<FileSlice, FileSlice> split(size_t n) const {
    return {sub_slice(0, n), sub_slice(n, len())};
  }
  // The last n bytes and the rest in front of them; n beyond len is a caller error.
  std::pair<FileSlice, FileSlice> split_from_end(size_t n) const;

  Result<OwnedBytes, IoError> read_bytes() const;
  Result<OwnedBytes, IoError> read_bytes_slice(ByteRange range) const;
  std::future<Result<OwnedBytes, IoError>> read_bytes_async(ByteRange range) const;
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }
  std::string debug() const;

 private:
  std::shared_ptr<const FileHandle> data_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace ombry::fulltext
