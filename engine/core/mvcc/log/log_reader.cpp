#include "engine/core/mvcc/log/log_reader.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "engine/core/storage/crc32c.h"

namespace qorda_core::mvcc {

namespace {

using namespace log_le;
constexpr std::string_view kTarget = "engine::mvcc::logical_log";
constexpr std::uint64_t kMinRead = 4096;

VarloError corrupt(std::string text) { return VarloError::corrupt(std::move(text)); }

template <class T>
using R = VResult<io::IOResult<T>>;

// Starts a read of `len` bytes at `at` whose bytes are appended to `dest`.
template <class SharedT>
VResult<io::Completion> start_read(io::File& file, std::uint64_t at, std::size_t len,
                                   const std::shared_ptr<SharedT>& dest) {
  io::Completion c = io::Completion::new_read(
      io::Buffer::new_temporary(len), [dest](io::ReadResult r) -> std::optional<CompletionError> {
        if (r.ok()) {
          const auto& done = r.value();
          const std::uint8_t* p = done.buf->data();
          std::lock_guard lock(dest->mu);
          dest->bytes.insert(dest->bytes.end(), p, p + done.bytes);
        }
        return std::nullopt;
      });
  return file.pread(at, std::move(c));
}

}  // namespace

VResult<std::unique_ptr<StreamingLogicalLogReader>> StreamingLogicalLogReader::create(
    io::FileRef file, std::optional<io::EncryptionContext> enc) {
  const std::uint64_t size = TRY(file->size());
  auto r = std::unique_ptr<StreamingLogicalLogReader>(
      new StreamingLogicalLogReader(std::move(file), size));
  r->encryption_ = std::move(enc);
  return r;
}

StreamingLogicalLogReader::StreamingLogicalLogReader(io::FileRef file, std::uint64_t size)
    : file_(std::move(file)), buf_(std::make_shared<Shared>()), file_size_(size) {
  buf_->bytes.reserve(kMinRead);
}

R<StreamingLogicalLogReader::HeaderResult> StreamingLogicalLogReader::try_read_header_nonblock() {
  file_size_ = TRY(file_->size());
  if (file_size_ < LOG_HEADER_SIZE) return HeaderResult::NoLog;
  if (header_read_.is_null()) {
    header_bytes_ = std::make_shared<Shared>();
    header_read_ = TRY(start_read(*file_, 0, LOG_HEADER_SIZE, header_bytes_));
  }
  if (!header_read_.finished()) return io::IOResult<HeaderResult>::IO(header_read_);
  const auto failure = header_read_.get_error();
  header_read_ = io::Completion();
  if (failure) return ombry::err(VarloError(*failure));
  std::vector<std::uint8_t> got;
  {
    std::lock_guard lock(header_bytes_->mu);
    got.swap(header_bytes_->bytes);
  }
  if (got.size() < LOG_HEADER_SIZE) {
    return ombry::err(corrupt("Logical log short read: expected " +
                              std::to_string(LOG_HEADER_SIZE) + ", got " +
                              std::to_string(got.size())));
  }
  const HeaderParse p = parse_log_header(got);
  if (p.kind == HeaderCheck::NoLog) return HeaderResult::NoLog;
  {
    std::lock_guard lock(buf_->mu);
    buf_->bytes.clear();
  }
  buffer_offset_ = 0;
  frame_start_ = 0;
  frame_.reset();
  file_offset_ = LOG_HEADER_SIZE;
  last_valid_offset_ = LOG_HEADER_SIZE;
  if (p.kind == HeaderCheck::Invalid) {
    OMBRY_LOG(debug, kTarget, "logical log header refused: " + p.reason);
    header_.reset();
    return HeaderResult::Invalid;
  }
  header_ = p.header;
  running_checksum_ = derive_initial_crc(p.header.salt);
  return HeaderResult::Valid;
}

std::uint64_t StreamingLogicalLogReader::unparsed() const {
  std::lock_guard lock(buf_->mu);
  return (buf_->bytes.size() - buffer_offset_) + (file_size_ - file_offset_);
}

R<StreamingLogicalLogReader::Avail> StreamingLogicalLogReader::read_more_data(std::uint64_t n) {
  for (;;) {
    if (!in_flight_.is_null()) {
      if (!in_flight_.finished()) return io::IOResult<Avail>::IO(in_flight_);
      const auto failure = in_flight_.get_error();
      in_flight_ = io::Completion();
      if (failure) return ombry::err(VarloError(*failure));
      std::size_t now = 0;
      {
        std::lock_guard lock(buf_->mu);
        now = buf_->bytes.size();
      }
      const std::size_t got = now - len_before_read_;
      if (got == 0) {
        return ombry::err(corrupt("Expected to read more bytes but read 0 bytes at offset " +
                                  std::to_string(file_offset_)));
      }
      file_offset_ += got;
    }
    std::uint64_t have = 0;
    {
      std::lock_guard lock(buf_->mu);
      if (buf_->bytes.size() < buffer_offset_)
        fatal("logical log reader buffer shorter than its offset");
      have = buf_->bytes.size() - buffer_offset_;
      if (have >= n) return Avail::Ready;
      // Nothing before the current step is needed again.
      buf_->bytes.erase(buf_->bytes.begin(),
                        buf_->bytes.begin() + static_cast<std::ptrdiff_t>(frame_start_));
      len_before_read_ = buf_->bytes.size();
    }
    buffer_offset_ -= frame_start_;
    frame_start_ = 0;
    if (file_offset_ > file_size_) fatal("logical log reader offset past the file size");
    if (file_offset_ == file_size_) {
      return ombry::err(corrupt("Expected to read " + std::to_string(n - have) +
                                " bytes more but reached end of file at offset " +
                                std::to_string(file_offset_)));
    }
    const std::uint64_t want = std::min(std::max(kMinRead, n - have), file_size_ - file_offset_);
    in_flight_ = TRY(start_read(*file_, file_offset_, static_cast<std::size_t>(want), buf_));
  }
}

R<StreamingLogicalLogReader::Avail> StreamingLogicalLogReader::ensure(std::uint64_t n) {
  if (unparsed() < n) return Avail::NotEnough;
  return read_more_data(n);
}

std::vector<std::uint8_t> StreamingLogicalLogReader::take(std::size_t n) {
  std::lock_guard lock(buf_->mu);
  auto from = buf_->bytes.begin() + static_cast<std::ptrdiff_t>(buffer_offset_);
  std::vector<std::uint8_t> out(from, from + static_cast<std::ptrdiff_t>(n));
  buffer_offset_ += n;
  return out;
}

// Answers from `ensure`: a torn frame when the file ends first.
#define LOG_ENSURE(n)                              \
  do {                                             \
    auto a_ = TRY_IO(ensure(n));                   \
    if (a_ == Avail::NotEnough) return Step::Torn; \
  } while (0)

R<StreamingLogicalLogReader::Step> StreamingLogicalLogReader::step_frame_header() {
  Frame& f = *frame_;
  LOG_ENSURE(FRAME_HEADER_SIZE);
  std::vector<std::uint8_t> b = take(FRAME_HEADER_SIZE);
  const std::uint32_t magic = u32(&b[0]);
  if (magic == FRAME_MAGIC_EX && header_->version == 3) {
    LOG_ENSURE(FRAME_EXT_HEADER_SIZE - FRAME_HEADER_SIZE);
    const auto more = take(FRAME_EXT_HEADER_SIZE - FRAME_HEADER_SIZE);
    b.insert(b.end(), more.begin(), more.end());
  } else if (magic != FRAME_MAGIC_TX) {
    return Step::Invalid;
  }
  f.payload_size = u64(&b[4]);
  f.op_count = u32(&b[12]);
  f.commit_ts = u64(&b[16]);
  if (magic == FRAME_MAGIC_EX) {
    f.extension_size = u64(&b[24]);
    f.extension_count = u32(&b[32]);
    f.extension_flags = u32(&b[36]);
    if (f.extension_flags > 1) return Step::Invalid;
    if (f.extension_size == 0 && f.extension_count != 0) return Step::Invalid;
  }
  f.checksum = storage::crc32c_extend(running_checksum_, b);
  f.phase = encryption_ ? 4 : f.extension_size != 0 ? 1 : 2;
  frame_start_ = buffer_offset_;
  return Step::Done;
}

R<StreamingLogicalLogReader::Step> StreamingLogicalLogReader::step_extension() {
  Frame& f = *frame_;
  LOG_ENSURE(f.extension_size);
  const std::vector<std::uint8_t> b = take(static_cast<std::size_t>(f.extension_size));
  auto payload = find_extension_payload(b, f.extension_count);
  if (!payload.ok()) {
    if (payload.error().kind() != VarloError::Kind::Corrupt) return ombry::err(payload.error());
    OMBRY_LOG(warn, kTarget, "corrupt extension block: " + payload.error().message());
    last_corruption_ = payload.error().message();
    return Step::Invalid;
  }
  f.checksum = storage::crc32c_extend(f.checksum, b);
  f.portable_payload = std::move(payload).value();
  f.phase = 2;
  frame_start_ = buffer_offset_;
  return Step::Done;
}

R<StreamingLogicalLogReader::Step> StreamingLogicalLogReader::step_op() {
  Frame& f = *frame_;
  std::vector<std::uint8_t> raw;
  LOG_ENSURE(6);
  raw = take(6);
  const std::uint8_t tag = raw[0];
  const std::uint8_t flags = raw[1];
  const auto table_id = static_cast<std::int32_t>(u32(&raw[2]));
  if (tag <= 3) {
    if (flags > 3 || table_id >= 0) {
      return ombry::err(corrupt("invalid op flags=" + log_hex(flags) + " or table_id=" +
                                std::to_string(table_id) + " for tag=" + std::to_string(tag)));
    }
  } else if (tag == 4) {
    if (flags != 0 || table_id != 0) {
      return ombry::err(corrupt("OP_UPDATE_HEADER has non-zero flags=" + log_hex(flags) +
                                " or table_id=" + std::to_string(table_id)));
    }
  } else {
    return ombry::err(corrupt("unknown op tag " + std::to_string(tag)));
  }
  // A record varint, byte by byte: its length is known only at its end.
  auto read_varint = [&](std::uint64_t& value) -> R<Step> {
    std::vector<std::uint8_t> v;
    for (;;) {
      LOG_ENSURE(1);
      const auto b = take(1);
      v.push_back(b[0]);
      if (v.size() == 9 || (b[0] & 0x80) == 0) break;
    }
    value = read_log_varint(v)->value;
    raw.insert(raw.end(), v.begin(), v.end());
    return Step::Done;
  };
  std::uint64_t payload_len = 0;
  if (TRY_IO(read_varint(payload_len)) != Step::Done) return Step::Torn;
  if (payload_len > std::numeric_limits<std::size_t>::max() / 2) {
    return ombry::err(corrupt("op payload length overflow"));
  }
  LOG_ENSURE(payload_len);
  const std::size_t payload_at = raw.size();
  {
    const auto p = take(static_cast<std::size_t>(payload_len));
    raw.insert(raw.end(), p.begin(), p.end());
  }
  std::size_t ext_at = raw.size();
  std::size_t ext_len = 0;
  if ((flags & OP_FLAG_EXTENSION) != 0) {
    std::uint64_t el = 0;
    if (TRY_IO(read_varint(el)) != Step::Done) return Step::Torn;
    if (el > std::numeric_limits<std::size_t>::max() / 2) {
      return ombry::err(corrupt("op extension length overflow"));
    }
    LOG_ENSURE(el);
    ext_at = raw.size();
    const auto e = take(static_cast<std::size_t>(el));
    raw.insert(raw.end(), e.begin(), e.end());
    ext_len = e.size();
  }
  if (f.payload_read > UINT64_MAX - raw.size()) {
    return ombry::err(corrupt("payload_bytes_read overflow"));
  }
  const std::uint64_t read = f.payload_read + raw.size();
  // Past the declared size the frame can never verify; stop here rather
  // than parse on to the end of the file.
  if (read > f.payload_size) {
    return ombry::err(corrupt("payload_size (" + std::to_string(f.payload_size) +
                              ") != payload_bytes_read (" + std::to_string(read) + ")"));
  }
  const std::span<const std::uint8_t> payload(raw.data() + payload_at,
                                              static_cast<std::size_t>(payload_len));
  const std::span<const std::uint8_t> ext(raw.data() + ext_at, ext_len);
  ParsedOp op;
  op.kind = static_cast<OpTag>(tag);
  op.btree_resident = (flags & OP_FLAG_BTREE_RESIDENT) != 0;
  op.table_id = table_id;
  op.commit_ts = f.commit_ts;
  static constexpr OpPayloadTexts kTexts = {
      [](std::size_t) { return std::string("upsert op rowid varint extends beyond payload"); },
      [](std::size_t n) {
        return "delete op rowid varint len " + std::to_string(n == 0 ? 1 : n + 1) +
               " > payload len " + std::to_string(n);
      },
      [](std::size_t n) {
        return "OP_UPDATE_HEADER payload len " + std::to_string(n) + " != DatabaseHeader::SIZE " +
               std::to_string(DATABASE_HEADER_SIZE);
      },
      [] { return std::string("OP_UPDATE_HEADER has invalid SQLite magic"); },
  };
  TRY(fill_op_payload(op, payload, ext, kTexts));
  if (f.ops.size() >= f.op_count) fatal("parsed_ops.len() exceeded declared op_count");
  f.ops.push_back(std::move(op));
  f.payload_read = read;
  f.checksum = storage::crc32c_extend(f.checksum, raw);
  frame_start_ = buffer_offset_;
  return Step::Done;
}

R<StreamingLogicalLogReader::Step> StreamingLogicalLogReader::step_trailer(bool& valid) {
  Frame& f = *frame_;
  LOG_ENSURE(FRAME_TRAILER_SIZE);
  const auto b = take(FRAME_TRAILER_SIZE);
  valid = u32(&b[0]) == f.checksum && u32(&b[4]) == FRAME_END_MARKER;
  return Step::Done;
}

// The whole sealed body at once: a chunk cut short is a torn frame. The
// chain checksum is checked before anything is opened, so that a torn
// write whose sectors landed out of order ends the log like any torn
// frame; only a frame that verifies and still does not open (another key,
// or bytes changed on purpose) fails the read.
R<StreamingLogicalLogReader::Step> StreamingLogicalLogReader::step_sealed_body() {
  Frame& f = *frame_;
  if (f.extension_size > UINT64_MAX - f.payload_size) return Step::Invalid;
  const std::uint64_t plain_len = f.extension_size + f.payload_size;
  auto stored = encrypted_payload_blob_size(plain_len, ENCRYPTED_CHUNK_SIZE,
                                            io::tag_size(encryption_->mode()),
                                            io::nonce_size(encryption_->mode()));
  if (!stored.ok()) {
    last_corruption_ = stored.error().message();
    return Step::Invalid;
  }
  if (stored.value() > file_size_) return Step::Torn;
  LOG_ENSURE(stored.value() + FRAME_TRAILER_SIZE);
  const std::vector<std::uint8_t> b = take(static_cast<std::size_t>(stored.value()));
  const std::uint32_t checksum = storage::crc32c_extend(f.checksum, b);
  {
    std::lock_guard lock(buf_->mu);
    const std::uint8_t* t = buf_->bytes.data() + buffer_offset_;
    if (u32(t) != checksum || u32(t + 4) != FRAME_END_MARKER) return Step::Invalid;
  }
  auto plain =
      TRY(decrypt_frame_body(*encryption_, b, plain_len, header_->salt, f.op_count, f.commit_ts));
  const std::span<const std::uint8_t> all(plain);
  if (f.extension_size != 0) {
    auto payload = find_extension_payload(all.first(static_cast<std::size_t>(f.extension_size)),
                                          f.extension_count);
    if (!payload.ok()) {
      OMBRY_LOG(warn, kTarget, "corrupt extension block: " + payload.error().message());
      last_corruption_ = payload.error().message();
      return Step::Invalid;
    }
    f.portable_payload = std::move(payload).value();
  }
  auto ops = parse_ops_from_plaintext(all.subspan(static_cast<std::size_t>(f.extension_size)),
                                      f.op_count, f.commit_ts);
  if (!ops.ok()) {
    OMBRY_LOG(warn, kTarget, "corrupt payload: " + ops.error().message());
    last_corruption_ = ops.error().message();
    return Step::Invalid;
  }
  f.ops = std::move(ops).value();
  f.payload_read = f.payload_size;
  f.checksum = checksum;
  f.phase = 3;
  frame_start_ = buffer_offset_;
  return Step::Done;
}

#undef LOG_ENSURE

ParsedFrame StreamingLogicalLogReader::commit_frame() {
  Frame& f = *frame_;
  std::size_t len = 0;
  {
    std::lock_guard lock(buf_->mu);
    len = buf_->bytes.size();
  }
  last_valid_offset_ = file_offset_ - (len - buffer_offset_);
  running_checksum_ = f.checksum;
  frame_start_ = buffer_offset_;
  ParsedFrame out;
  out.ops = std::move(f.ops);
  out.portable_payload = std::move(f.portable_payload);
  out.commit_ts = f.commit_ts;
  out.end_offset = last_valid_offset_;
  out.extension_count = f.extension_count;
  out.extension_flags = f.extension_flags;
  frame_.reset();
  return out;
}

void StreamingLogicalLogReader::end_log(std::optional<std::uint64_t> last_valid) {
  if (last_valid) last_valid_offset_ = *last_valid;
  frame_.reset();
  ended_ = true;
}

R<std::optional<ParsedFrame>> StreamingLogicalLogReader::parse_phases() {
  using Out = io::IOResult<std::optional<ParsedFrame>>;
  for (;;) {
    Frame& f = *frame_;
    Step s = Step::Done;
    bool valid = false;
    switch (f.phase) {
      case 0:
        s = TRY_IO(step_frame_header());
        break;
      case 1:
        s = TRY_IO(step_extension());
        break;
      case 4:
        s = TRY_IO(step_sealed_body());
        break;
      case 2:
        if (f.ops.size() < f.op_count) {
          s = TRY_IO(step_op());
          break;
        }
        if (f.payload_read != f.payload_size) {
          return ombry::err(corrupt("payload_size (" + std::to_string(f.payload_size) +
                                    ") != payload_bytes_read (" + std::to_string(f.payload_read) +
                                    ")"));
        }
        f.phase = 3;
        continue;
      default: {
        s = TRY_IO(step_trailer(valid));
        if (s == Step::Done) {
          if (valid) return Out(std::optional<ParsedFrame>(commit_frame()));
          s = Step::Invalid;
        }
      }
    }
    if (s == Step::Torn) {
      end_log(std::nullopt);
      return Out(std::optional<ParsedFrame>());
    }
    if (s == Step::Invalid) {
      end_log(f.start_offset);
      return Out(std::optional<ParsedFrame>());
    }
  }
}

R<std::optional<ParsedFrame>> StreamingLogicalLogReader::parse_next_transaction() {
  using Out = io::IOResult<std::optional<ParsedFrame>>;
  if (ended_) return Out(std::optional<ParsedFrame>());
  if (!header_) fatal("log header must be read before parsing");
  buffer_offset_ = frame_start_;
  if (!frame_) {
    if (unparsed() < MIN_FRAME_SIZE) {
      end_log(std::nullopt);
      return Out(std::optional<ParsedFrame>());
    }
    std::size_t len = 0;
    {
      std::lock_guard lock(buf_->mu);
      len = buf_->bytes.size();
    }
    frame_.emplace();
    frame_->start_offset = file_offset_ - (len - buffer_offset_);
  }
  auto r = parse_phases();
  if (!r.ok() && r.error().kind() == VarloError::Kind::Corrupt) {
    OMBRY_LOG(warn, kTarget, "corrupt payload: " + r.error().message());
    last_corruption_ = r.error().message();
    end_log(frame_->start_offset);
    return Out(std::optional<ParsedFrame>());
  }
  return r;
}

R<std::optional<std::vector<ParsedOp>>> StreamingLogicalLogReader::next_frame() {
  using Out = io::IOResult<std::optional<std::vector<ParsedOp>>>;
  for (;;) {
    auto f = TRY_IO(parse_next_transaction());
    if (!f) return Out(std::optional<std::vector<ParsedOp>>());
    if (f->ops.empty()) continue;
    return Out(std::optional<std::vector<ParsedOp>>(std::move(f->ops)));
  }
}

}  // namespace qorda_core::mvcc
