// Reads a logical log from its start one transaction frame at a time,
// without blocking and without loading the whole file: a sliding buffer is
// filled only when a parse step needs more bytes, the checksum chain is
// verified frame by frame, and the first torn or invalid frame ends the
// log. Any call may answer I/O pending; called again after the completion
// has finished, it resumes where it stopped.
//
// After the end of the log, `last_valid_offset` and `running_checksum` tell
// where appends continue the chain found on disk. One caller at a time;
// read completions may run on the I/O back-end's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/mvcc/log/log_format.h"

namespace qorda_core::mvcc {

// A frame accepted by the reader.
struct ParsedFrame {
  std::vector<ParsedOp> ops;
  std::vector<std::uint8_t> portable_payload;
  std::uint64_t commit_ts = 0;
  std::uint64_t end_offset = 0;
  std::uint32_t extension_count = 0;
  std::uint32_t extension_flags = 0;
};

namespace log_reader_detail {
// The frame being parsed.
struct Frame {
  std::vector<ParsedOp> ops;
  std::vector<std::uint8_t> portable_payload;
  std::uint64_t start_offset = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t commit_ts = 0;
  std::uint64_t extension_size = 0;
  std::uint32_t op_count = 0;
  std::uint32_t extension_count = 0;
  std::uint32_t extension_flags = 0;
  std::uint64_t payload_read = 0;
  std::uint32_t checksum = 0;
  std::uint8_t phase = 0;
};
}  // namespace log_reader_detail

class StreamingLogicalLogReader {
 public:
  // Fails when the file's size cannot be had.
  // With `enc`, frame bodies are read as sealed chunks.
  static VResult<std::unique_ptr<StreamingLogicalLogReader>> create(
      io::FileRef file, std::optional<io::EncryptionContext> enc = std::nullopt);

  enum class HeaderResult : std::uint8_t { Valid, NoLog, Invalid };
  VResult<io::IOResult<HeaderResult>> try_read_header_nonblock();

  // A parsed frame, or nullopt at the end of the log (clean end, torn frame
  // or invalid frame alike).
  VResult<io::IOResult<std::optional<ParsedFrame>>> parse_next_transaction();
  // The next frame's operations (frames without any are skipped), or
  // nullopt at the end of the log.
  VResult<io::IOResult<std::optional<std::vector<ParsedOp>>>> next_frame();

  const std::optional<LogHeader>& header() const { return header_; }
  std::uint64_t last_valid_offset() const { return last_valid_offset_; }
  std::uint32_t running_checksum() const { return running_checksum_; }
  // Why the last frame was refused, empty when none was.
  const std::string& last_corruption() const { return last_corruption_; }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::uint8_t> bytes;
  };
  using Frame = log_reader_detail::Frame;
  enum class Avail : std::uint8_t { Ready, NotEnough };
  // How a parse step ended: done, cut by the end of the file, or refused.
  enum class Step : std::uint8_t { Done, Torn, Invalid };

  explicit StreamingLogicalLogReader(io::FileRef file, std::uint64_t size);

  std::uint64_t unparsed() const;
  VResult<io::IOResult<Avail>> read_more_data(std::uint64_t n);
  // Makes `n` bytes available at the parse position.
  VResult<io::IOResult<Avail>> ensure(std::uint64_t n);
  std::vector<std::uint8_t> take(std::size_t n);

  VResult<io::IOResult<Step>> step_frame_header();
  VResult<io::IOResult<Step>> step_extension();
  VResult<io::IOResult<Step>> step_op();
  VResult<io::IOResult<Step>> step_trailer(bool& valid);
  VResult<io::IOResult<Step>> step_sealed_body();
  VResult<io::IOResult<std::optional<ParsedFrame>>> parse_phases();
  ParsedFrame commit_frame();
  void end_log(std::optional<std::uint64_t> last_valid);

  io::FileRef file_;
  std::optional<io::EncryptionContext> encryption_;
  std::shared_ptr<Shared> buf_;
  std::optional<LogHeader> header_;
  std::shared_ptr<Shared> header_bytes_;
  io::Completion header_read_;
  io::Completion in_flight_;
  std::size_t len_before_read_ = 0;
  std::optional<Frame> frame_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t buffer_offset_ = 0;
  std::uint64_t frame_start_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t last_valid_offset_ = 0;
  std::uint32_t running_checksum_ = 0;
  bool ended_ = false;
  std::string last_corruption_;
};

}  // namespace qorda_core::mvcc
