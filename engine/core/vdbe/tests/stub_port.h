// A connection for instruction tests: no interrupts, no trace, auto-commit,
// one in-memory connection state, no catalogue, no savepoints. A test
// derives from it and overrides only what its instructions look at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/schema/schema.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/connection_port.h"

namespace qorda_core::vdbe::test_support {

class StubPort : public ConnectionPort {
 public:
  bool is_interrupted() const override { return false; }
  bool is_closed() const override { return false; }
  bool should_interrupt_for_progress(std::uint64_t) override { return false; }
  bool trace_enabled() const override { return false; }
  storage::PagerConnection& pager_connection() override { return conn; }
  std::shared_ptr<storage::Pager> pager_for_database(std::size_t) override { return nullptr; }
  std::uintptr_t database_identity() const override { return 1; }
  std::uint64_t schema_generation() const override { return 0; }
  bool auto_commit() const override { return true; }
  void set_auto_commit(bool) override {}
  std::int64_t changes() const override { return 0; }
  std::int64_t total_changes() const override { return 0; }
  void set_changes(std::int64_t) override {}
  void add_total_changes(std::int64_t) override {}
  std::int64_t last_insert_rowid() const override { return 0; }
  void set_last_insert_rowid(std::int64_t) override {}
  std::shared_ptr<const schema::Schema> schema(std::size_t) const override { return nullptr; }
  VResult<schema::Schema*> schema_for_change(std::size_t) override {
    return ombry::err(VarloError::internal("no schema here"));
  }
  VResult<void> reparse_schema(std::size_t, const std::optional<std::string>&) override {
    return {};
  }
  const CollationLookup* collations() const override { return nullptr; }
  VResult<void> push_named_savepoint_frame(std::string, bool) override { return {}; }
  void release_named_savepoint_frame(std::string_view) override {}
  VResult<bool> rollback_to_named_savepoint_frame(std::string_view) override { return false; }
  void clear_named_savepoint_frames() override {}
  std::int32_t active_writes() const override { return 0; }
  bool read_only() const override { return false; }

  storage::ConnectionState conn;
};

}  // namespace qorda_core::vdbe::test_support
