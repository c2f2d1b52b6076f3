// Damaged logical logs: the streaming reader never crashes and never fails
// on file contents, every frame it accepts lies inside the file and
// verifies against the checksum chain, and the log ends at the first frame
// it refuses.
//
// The first input byte picks the mode. Even: the rest is the log file as
// is. Odd: the rest is a list of frame bodies (op count, length, operation
// bytes) that the writer frames with valid checksums, so that the reader's
// operation parser is reached; the reader must then accept exactly the
// frames before the first body the whole-payload parser refuses, with the
// same operations. With bit 1 set as well, the writer seals the frame
// bodies and the reader opens them with the same key, with the same
// expectations.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/io/encryption.h"
#include "engine/core/io/memory.h"
#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/mvcc/log/log_reader.h"
#include "engine/core/mvcc/log/logical_log.h"
#include "engine/core/storage/crc32c.h"

using namespace qorda_core;
using namespace qorda_core::mvcc;

namespace {

struct Body {
  std::uint32_t op_count;
  std::vector<std::uint8_t> ops;
};

std::vector<Body> split_bodies(const std::uint8_t* data, std::size_t size) {
  std::vector<Body> out;
  std::size_t pos = 0;
  while (pos + 3 <= size && out.size() < 64) {
    Body b;
    b.op_count = data[pos];
    const std::size_t len = data[pos + 1] | (std::size_t{data[pos + 2]} << 8);
    pos += 3;
    const std::size_t n = len < size - pos ? len : size - pos;
    b.ops.assign(data + pos, data + pos + n);
    pos += n;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool framed = (data[0] & 1) != 0;
  std::optional<io::EncryptionContext> enc;
  if (framed && (data[0] & 2) != 0) {
    const std::vector<std::uint8_t> key(16, 0x5c);
    enc = io::EncryptionContext::create(io::CipherMode::Aes128Gcm, key, 4096).value();
  }
  auto io = std::make_shared<io::MemoryIO>();
  auto file = io->open_file("f.db-log", io::OpenFlags::Create, false).value();
  std::vector<Body> bodies;
  std::vector<std::uint8_t> bytes;
  if (framed) {
    bodies = split_bodies(data + 1, size - 1);
    LogicalLog log(file, io);
    if (enc) log.set_encryption(*enc);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      LogRecord rec;
      rec.tx_timestamp = i + 1;
      rec.op_count = bodies[i].op_count;
      rec.buf.insert(rec.buf.end(), bodies[i].ops.begin(), bodies[i].ops.end());
      auto w = log.log_tx(std::move(rec));
      if (!w.ok() || !io->wait_for_completion(w.value().first).ok()) std::abort();
      log.advance_offset_after_success(w.value().second);
    }
  } else {
    bytes.assign(data + 1, data + size);
    if (!bytes.empty()) {
      auto w = file->pwrite(0, io::Buffer::create(bytes),
                            io::Completion::new_write([](io::CompletionResult) {}));
      if (!w.ok()) std::abort();
    }
  }
  const std::uint64_t file_size = file->size().value();

  auto reader = StreamingLogicalLogReader::create(file, enc).value();
  auto h = reader->try_read_header_nonblock();
  if (!h.ok() || !h.value().is_done()) std::abort();
  if (h.value().value() != StreamingLogicalLogReader::HeaderResult::Valid) {
    if (framed && !bodies.empty()) std::abort();  // the writer wrote a good header
    return 0;
  }
  std::vector<ParsedFrame> frames;
  for (;;) {
    auto f = reader->parse_next_transaction();
    if (!f.ok() || !f.value().is_done()) std::abort();  // contents never fail the reader
    if (!f.value().value()) break;
    frames.push_back(std::move(*f.value().value()));
  }
  std::uint64_t prev = LOG_HEADER_SIZE;
  for (const auto& f : frames) {
    if (f.end_offset <= prev || f.end_offset > file_size) std::abort();
    prev = f.end_offset;
  }
  if (reader->last_valid_offset() != prev) std::abort();

  if (!framed) {
    // Every accepted frame continues the chain from the header's salt.
    std::uint32_t chain = derive_initial_crc(reader->header()->salt);
    std::uint64_t start = LOG_HEADER_SIZE;
    for (const auto& f : frames) {
      const std::span<const std::uint8_t> covered(bytes.data() + start,
                                                  f.end_offset - FRAME_TRAILER_SIZE - start);
      chain = storage::crc32c_extend(chain, covered);
      if (log_le::u32(bytes.data() + f.end_offset - 8) != chain) std::abort();
      start = f.end_offset;
    }
    if (chain != reader->running_checksum()) std::abort();
    return 0;
  }
  std::size_t want = 0;
  for (; want < bodies.size(); ++want) {
    auto ops = parse_ops_from_plaintext(bodies[want].ops, bodies[want].op_count, want + 1);
    if (!ops.ok()) break;
    if (want >= frames.size() || ops.value() != frames[want].ops) std::abort();
  }
  if (frames.size() != want) std::abort();
  return 0;
}
