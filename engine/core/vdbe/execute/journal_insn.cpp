// Handlers of Checkpoint and JournalMode. A checkpoint writes the busy
// flag, the log's size and the frames now in the database file into three
// registers; a plain checkpoint that is refused (busy, locked) reports 1 in
// the first, but an I/O failure is an error. The journal mode lives only in
// header bytes 18 and 19; every writable file is in WAL mode from its open
// on, so a query answers and a change to any other mode answers the mode
// unchanged.
#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

constexpr std::string_view kTarget = "vdbe::checkpoint";

VResult<void> set_checkpoint_result(ProgramState& state, std::size_t dest, std::int64_t busy,
                                    std::int64_t log, std::int64_t done) {
  TRY(state.check_range(dest, 3));
  state.registers[dest].set_value(types::Value::integer(busy));
  state.registers[dest + 1].set_value(types::Value::integer(log));
  state.registers[dest + 2].set_value(types::Value::integer(done));
  return {};
}

// Errors of the storage itself; a refusal to run (busy, locked) is not one.
bool is_io_failure(const VarloError& e) {
  switch (e.kind()) {
    case VarloError::Kind::CompletionError:
    case VarloError::Kind::Corrupt:
    case VarloError::Kind::DatabaseFull:
    case VarloError::Kind::OutOfMemory:
    case VarloError::Kind::InternalError:
      return true;
    default:
      return false;
  }
}

std::string_view mode_name(std::uint8_t version) {
  switch (version) {
    case 1:
      return "delete";
    case 2:
      return "wal";
    case 255:
      return "mvcc";
    default:
      return "";
  }
}

// The journal mode a pragma names, lower-cased, or empty when it is none.
std::string parse_mode(std::string_view text) {
  std::string m = ombry::ascii::lower(text);
  if (m == "experimental_mvcc") m = "mvcc";
  for (const char* known : {"delete", "truncate", "persist", "memory", "wal", "off", "mvcc"}) {
    if (m == known) return m;
  }
  return std::string();
}

}  // namespace

Step op_checkpoint(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Checkpoint>(i));
  if (!program.connection) {
    return ombry::err(VarloError::internal("program runs without a connection"));
  }
  ConnectionPort* c = program.connection.get();
  if (!c->auto_commit()) return ombry::err(VarloError::table_locked());
  // The temporary database before its first use has no log (and asking
  // for its pager would make it).
  if (k->database == 1 && !c->has_temp_objects()) {
    TRY(set_checkpoint_result(state, k->dest, 0, -1, -1));
    return advance(state);
  }
  auto pager = c->pager_for_database(k->database);
  if (!pager) {
    // The temporary database before its first use has no log.
    if (k->database == 1) {
      TRY(set_checkpoint_result(state, k->dest, 0, -1, -1));
      return advance(state);
    }
    return ombry::err(VarloError::internal("no such database: " + std::to_string(k->database)));
  }
  if (!pager->wal()) {
    TRY(set_checkpoint_result(state, k->dest, 0, -1, -1));
    return advance(state);
  }
  // In multi-version mode the checkpoint folds the store into the B-trees,
  // which also empties the write-ahead log.
  if (k->database == 0 && c->mv_store()) {
    auto done = c->checkpoint_mv_store();
    if (!done.ok()) {
      if (is_io_failure(done.error())) return ombry::err(std::move(done).error());
      TRY(set_checkpoint_result(state, k->dest, 1, -1, -1));
      return advance(state);
    }
    TRY(set_checkpoint_result(state, k->dest, 0, 0, 0));
    return advance(state);
  }
  using Kind = storage::CheckpointMode::Kind;
  if ((k->checkpoint_mode.kind == Kind::Restart || k->checkpoint_mode.kind == Kind::Truncate) &&
      pager->wal()->holds_read_lock()) {
    pager->end_read_tx();
  }
  auto r = pager->checkpoint(k->checkpoint_mode, c->pager_connection().sync_mode(), true);
  state.checkpoint_pager.reset();
  if (!r.ok()) {
    VarloError e = std::move(r).error();
    OMBRY_LOG(debug, kTarget, "PRAGMA wal_checkpoint failed: " + e.to_string());
    pager->cleanup_after_checkpoint_failure();
    if (is_io_failure(e)) return ombry::err(std::move(e));
    TRY(state.check_range(k->dest, 3));
    state.registers[k->dest].set_value(types::Value::integer(1));
    return advance(state);
  }
  if (r.value().is_io()) {
    state.checkpoint_pager = pager;
    return InsnFunctionStepResult::wait(std::move(r.value()).io());
  }
  const storage::CheckpointResult done = std::move(r.value()).value();
  TRY(set_checkpoint_result(state, k->dest, 0, static_cast<std::int64_t>(done.wal_max_frame),
                            static_cast<std::int64_t>(done.wal_total_backfilled)));
  return advance(state);
}

Step op_journal_mode(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::JournalMode>(i));
  if (!program.connection) {
    return ombry::err(VarloError::internal("program runs without a connection"));
  }
  ConnectionPort* c = program.connection.get();
  auto pager = c->pager_for_database(k->db);
  if (!pager) return ombry::err(VarloError::internal("no such database: " + std::to_string(k->db)));
  std::uint8_t version = 2;
  if (k->db == 0 && c->mv_store()) {
    version = 255;
  } else if (pager->db_initialized()) {
    version = OMBRY_VTRY_IO(
        pager->with_header([](const storage::DatabaseHeader& h) { return h.read_version.value; }));
  }
  const std::string_view current = mode_name(version);
  if (current.empty()) {
    return ombry::err(VarloError::corrupt("Invalid read_version: " + std::to_string(version)));
  }
  auto answer = [&](std::string_view name) -> Step {
    TRY(state.reg(k->dest))->set_value(types::Value::text(std::string(name)));
    return advance(state);
  };
  if (!k->new_mode) return answer(current);
  const std::string wanted = parse_mode(*k->new_mode);
  if (wanted != "wal" && wanted != "mvcc") return answer(current);
  if (wanted == current || k->db != 0) return answer(current);
  if (c->read_only()) return ombry::err(VarloError::read_only());
  if (wanted == "mvcc" || current == "mvcc") {
    TRY(c->switch_journal_mode_mvcc(wanted == "mvcc"));
    return answer(wanted);
  }
  // A writable rollback-journal file is switched to WAL when it is opened,
  // so only a read-only one (refused above) can be in another mode here.
  return ombry::err(VarloError::internal("a writable database outside WAL mode"));
}

}  // namespace qorda_core::vdbe
