#include "fulltext/write.h"

namespace ombry::fulltext {

Result<void, IoError> Write::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    size_t n = TRY(write(buf));
    if (n == 0) return err(IoError{IoErrorKind::Other, "failed to write whole buffer"});
    buf = buf.subspan(n);
  }
  return {};
}

Result<void, IoError> terminate(std::unique_ptr<TerminatingWrite> writer) {
  if (!writer) fatal("terminate of a writer that is gone");
  return writer->terminate_ref(TerminateToken());
}

Result<size_t, IoError> CountingWriter::write(std::span<const uint8_t> buf) {
  size_t n = TRY(inner_->write(buf));
  count_ += n;
  return n;
}

Result<void, IoError> CountingWriter::write_all(std::span<const uint8_t> buf) {
  TRY(inner_->write_all(buf));
  count_ += buf.size();
  return {};
}

Result<void, IoError> CountingWriter::terminate_ref(TerminateToken) {
  return terminate_inner(std::move(inner_));
}

Result<size_t, IoError> WriteHandle::write(std::span<const uint8_t> buf) {
  if (!inner_) fatal("write after terminate");
  if (buf_.size() + buf.size() > capacity_) {
    TRY(drain());
    // Large writes bypass the buffer, as a plain buffered stream does.
    if (buf.size() >= capacity_) return inner_->write(buf);
  }
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return buf.size();
}

Result<void, IoError> WriteHandle::drain() {
  if (buf_.empty()) return {};
  auto r = inner_->write_all(buf_);
  buf_.clear();
  return r;
}

Result<void, IoError> WriteHandle::flush() {
  if (!inner_) fatal("flush after terminate");
  TRY(drain());
  return inner_->flush();
}

Result<void, IoError> WriteHandle::terminate_ref(TerminateToken) {
  auto inner = std::move(inner_);
  if (!inner) fatal("terminate after terminate");
  if (!buf_.empty()) {
    auto r = inner->write_all(buf_);
    buf_.clear();
    TRY(std::move(r));
  }
  TRY(inner->flush());
  return terminate_inner(std::move(inner));
}

}  // namespace ombry::fulltext
