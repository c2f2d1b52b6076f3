#include "fulltext/bytes.h"

namespace ombry::fulltext {

OwnedBytes OwnedBytes::from_vec(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  OwnedBytes b;
  b.data_ = owner->data();
  b.len_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  if (from > to || to > len_) {
    fatal("range end index " + std::to_string(to) + " out of range for slice of length " +
          std::to_string(len_));
  }
  OwnedBytes b = *this;
  b.data_ = data_ + from;
  b.len_ = to - from;
  return b;
}

std::future<Result<OwnedBytes, IoError>> FileHandle::read_bytes_async(ByteRange range) const {
  std::promise<Result<OwnedBytes, IoError>> p;
  p.set_value(read_bytes(range));
  return p.get_future();
}

Result<OwnedBytes, IoError> BytesFileHandle::read_bytes(ByteRange range) const {
  return bytes_.slice(range.start, range.end);
}

std::string BytesFileHandle::debug() const {
  return "OwnedBytes(len=" + std::to_string(bytes_.len()) + ")";
}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), start_(0), end_(data_->len()) {}

FileSlice FileSlice::from_bytes(OwnedBytes bytes) {
  return FileSlice(std::make_shared<const BytesFileHandle>(std::move(bytes)));
}

FileSlice FileSlice::sub_slice(size_t from, size_t to) const {
  // Absolute bounds, checked in the documented order.
  size_t new_start = start_ + from;
  if (new_start > end_) fatal("assertion failed: start <= orig_range.end");
  size_t new_end = start_ + to;
  if (new_end < new_start) fatal("assertion failed: end >= start");
  if (new_end > end_) fatal("assertion failed: end <= orig_range.end");
  return FileSlice(data_, new_start, new_end);
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(size_t n) const {
  if (n > len()) fatal("assertion failed: end >= start");
  size_t at = len() - n;
  return {sub_slice(at, len()), sub_slice(0, at)};
}

Result<OwnedBytes, IoError> FileSlice::read_bytes() const {
  return data_->read_bytes({start_, start_ + len()});
}

Result<OwnedBytes, IoError> FileSlice::read_bytes_slice(ByteRange range) const {
  if (range.end > len()) {
    fatal("end of requested range exceeds the fileslice length (" + std::to_string(range.end) +
          " > " + std::to_string(len()) + ")");
  }
  if (range.start > range.end) fatal("assertion failed: end >= start");
  return data_->read_bytes({start_ + range.start, start_ + range.end});
}

std::future<Result<OwnedBytes, IoError>> FileSlice::read_bytes_async(ByteRange range) const {
  if (range.end > len()) fatal("`to` exceeds the fileslice length");
  if (range.start > range.end) fatal("assertion failed: end >= start");
  return data_->read_bytes_async({start_ + range.start, start_ + range.end});
}

std::string FileSlice::debug() const {
  return "FileSlice(" + data_->debug() + ", " + std::to_string(start_) + ".." +
         std::to_string(end_) + ")";
}

}  // namespace ombry::fulltext
