#include "engine/core/storage/subjournal.h"

#include <algorithm>

#include "common/log.h"

namespace qorda_core::storage {

using detail::cat;

namespace {
constexpr const char* kSubjournalTarget = "engine::storage::subjournal";

void require_finished(const io::Completion& c) {
  if (!c.finished()) fatal("memory IO should complete immediately");
}
}  // namespace

VResult<std::unique_ptr<Subjournal>> Subjournal::open(const std::shared_ptr<io::IO>& memory_io) {
  io::FileRef file = TRY(memory_io->open_file("subjournal", io::OpenFlags::Create, false));
  return std::unique_ptr<Subjournal>(new Subjournal(memory_io, std::move(file)));
}

bool Subjournal::try_start_use() {
  bool expected = false;
  return in_use_.compare_exchange_strong(expected, true);
}

void Subjournal::stop_use() {
  bool expected = true;
  in_use_.compare_exchange_strong(expected, false);
}

VResult<io::Completion> Subjournal::write(std::uint64_t offset, io::BufferRef buffer,
                                          io::WriteComplete on_done) {
  io::Completion c = io::Completion::new_write(std::move(on_done));
  io::Completion issued = TRY(file_->pwrite(offset, std::move(buffer), c));
  require_finished(issued);
  return issued;
}

VResult<std::uint32_t> Subjournal::read_page_number(std::uint64_t offset) {
  io::BufferRef buf = io::Buffer::new_temporary(4);
  io::Completion c =
      io::Completion::new_read(buf, [](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok()) return std::nullopt;
        const auto expected = r.value().buf->len();
        if (static_cast<std::size_t>(std::max(r.value().bytes, 0)) < expected) {
          OMBRY_LOG(
              error, kSubjournalTarget,
              cat("subjournal short read: expected ", expected, " bytes, got ", r.value().bytes));
          return CompletionError::short_read(
              0, expected, static_cast<std::uint64_t>(std::max(r.value().bytes, 0)));
        }
        return std::nullopt;
      });
  io::Completion issued = TRY(file_->pread(offset, c));
  require_finished(issued);
  if (auto e = issued.get_error()) return ombry::err(VarloError::completion(*e));
  auto b = buf->as_slice();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

VResult<void> Subjournal::read_page(std::uint64_t offset, const PageRef& page,
                                    io::BufferRef buffer) {
  const PageNumber page_no = page->id();
  io::Completion c = io::Completion::new_read(
      std::move(buffer), [page, page_no](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok()) return std::nullopt;
        const auto expected = r.value().buf->len();
        const auto got = static_cast<std::size_t>(std::max(r.value().bytes, 0));
        if (got < expected) {
          OMBRY_LOG(error, kSubjournalTarget,
                    cat("subjournal short read on page ", page_no, ": expected ", expected,
                        " bytes, got ", got));
          return CompletionError::short_read(page_no, expected, got);
        }
        finish_read_page(page_no, r.value().buf, page);
        return std::nullopt;
      });
  io::Completion issued = TRY(file_->pread(offset, c));
  require_finished(issued);
  if (auto e = issued.get_error()) return ombry::err(VarloError::completion(*e));
  return {};
}

VResult<void> Subjournal::truncate(std::uint64_t len) {
  io::Completion c = io::Completion::new_trunc([](io::CompletionResult) {});
  io::Completion issued = TRY(file_->truncate(len, c));
  require_finished(issued);
  if (auto e = issued.get_error()) return ombry::err(VarloError::completion(*e));
  return {};
}

VResult<std::uint64_t> Subjournal::size() const { return file_->size(); }

SavepointSnapshot Savepoint::snapshot() const {
  SavepointSnapshot s;
  s.wal_position = wal_position();
  if (const auto* named = kind_.as_named()) {
    s.name = named->name;
    s.starts_transaction = named->starts_transaction;
  }
  s.start_offset = start_offset_;
  s.caller_value = caller_value_;
  s.db_size = db_size_;
  return s;
}

}  // namespace qorda_core::storage
