// IntegrityCk, Pagecount and MaxPgcnt: the instructions that read the file
// itself rather than rows, of the main, temp or an attached database.
#include <memory>

#include "engine/core/storage/btree/integrity_walk.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

// The pager of the database the instruction names.
VResult<std::shared_ptr<storage::Pager>> pager_of(const Program& program, std::size_t db,
                                                  const std::shared_ptr<storage::Pager>& main) {
  if (db == 0 || !program.connection) {
    if (!main) return ombry::err(VarloError::internal("no pager for the main database"));
    return main;
  }
  auto p = program.connection->pager_for_database(db);
  if (!p) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  return p;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

VResult<InsnFunctionStepResult> op_integrity_check(const Program& program, ProgramState& state,
                                                   const Insn& insn,
                                                   const std::shared_ptr<storage::Pager>& main) {
  const auto* op = TRY(insn_of<insn::IntegrityCk>(insn));
  const auto pager = TRY(pager_of(program, op->db, main));
  ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::IntegrityCheck));
  if (!slot->integrity_walk) {
    std::vector<std::int64_t> roots(op->roots.begin(), op->roots.end());
    std::vector<std::int64_t> dropped(op->dropped_roots.begin(), op->dropped_roots.end());
    std::vector<std::shared_ptr<const types::IndexInfo>> keys;
    for (const auto& index : op->root_indexes) {
      keys.push_back(index ? std::make_shared<const types::IndexInfo>(index_info_of(*index))
                           : nullptr);
    }
    slot->integrity_walk = std::make_shared<storage::btree::IntegrityWalk>(
        std::move(roots), std::move(dropped), op->max_errors, std::move(keys));
  }
  storage::btree::PagerAdapter port(pager);
  auto r = slot->integrity_walk->run(port);
  if (!r.ok()) {
    state.active_op_state.clear();
    return ombry::err(std::move(r).error());
  }
  if (r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
  std::optional<std::string> text = std::move(r.value()).value();
  state.active_op_state.clear();
  Register* dest = TRY(state.reg(op->message_register));
  if (text) {
    dest->set_value(types::Value::text(std::move(*text)));
  } else {
    dest->set_null();
  }
  return advance(state);
}

VResult<InsnFunctionStepResult> op_page_count(const Program& program, ProgramState& state,
                                              const Insn& insn,
                                              const std::shared_ptr<storage::Pager>& main) {
  const auto* op = TRY(insn_of<insn::PageCount>(insn));
  const auto pager = TRY(pager_of(program, op->db, main));
  std::uint32_t count = 0;
  // A header that cannot be read counts as an empty file, never an error.
  auto r = pager->read_header_page();
  if (r.ok()) {
    if (r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
    const storage::PageRef& page = r.value().value();
    auto bytes = page->get().as_ptr();
    if (bytes.size() >= 100) {
      pager->set_schema_cookie(be32(bytes.data() + 40));
      count = be32(bytes.data() + 28);
    }
  }
  Register* dest = TRY(state.reg(op->dest));
  dest->set_value(types::Value::integer(count));
  return advance(state);
}

VResult<InsnFunctionStepResult> op_max_pgcnt(const Program& program, ProgramState& state,
                                             const Insn& insn,
                                             const std::shared_ptr<storage::Pager>& main) {
  const auto* op = TRY(insn_of<insn::MaxPgcnt>(insn));
  const auto pager = TRY(pager_of(program, op->db, main));
  std::uint32_t result = 0;
  if (op->new_max == 0) {
    result = pager->max_page_count();
  } else {
    // Only the low 32 bits count: 4294967296 asks for 0.
    result = OMBRY_VTRY_IO(pager->set_max_page_count(static_cast<std::uint32_t>(op->new_max)));
  }
  Register* dest = TRY(state.reg(op->dest));
  dest->set_value(types::Value::integer(result));
  return advance(state);
}

}  // namespace qorda_core::vdbe
