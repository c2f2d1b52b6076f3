#include "engine/core/mvcc/log/durable_storage.h"

#include <mutex>

namespace qorda_core::mvcc {

VResult<void> DurableStorage::serialize_row_version(
    LogRecord& rec, const RowVersion& v, std::optional<std::span<const std::uint8_t>> ext) {
  const RowID& id = v.row.id;
  const bool deleted = !v.end.is_none();
  if (id.row_id.is_int()) {
    std::optional<std::span<const std::uint8_t>> record;
    if (!deleted) record = v.row.payload();
    return serialize_table_row(rec, id.table_id, id.row_id.as_int(), record, v.btree_resident, ext);
  }
  return serialize_index_row(rec, id.table_id, id.row_id.as_record()->key, deleted,
                             v.btree_resident, ext);
}

VResult<void> DurableStorage::serialize_database_header(LogRecord& rec,
                                                        std::span<const std::uint8_t> header) {
  return mvcc::serialize_database_header(rec, header);
}

VResult<std::pair<std::optional<io::Completion>, std::uint64_t>> Storage::log_tx(LogRecord rec) {
  std::unique_lock lock(mu_);
  auto [c, n] = TRY(log_.log_tx(std::move(rec)));
  return std::pair{std::optional<io::Completion>(std::move(c)), n};
}

VResult<io::IOResult<void>> Storage::upgrade_header_for_log_tx(const LogRecord& rec) {
  std::unique_lock lock(mu_);
  if (upgrade_) {
    if (!upgrade_->finished()) return io::IOResult<void>::IO(*upgrade_);
    io::Completion done = *upgrade_;
    upgrade_.reset();
    if (auto e = done.get_error()) return ombry::err(VarloError::completion(*e));
    return io::IOResult<void>();
  }
  auto c = TRY(log_.upgrade_header_for_log_tx(rec));
  if (!c || c->succeeded()) return io::IOResult<void>();
  upgrade_ = *c;
  return io::IOResult<void>::IO(std::move(*c));
}

VResult<io::Completion> Storage::sync(std::uint8_t kind) {
  std::unique_lock lock(mu_);
  return log_.sync(kind);
}

VResult<io::Completion> Storage::update_header() {
  std::unique_lock lock(mu_);
  return log_.update_header();
}

VResult<io::Completion> Storage::truncate(std::uint64_t ts) {
  std::unique_lock lock(mu_);
  io::Completion c = TRY(log_.truncate(ts));
  since_checkpoint_.store(log_.offset());
  return c;
}

VResult<io::Completion> Storage::reset_to_fresh_header() {
  std::unique_lock lock(mu_);
  return log_.reset_to_fresh_header();
}

io::FileRef Storage::get_logical_log_file() {
  std::shared_lock lock(mu_);
  return log_.file();
}

std::uint64_t Storage::logical_log_offset() {
  std::shared_lock lock(mu_);
  return log_.offset();
}

bool Storage::should_checkpoint() {
  const std::int64_t t = threshold_.load();
  return t >= 0 && since_checkpoint_.load() >= static_cast<std::uint64_t>(t);
}

void Storage::advance_logical_log_offset_after_success(std::uint64_t bytes) {
  std::unique_lock lock(mu_);
  log_.advance_offset_after_success(bytes);
  since_checkpoint_.fetch_add(bytes);
}

void Storage::restore_logical_log_state_after_recovery(std::uint64_t offset,
                                                       std::uint32_t running_checksum) {
  std::unique_lock lock(mu_);
  log_.restore_after_recovery(offset, running_checksum);
  since_checkpoint_.store(offset);
}

void Storage::raise_max_frame_ts_after_recovery(std::uint64_t ts) {
  std::unique_lock lock(mu_);
  log_.raise_max_frame_ts(ts);
}

std::optional<io::EncryptionContext> Storage::encryption_ctx() {
  std::shared_lock lock(mu_);
  return log_.encryption();
}

void Storage::set_header(const LogHeader& h) {
  std::unique_lock lock(mu_);
  log_.set_header(h);
}

}  // namespace qorda_core::mvcc
