#include "engine/core/vdbe/insn.h"

#include <array>
#include <type_traits>

#include "common/quote.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::vdbe {

namespace {

#define OMBRY_INSN_NO_FIELD(T, name)
#define OMBRY_INSN_NAME(no, Kind, listed, handler, fields) #Kind,
constexpr std::array<std::string_view, kInsnKindCount> kNames = {
    OMBRY_INSN_TABLE(OMBRY_INSN_NAME, OMBRY_INSN_NO_FIELD)};
#undef OMBRY_INSN_NAME
#define OMBRY_INSN_LISTED(no, Kind, listed, handler, fields) listed,
constexpr std::array<std::string_view, kInsnKindCount> kListed = {
    OMBRY_INSN_TABLE(OMBRY_INSN_LISTED, OMBRY_INSN_NO_FIELD)};
#undef OMBRY_INSN_LISTED
#define OMBRY_INSN_HANDLER(no, Kind, listed, handler, fields) #handler,
constexpr std::array<std::string_view, kInsnKindCount> kHandlers = {
    OMBRY_INSN_TABLE(OMBRY_INSN_HANDLER, OMBRY_INSN_NO_FIELD)};
#undef OMBRY_INSN_HANDLER
// The table's rows are in ordinal order with no gaps: the ordinal is the
// index of every table built from it.
#define OMBRY_INSN_ORDINAL(no, Kind, listed, handler, fields) no,
constexpr std::array<std::size_t, kInsnKindCount> kOrdinals = {
    OMBRY_INSN_TABLE(OMBRY_INSN_ORDINAL, OMBRY_INSN_NO_FIELD)};
#undef OMBRY_INSN_ORDINAL
constexpr bool ordinals_in_order() {
  for (std::size_t n = 0; n < kInsnKindCount; ++n) {
    if (kOrdinals[n] != n) return false;
  }
  return true;
}
static_assert(ordinals_in_order());
#undef OMBRY_INSN_NO_FIELD

std::string quoted(std::string_view s) {
  return ombry::quote::backslashed(s, ombry::quote::Escapes::QuoteBackslash);
}

std::string collation_debug(const types::CollationSeq& c) {
  switch (c.kind()) {
    case types::CollationSeq::Kind::Unset:
      return "Unset";
    case types::CollationSeq::Kind::Binary:
      return "Binary";
    case types::CollationSeq::Kind::NoCase:
      return "NoCase";
    case types::CollationSeq::Kind::Rtrim:
      return "RTrim";
    default:
      return c.name();
  }
}

void put(std::string& out, const std::string& s) { out += quoted(s); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, double d) { out += types::Value::from_f64(d).display(); }
void put(std::string& out, const BranchOffset& b) { out += b.debug(); }
void put(std::string& out, const CmpInsFlags& f) { out += f.debug(); }
void put(std::string& out, const InsertFlags& f) { out += f.debug(); }
void put(std::string& out, const IdxInsertFlags& f) { out += f.debug(); }
void put(std::string& out, const RegisterOrLiteral& r) { out += r.debug(); }
void put(std::string& out, Cookie c) { out += cookie_name(c); }
void put(std::string& out, SavepointOp o) { out += savepoint_op_name(o); }
void put(std::string& out, SortComparatorType t) { out += sort_comparator_name(t); }
void put(std::string& out, TransactionMode m) { out += transaction_mode_name(m); }
void put(std::string& out, ResolveType r) { out += resolve_type_name(r); }
void put(std::string& out, CdcVersion v) { out += v == CdcVersion::V1 ? "V1" : "V2"; }
void put(std::string& out, const vdbe::Affinity& a) { out += a.debug_name(); }
void put(std::string& out, const types::CollationSeq& c) { out += collation_debug(c); }
void put(std::string& out, const types::Value& v) { out += v.debug(); }
void put(std::string& out, const CheckpointMode& m) {
  static constexpr std::string_view kModes[] = {"Passive", "Full", "Restart", "Truncate"};
  out += kModes[static_cast<std::size_t>(m.kind) & 3];
}
void put(std::string& out, const Subprogram& p) { out += p.debug(); }
void put(std::string& out, const FuncCtx& f) {
  out += "FuncCtx { func: ";
  out += f.func ? f.func->name() : "?";
  out += ", arg_count: " + std::to_string(f.arg_count) + " }";
}
void put(std::string& out, const AccumulatorFunc& f) { out += f.func ? f.func->name() : "?"; }
void put(std::string& out, const types::KeyInfo& k) {
  out += "KeyInfo { sort_order: ";
  out += k.sort_order == types::SortOrder::Asc ? "Asc" : "Desc";
  out += ", collation: " + collation_debug(k.collation) + " }";
}
void put(std::string& out, const SortKeySpec& k) {
  out += "(";
  out += k.order == types::SortOrder::Asc ? "Asc" : "Desc";
  out += ", ";
  out += k.collation ? "Some(" + collation_debug(*k.collation) + ")" : "None";
  out += ", ";
  out += !k.nulls ? "None" : (*k.nulls == types::NullsOrder::First ? "Some(First)" : "Some(Last)");
  out += ")";
}
void put(std::string& out, const ViewCursor& v) {
  out += "(" + quoted(v.view_name) + ", " + std::to_string(v.cursor) + ")";
}
void put(std::string& out, const SharedText& t) { out += t ? quoted(*t) : "\"\""; }
void put(std::string& out, const SharedTextList& t) {
  out += "[";
  if (t) {
    for (std::size_t i = 0; i < t->size(); ++i) out += (i ? ", " : "") + quoted((*t)[i]);
  }
  out += "]";
}
void put(std::string& out, const BTreeTableRef& t) {
  out += "BTreeTable { name: " + (t ? quoted(t->name) : std::string("\"\"")) + " }";
}
void put(std::string& out, const IndexRef& i) {
  out += "Index { name: " + (i ? quoted(i->name) : std::string("\"\"")) + " }";
}
void put(std::string& out, const ColumnRef& c) {
  out += "Column { name: " + (c && c->name ? quoted(*c->name) : std::string("None")) + " }";
}
void put(std::string& out, const std::shared_ptr<const schema::CheckConstraint>&) {
  out += "CheckConstraint";
}
void put(std::string& out, const std::shared_ptr<const schema::ForeignKey>& f) {
  out += "ForeignKey { parent_table: " + (f ? quoted(f->parent_table) : std::string("\"\"")) + " }";
}
void put(std::string& out, const ColumnDefinitionRef&) { out += "ColumnDefinition"; }
void put(std::string& out, const HashBuildDataRef& d);
void put(std::string& out, const HashDistinctDataRef& d);
void put(std::string& out, const WindowFrameDataRef& d) {
  out += "WindowFrameData";
  if (!d) return;
  out += " { buffer_id: " + std::to_string(d->buffer_id) +
         ", functions: " + std::to_string(d->functions.size()) + " }";
}

template <class T>
void put(std::string& out, const T& v) requires std::is_integral_v<T> {
  out += std::to_string(v);
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ")";
}

template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    put(out, v[i]);
  }
  out += "]";
}

void put(std::string& out, const HashBuildDataRef& d) {
  if (!d) {
    out += "HashBuildData";
    return;
  }
  out += "HashBuildData { cursor_id: " + std::to_string(d->cursor_id) +
         ", key_start_reg: " + std::to_string(d->key_start_reg) +
         ", num_keys: " + std::to_string(d->num_keys) +
         ", hash_table_id: " + std::to_string(d->hash_table_id) +
         ", mem_budget: " + std::to_string(d->mem_budget) + ", collations: ";
  put(out, d->collations);
  out += ", payload_start_reg: ";
  put(out, d->payload_start_reg);
  out += ", num_payload: " + std::to_string(d->num_payload) + ", track_matched: ";
  put(out, d->track_matched);
  out += " }";
}

void put(std::string& out, const HashDistinctDataRef& d) {
  if (!d) {
    out += "HashDistinctData";
    return;
  }
  out += "HashDistinctData { hash_table_id: " + std::to_string(d->hash_table_id) +
         ", key_start_reg: " + std::to_string(d->key_start_reg) +
         ", num_keys: " + std::to_string(d->num_keys) + ", collations: ";
  put(out, d->collations);
  out += ", target_pc: " + d->target_pc.debug() + " }";
}

}  // namespace

std::string_view insn_name(InsnKind kind) { return kNames[static_cast<std::size_t>(kind)]; }
std::string_view insn_opcode_name(InsnKind kind) { return kListed[static_cast<std::size_t>(kind)]; }
std::string_view insn_handler_name(InsnKind kind) {
  return kHandlers[static_cast<std::size_t>(kind)];
}

std::string insn_debug(const Insn& i) {
  std::string out(insn_name(i));
  bool first = true;
  visit_insn(i, [&](const auto& k) {
    insn::for_each_field(k, [&](std::string_view name, const auto& value) {
      out += first ? " { " : ", ";
      first = false;
      if (!name.empty() && name.back() == '_') name.remove_suffix(1);
      out += name;
      out += ": ";
      put(out, value);
    });
  });
  if (!first) out += " }";
  return out;
}

}  // namespace qorda_core::vdbe
