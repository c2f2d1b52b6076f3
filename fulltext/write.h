// The write side of stored files. A `TerminatingWrite` is complete only once
// `terminate` ran, which happens at most once and consumes the writer: the
// footer or section table of a file is written only then. Writers belong to
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

class Write {
 public:
  virtual ~Write() = default;
  // Returns the number of bytes taken, which may be fewer than offered.
  virtual Result<size_t, IoError> write(std::span<const uint8_t> buf) = 0;
  virtual Result<void, IoError> flush() = 0;
  virtual Result<void, IoError> write_all(std::span<const uint8_t> buf);
};

class TerminatingWrite;
Result<void, IoError> terminate(std::unique_ptr<TerminatingWrite> writer);

// Proof that terminate_ref is called from `terminate` only.
class TerminateToken {
  TerminateToken() = default;
  friend Result<void, IoError> terminate(std::unique_ptr<TerminatingWrite> writer);
};

class TerminatingWrite : public Write {
 public:
  virtual Result<void, IoError> terminate_ref(TerminateToken token) = 0;

 protected:
  // Lets a wrapper terminate the writer it owns.
  static Result<void, IoError> terminate_inner(std::unique_ptr<TerminatingWrite> inner) {
    return terminate(std::move(inner));
  }
};

// A writer into a growable byte vector owned elsewhere; terminating does nothing.
class VecWriter final : public TerminatingWrite {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(&out) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override {
    out_->insert(out_->end(), buf.begin(), buf.end());
    return buf.size();
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref(TerminateToken) override { return {}; }

 private:
  std::vector<uint8_t>* out_;
};

// Counts the bytes its inner writer accepted.
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override;
  Result<void, IoError> write_all(std::span<const uint8_t> buf) override;
  Result<void, IoError> flush() override { return inner_->flush(); }
  Result<void, IoError> terminate_ref(TerminateToken) override;
  uint64_t bytes_written() const { return count_; }

 private:
  std::unique_ptr<TerminatingWrite> inner_;
  uint64_t count_ = 0;
};

// A write buffer over a boxed writer: what directories hand out for writing.
// Terminating writes the buffered bytes, flushes and terminates the inner writer.
class WriteHandle final : public TerminatingWrite {
 public:
  WriteHandle(std::unique_ptr<TerminatingWrite> inner, size_t capacity)
      : inner_(std::move(inner)), capacity_(capacity) {
    buf_.reserve(capacity);
  }
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override;
  Result<void, IoError> flush() override;
  Result<void, IoError> terminate_ref(TerminateToken) override;

 private:
  Result<void, IoError> drain();
  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buf_;
  size_t capacity_;
};

}  // namespace ombry::fulltext
