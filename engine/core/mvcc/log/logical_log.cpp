#include "engine/core/mvcc/log/logical_log.h"

#include <utility>

#include "common/log.h"

namespace qorda_core::mvcc {

namespace {

constexpr std::string_view kTarget = "engine::mvcc::logical_log";

// A write completion that fails when fewer bytes than submitted were
// written: a Write callback cannot change its own outcome, so the write is
// paired in a group with a marker that carries the short write.
VResult<io::Completion> write_all(io::File& file, std::uint64_t at, std::vector<std::uint8_t> b) {
  const auto want = static_cast<std::int32_t>(b.size());
  io::Completion marker = io::Completion::new_yield();
  io::Completion write = io::Completion::new_write([marker, want](io::CompletionResult r) {
    if (r.ok() && r.value() != want) {
      marker.error(CompletionError::short_write());
    } else {
      marker.complete(0);
    }
  });
  io::CompletionGroup group([](io::CompletionResult) {});
  group.add(write);
  group.add(marker);
  io::Completion out = std::move(group).build();
  TRY(file.pwrite(at, io::Buffer::create(std::move(b)), std::move(write)));
  return out;
}

io::Completion truncate_completion() {
  return io::Completion::new_trunc([](io::CompletionResult r) {
    if (!r.ok()) {
      OMBRY_LOG(error, kTarget, "logical_log_truncate failed: " + r.error().to_string());
    }
  });
}

}  // namespace

std::string logical_log_path(std::string_view db_path) {
  const std::size_t slash = db_path.find_last_of('/');
  const std::size_t dot = db_path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(db_path) + ".db-log";
  }
  return std::string(db_path.substr(0, dot)) + ".db-log";
}

LogHeader LogicalLog::fresh_header() {
  LogHeader h;
  h.version = 2;
  h.flags = 0;
  h.header_size = LOG_HEADER_SIZE;
  return h;
}

void LogicalLog::install_salt(LogHeader& h) {
  h.salt = static_cast<std::uint64_t>(io_->generate_random_number());
  running_checksum_ = derive_initial_crc(h.salt);
  pending_checksum_.reset();
}

VResult<io::Completion> LogicalLog::write_header(LogHeader h) {
  const auto bytes = h.encode();
  header_ = h;
  return write_all(*file_, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

VResult<io::Completion> LogicalLog::update_header() {
  if (header_) return write_header(*header_);
  if (offset_ != 0) return ombry::err(VarloError::internal("Logical log header not initialized"));
  LogHeader h = fresh_header();
  install_salt(h);
  return write_header(h);
}

VResult<io::Completion> LogicalLog::reset_to_fresh_header() {
  if (!header_ && offset_ != 0) {
    return ombry::err(VarloError::internal("Logical log header not initialized"));
  }
  LogHeader h = header_ ? *header_ : fresh_header();
  install_salt(h);
  header_ = h;
  io::Completion w = TRY(write_header(h));
  io::Completion t = TRY(file_->truncate(LOG_HEADER_SIZE, truncate_completion()));
  offset_ = 0;
  io::CompletionGroup group([](io::CompletionResult) {});
  group.add(w);
  group.add(t);
  return std::move(group).build();
}

VResult<std::optional<io::Completion>> LogicalLog::upgrade_header_for_log_tx(const LogRecord& rec) {
  if (!(rec.portable_changes_enabled || !rec.portable_changes.empty()) || offset_ == 0) {
    return std::optional<io::Completion>{};
  }
  if (!header_) {
    return ombry::err(
        VarloError::internal("Logical log header not initialized before portable upgrade"));
  }
  if (header_->version != 2) return std::optional<io::Completion>{};
  LogHeader h = *header_;
  h.version = 3;
  return std::optional<io::Completion>(TRY(write_header(h)));
}

VResult<io::Completion> LogicalLog::truncate(std::uint64_t ts) {
  if (max_frame_ts_ > ts) {
    io::Completion done = io::Completion::new_trunc([](io::CompletionResult) {});
    done.complete(0);
    return done;
  }
  if (!header_ && offset_ != 0) {
    return ombry::err(VarloError::internal("Logical log header not initialized"));
  }
  LogHeader h = header_ ? *header_ : fresh_header();
  install_salt(h);
  header_ = h;
  io::Completion c = TRY(file_->truncate(0, truncate_completion()));
  offset_ = 0;
  max_frame_ts_ = 0;
  return c;
}

VResult<io::Completion> LogicalLog::sync(std::uint8_t mode) {
  io::Completion c = io::Completion::new_sync([](io::CompletionResult r) {
    if (r.ok()) OMBRY_LOG(debug, kTarget, "logical_log_sync finish");
  });
  return file_->sync(std::move(c), mode);
}

VResult<std::pair<io::Completion, std::uint64_t>> LogicalLog::log_tx(LogRecord rec) {
  if (rec.tx_timestamp > max_frame_ts_) max_frame_ts_ = rec.tx_timestamp;
  const bool portable = rec.needs_portable_header();
  if (!header_ && offset_ == 0) {
    LogHeader h = fresh_header();
    h.version = portable ? 3 : 2;
    install_salt(h);
    header_ = h;
  }
  if (!header_) fatal("log header must be set before writing");
  if (portable && header_->version == 2) {
    if (offset_ != 0) {
      return ombry::err(VarloError::internal(
          "portable logical changes require logical log header upgrade before append"));
    }
    header_->version = 3;
  }
  ComposedFrame f = TRY(compose_frame(std::move(rec), offset_, *header_, running_checksum_,
                                      encryption_ ? &*encryption_ : nullptr));
  const std::uint64_t n = f.bytes.size();
  io::Completion c = TRY(write_all(*file_, offset_, std::move(f.bytes)));
  pending_checksum_ = f.checksum;
  return std::pair{std::move(c), n};
}

void LogicalLog::advance_offset_after_success(std::uint64_t bytes) {
  if (!pending_checksum_)
    fatal("advance_offset_after_success called without pending deferred write");
  if (offset_ > UINT64_MAX - bytes) fatal("logical log offset overflow");
  offset_ += bytes;
  running_checksum_ = *pending_checksum_;
  pending_checksum_.reset();
}

void LogicalLog::set_header(const LogHeader& h) {
  header_ = h;
  running_checksum_ = derive_initial_crc(h.salt);
  pending_checksum_.reset();
}

void LogicalLog::restore_after_recovery(std::uint64_t offset, std::uint32_t running_checksum) {
  offset_ = offset;
  running_checksum_ = running_checksum;
}

}  // namespace qorda_core::mvcc
