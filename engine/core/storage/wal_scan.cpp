#include "engine/core/storage/wal_scan.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "engine/core/storage/shared_wal_coordination.h"
#include "engine/core/storage/wal_internal.h"

namespace qorda_core::storage {
namespace {

using wal_text::debug_on;
using wal_text::u;

// Ends the scan: the committed log is what the last commit frame covers.
void finalize_loading(StreamingWalReader& r) {
  WalFileShared& s = *r.shared;
  std::unique_lock g(s.state_lock);
  std::lock_guard rl(r.lock);
  if (r.done) return;
  if (debug_on())
    wal_log_debug("WAL_SCAN finalize last_valid_frame=" + u(r.last_valid_frame) +
                  " pending_pages=" + u(r.pending.page_count()) +
                  " header_valid=" + (r.header_valid ? "true" : "false"));
  {
    std::lock_guard cl(s.coverage_lock);
    if (r.last_valid_frame == 0) {
      s.frame_cache_coverage = FrameCacheCoverage{};
    } else {
      std::lock_guard cc(s.cache_lock);
      s.frame_cache.truncate_from(r.last_valid_frame + 1);
      const WalHeader h = s.header_copy();
      s.frame_cache_coverage =
          FrameCacheCoverage{r.last_valid_frame, h.checkpoint_seq, h.salt_1, h.salt_2, true};
    }
  }
  s.max_frame.store(r.last_valid_frame);
  s.last_checksum = r.last_valid_checksum;
  if (r.header_valid) s.initialized.store(true);
  s.nbackfills.store(0);
  s.loaded.store(true);
  r.done = true;
  r.pending.clear();
  if (debug_on())
    wal_log_debug("WAL loading complete: " + u(r.next_frame - 1) +
                  " frames processed, last commit at frame " + u(r.last_valid_frame));
}

std::optional<CompletionError> on_header(const std::shared_ptr<StreamingWalReader>& reader,
                                         io::ReadResult res) {
  if (!res.ok() || res.value().bytes != static_cast<std::int32_t>(WAL_HEADER_SIZE)) {
    finalize_loading(*reader);
    return std::nullopt;
  }
  const auto bytes = res.value().buf->as_slice();
  const WalHeader h = decode_wal_header(bytes.first<WAL_HEADER_SIZE>());
  if (debug_on()) wal_log_debug("WAL header: " + h.to_string());
  const bool valid = is_valid_wal_page_size(h.page_size) && wal_header_checksum(h) == h.checksum();
  if (!valid) {
    finalize_loading(*reader);
    return std::nullopt;
  }
  {
    std::lock_guard g(reader->shared->header_lock);
    reader->shared->wal_header = h;
  }
  std::lock_guard g(reader->lock);
  reader->page_size = h.page_size;
  reader->little_endian_checksum = !h.big_endian_checksum();
  reader->running_checksum = h.checksum();
  reader->last_valid_checksum = h.checksum();
  reader->header_valid = true;
  reader->offset = WAL_HEADER_SIZE;
  reader->frame_page_size = h.page_size;
  return std::nullopt;
}

std::optional<CompletionError> on_chunk(const std::shared_ptr<StreamingWalReader>& reader,
                                        io::ReadResult res) {
  wal_log_debug("WAL chunk read complete");
  if (!res.ok()) {
    finalize_loading(*reader);
    return std::nullopt;
  }
  StreamingWalReader& r = *reader;
  WalFileShared& s = *r.shared;
  const WalHeader h = s.header_copy();
  const io::ReadDone& done = res.value();
  const std::size_t got = done.bytes > 0 ? static_cast<std::size_t>(done.bytes) : 0;
  bool stopped = false;
  bool at_end;
  {
    std::lock_guard g(r.lock);
    const auto bytes = done.buf->as_slice().first(
        std::min({got, done.buf->len(), static_cast<std::size_t>(r.chunk_len)}));
    const std::size_t frame_size = static_cast<std::size_t>(r.page_size) + WAL_FRAME_HEADER_SIZE;
    const bool big_endian = !r.little_endian_checksum;
    std::size_t pos = 0;
    for (; pos + frame_size <= bytes.size(); pos += frame_size) {
      const auto frame = bytes.subspan(pos, frame_size);
      const auto [fh, image] = parse_wal_frame_header(frame);
      if (debug_on())
        wal_log_debug("process_frames: page_no=" + u(fh.page_number) + ", db_size=" +
                      u(fh.db_size) + ", s1=" + u(fh.salt_1) + ", s2=" + u(fh.salt_2) +
                      ", c1=" + u(fh.checksum_1) + ", c2=" + u(fh.checksum_2));
      if (fh.page_number == 0) {
        wal_log_debug(
            "process_frames: unexpected page_no, stop reading WAL at initialization phase");
        stopped = true;
        break;
      }
      if (fh.salt_1 != h.salt_1 || fh.salt_2 != h.salt_2) {
        if (debug_on())
          wal_log_debug("WAL_SCAN stop: frame=" + u(r.next_frame) + " salt mismatch frame=(" +
                        u(fh.salt_1) + ", " + u(fh.salt_2) + ") header=(" + u(h.salt_1) + ", " +
                        u(h.salt_2) + ")");
        wal_log_debug("process_frames: salt mismatch, stop reading WAL at initialization phase");
        stopped = true;
        break;
      }
      WalChecksum c = wal_checksum(r.running_checksum, frame.first(8), big_endian);
      c = wal_checksum(c, image, big_endian);
      if (c != fh.checksum()) {
        if (debug_on())
          wal_log_debug(
              " WAL_SCAN stop: process_frames, checksum mismatch, stop reading WAL at "
              "initialization phase: frame=" +
              u(r.next_frame) + " checksum mismatch calc=(" + u(c.first) + "," + u(c.second) +
              ") file=(" + u(fh.checksum_1) + "," + u(fh.checksum_2) + ")");
        stopped = true;
        break;
      }
      r.running_checksum = c;
      r.pending.add(fh.page_number, r.next_frame);
      if (fh.db_size != 0) {
        r.last_valid_frame = r.next_frame;
        r.last_valid_checksum = c;
        if (debug_on())
          wal_log_debug("WAL_SCAN commit frame=" + u(r.next_frame) +
                        " page_no=" + u(fh.page_number) + " db_size=" + u(fh.db_size));
        if (!r.pending.empty()) {
          std::shared_lock sg(s.state_lock);
          std::lock_guard cg(s.cache_lock);
          r.pending.for_each([&](PageNumber page, const std::vector<std::uint64_t>& frames) {
            for (auto f : frames)
              if (f <= r.last_valid_frame) s.frame_cache.add(page, f);
          });
          r.pending.clear();
          s.max_frame.store(r.last_valid_frame);
          if (s.max_cached_frame.load() < r.last_valid_frame)
            s.max_cached_frame.store(r.last_valid_frame);
        }
      }
      ++r.next_frame;
    }
    r.offset += pos;
    at_end = r.offset >= r.file_size;
  }
  if (stopped || at_end) finalize_loading(r);
  return std::nullopt;
}

}  // namespace

VResult<BuildSharedWal> BuildSharedWal::begin(io::FileRef file) {
  const std::uint64_t size = TRY(file->size());
  auto shared = std::make_shared<WalFileShared>();
  shared->enabled = true;
  shared->loaded_from_disk_scan = true;
  shared->file = file;
  BuildSharedWal b;
  b.shared_ = shared;
  b.file_size_ = size;
  if (size < WAL_HEADER_SIZE) {
    std::unique_lock g(shared->state_lock);
    shared->loaded.store(true);
    b.phase_ = Phase::Done;
    return b;
  }
  auto reader = std::make_shared<StreamingWalReader>();
  reader->file = std::move(file);
  reader->shared = shared;
  reader->file_size = size;
  b.reader_ = std::move(reader);
  b.phase_ = Phase::Start;
  return b;
}

VResult<IOResult<WalFileSharedRef>> BuildSharedWal::poll() {
  using Result = IOResult<WalFileSharedRef>;
  for (;;) {
    if (phase_ != Phase::Done && !reader_) wal_fatal("reader must exist outside the Done phase");
    switch (phase_) {
      case Phase::Start: {
        auto reader = reader_;
        io::BufferRef buf = io::Buffer::new_temporary(WAL_HEADER_SIZE);
        io::Completion c = io::Completion::new_read(
            std::move(buf), [reader](io::ReadResult r) { return on_header(reader, std::move(r)); });
        pending_ = TRY(reader_->file->pread(0, std::move(c)));
        phase_ = Phase::ReadingHeader;
        break;
      }
      case Phase::ReadingHeader:
      case Phase::ReadingChunk: {
        if (!pending_.succeeded()) return Result::IO(pending_);
        pending_ = io::Completion();
        if (phase_ == Phase::ReadingHeader) {
          phase_ = Phase::NextChunk;
          break;
        }
        std::uint64_t offset;
        {
          std::lock_guard g(reader_->lock);
          offset = reader_->offset;
        }
        if (offset > chunk_offset_) {
          phase_ = Phase::NextChunk;
        } else {
          finalize_loading(*reader_);
          phase_ = Phase::Done;
        }
        break;
      }
      case Phase::NextChunk: {
        std::uint64_t offset, frame_page_size;
        bool done;
        {
          std::lock_guard g(reader_->lock);
          offset = reader_->offset;
          frame_page_size = reader_->frame_page_size;
          done = reader_->done;
        }
        if (done) {
          phase_ = Phase::Done;
          break;
        }
        if (offset >= file_size_) {
          finalize_loading(*reader_);
          phase_ = Phase::Done;
          break;
        }
        if (frame_page_size == 0)
          return ombry::err(VarloError::internal("page size not initialized"));
        const std::uint64_t frame_size = frame_page_size + WAL_FRAME_HEADER_SIZE;
        if (frame_size < frame_page_size)
          return ombry::err(VarloError::internal("invalid frame size"));
        const std::uint64_t chunk =
            std::max<std::uint64_t>(frame_size, WAL_SCAN_CHUNK_BYTES / frame_size * frame_size);
        const std::uint64_t len = std::min(chunk, file_size_ - offset);
        auto reader = reader_;
        // Sized once for the largest chunk; a shorter last read stops at
        // chunk_len, never past the size the scan began with.
        if (!chunk_buf_) chunk_buf_ = io::Buffer::new_temporary(static_cast<std::size_t>(len));
        {
          std::lock_guard g(reader_->lock);
          reader_->chunk_len = len;
        }
        io::Completion c = io::Completion::new_read(
            chunk_buf_, [reader](io::ReadResult r) { return on_chunk(reader, std::move(r)); });
        chunk_offset_ = offset;
        pending_ = TRY(reader_->file->pread(offset, std::move(c)));
        phase_ = Phase::ReadingChunk;
        break;
      }
      case Phase::Done:
        reader_.reset();
        chunk_buf_.reset();
        return Result(shared_);
    }
  }
}

VResult<WalFileSharedRef> build_shared_wal(io::IO& io, io::FileRef file) {
  BuildSharedWal b = TRY(BuildSharedWal::begin(std::move(file)));
  for (;;) {
    auto r = TRY(b.poll());
    if (r.is_done()) return std::move(r).value();
    TRY(io.wait_for_completion(r.io().single));
  }
}

VResult<std::variant<WalFileSharedRef, BuildSharedWal>> open_shared_if_exists_begin(
    io::IO& io, std::string_view path, io::OpenFlags flags) {
  using Out = std::variant<WalFileSharedRef, BuildSharedWal>;
  auto file = io.open_file(path, flags, false);
  if (!file.ok()) {
    const VarloError& e = file.error();
    if (io::has_flag(flags, io::OpenFlags::ReadOnly) &&
        e.kind() == VarloError::Kind::CompletionError && e.completion_error() &&
        e.completion_error()->kind() == CompletionError::Kind::IOError &&
        e.completion_error()->io_kind() == IoErrorKind::NotFound)
      return Out{WalFileShared::new_noop()};
    return ombry::err(std::move(file).error());
  }
  BuildSharedWal b = TRY(BuildSharedWal::begin(std::move(file).value()));
  return Out{std::move(b)};
}

VResult<WalFileSharedRef> open_shared_if_exists(io::IO& io, std::string_view path,
                                                io::OpenFlags flags) {
  auto begun = TRY(open_shared_if_exists_begin(io, path, flags));
  if (auto* done = std::get_if<WalFileSharedRef>(&begun)) return *done;
  BuildSharedWal& b = std::get<BuildSharedWal>(begun);
  for (;;) {
    auto r = TRY(b.poll());
    if (r.is_done()) return std::move(r).value();
    TRY(io.wait_for_completion(r.io().single));
  }
}

VResult<WalFileSharedRef> open_shared_from_authority_if_exists(
    io::IO& io, std::string_view path, io::OpenFlags flags,
    MappedSharedWalCoordination& coordination, DatabaseStorage& db_storage) {
  using Reason = AuthoritySnapshotRebuildReason;
  const SharedWalCoordinationHeader a = coordination.read_authority();
  auto file_r = io.open_file(path, flags, false);
  if (!file_r.ok()) {
    const VarloError& e = file_r.error();
    if (io::has_flag(flags, io::OpenFlags::ReadOnly) &&
        e.kind() == VarloError::Kind::CompletionError && e.completion_error() &&
        e.completion_error()->kind() == CompletionError::Kind::IOError &&
        e.completion_error()->io_kind() == IoErrorKind::NotFound)
      return WalFileShared::new_noop();
    return ombry::err(std::move(file_r).error());
  }
  io::FileRef file = std::move(file_r).value();
  const std::uint64_t size = TRY(file->size());

  auto check = [&]() -> VResult<std::optional<Reason>> {
    using R = std::optional<Reason>;
    auto header_matches = [&](const WalHeader& h) {
      return h.page_size == a.page_size && h.checkpoint_seq == a.checkpoint_seq &&
             h.salt_1 == a.salt_1 && h.salt_2 == a.salt_2;
    };
    if (a.max_frame == 0) {
      if (size == 0) return R{};
      if (size != WAL_HEADER_SIZE) return R{Reason::WalLengthMismatch};
      auto h = TRY(read_validated_wal_header_from_file(io, *file));
      if (!h) return R{Reason::WalHeaderUnreadable};
      if (!header_matches(*h)) return R{Reason::WalHeaderMismatch};
      return R{};
    }
    if (size < WAL_HEADER_SIZE) return R{Reason::WalTooShortForSnapshot};
    auto h = TRY(read_validated_wal_header_from_file(io, *file));
    if (!h) return R{Reason::WalHeaderUnreadable};
    if (!header_matches(*h)) return R{Reason::WalHeaderMismatch};
    const std::uint64_t frame_size = std::uint64_t{a.page_size} + WAL_FRAME_HEADER_SIZE;
    if (size != WAL_HEADER_SIZE + a.max_frame * frame_size) return R{Reason::WalLengthMismatch};
    auto last = TRY(read_exact_bytes_from_file(
        io, *file, wal_frame_offset(a.max_frame, a.page_size), frame_size));
    if (!last) return R{Reason::LastFrameMissing};
    const WalFrameHeader fh = parse_wal_frame_header(*last).first;
    if (fh.db_size == 0) return R{Reason::LastFrameNotCommit};
    if (fh.salt_1 != a.salt_1 || fh.salt_2 != a.salt_2) return R{Reason::LastFrameSaltMismatch};
    if (fh.checksum_1 != a.checksum_1 || fh.checksum_2 != a.checksum_2)
      return R{Reason::LastFrameChecksumMismatch};
    return R{};
  };
  auto reason = TRY(check());
  if (reason) {
    wal_log_debug(std::string("rebuilding WAL state from disk because persisted authority is not "
                              "provably reusable: ") +
                  rebuild_reason_name(*reason));
    return build_shared_wal(io, file);
  }
  auto rebuild = [&](const char* why) {
    wal_log_debug(why);
    return build_shared_wal(io, file);
  };
  if (coordination.frame_index_overflowed())
    return rebuild(
        "rebuilding WAL state from disk because the persisted qshm frame index is marked "
        "overflowed");
  if (a.nbackfills != 0 && coordination.open_mode() == SharedWalCoordinationOpenMode::Exclusive)
    return rebuild(
        "rebuilding WAL state from disk because an exclusive reopen must conservatively "
        "clear published backfill progress");
  if (a.nbackfills < a.max_frame && !coordination.frame_index_has_entries_up_to(a.max_frame))
    return rebuild(
        "rebuilding WAL state from disk because the persisted qshm frame index has no "
        "entries for a visible WAL tail");
  if (a.nbackfills != 0) {
    auto identity = TRY(read_database_identity_from_storage(io, db_storage));
    if (!identity)
      return rebuild(
          "rebuilding WAL state from disk because the main database header is "
          "unavailable for backfill-proof validation");
    if (!coordination.validate_backfill_proof(a, *identity))
      return rebuild(
          "rebuilding WAL state from disk because persisted qshm backfill proof is not "
          "valid for the current database header");
  }
  auto s = std::make_shared<WalFileShared>();
  {
    WalHeader h;
    h.page_size = a.page_size;
    h.checkpoint_seq = a.checkpoint_seq;
    h.salt_1 = a.salt_1;
    h.salt_2 = a.salt_2;
    h.checksum_1 = a.checksum_1;
    h.checksum_2 = a.checksum_2;
    s->wal_header = h;
  }
  s->max_frame.store(a.max_frame);
  s->nbackfills.store(a.nbackfills);
  s->transaction_count.store(a.transaction_count);
  s->last_checksum = {a.checksum_1, a.checksum_2};
  s->enabled = true;
  s->loaded.store(true);
  s->loaded_from_disk_scan = false;
  s->initialized.store(size >= WAL_HEADER_SIZE);
  s->file = file;
  s->checkpoint_epoch.store(a.checkpoint_epoch);
  return s;
}

const char* rebuild_reason_name(AuthoritySnapshotRebuildReason r) {
  switch (r) {
    case AuthoritySnapshotRebuildReason::WalHeaderUnreadable:
      return "WalHeaderUnreadable";
    case AuthoritySnapshotRebuildReason::WalHeaderMismatch:
      return "WalHeaderMismatch";
    case AuthoritySnapshotRebuildReason::WalTooShortForSnapshot:
      return "WalTooShortForSnapshot";
    case AuthoritySnapshotRebuildReason::WalLengthMismatch:
      return "WalLengthMismatch";
    case AuthoritySnapshotRebuildReason::LastFrameMissing:
      return "LastFrameMissing";
    case AuthoritySnapshotRebuildReason::LastFrameNotCommit:
      return "LastFrameNotCommit";
    case AuthoritySnapshotRebuildReason::LastFrameSaltMismatch:
      return "LastFrameSaltMismatch";
    case AuthoritySnapshotRebuildReason::LastFrameChecksumMismatch:
      return "LastFrameChecksumMismatch";
  }
  return "?";
}

}  // namespace qorda_core::storage
