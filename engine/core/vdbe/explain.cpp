#include "engine/core/vdbe/explain.h"

#include <set>
#include <type_traits>

#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/function.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::vdbe {

namespace {

using I = std::int64_t;
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num_i(I v) { return std::to_string(v); }
I off(const BranchOffset& b) { return b.to_debug_int(); }
std::string off_s(const BranchOffset& b) { return std::to_string(b.to_debug_int()); }
types::Value text(std::string s) { return types::Value::text(std::move(s)); }

std::string collation_display(const types::CollationSeq& c) {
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

struct Names {
  const PreparedProgram& p;
  std::set<std::size_t> ephemeral;

  explicit Names(const PreparedProgram& prog) : p(prog) {
    for (const auto& [i, e] : p.insns) {
      (void)e;
      if (auto* o = i.get_if<insn::OpenEphemeral>()) ephemeral.insert(o->cursor_id);
      if (auto* o = i.get_if<insn::OpenAutoindex>()) ephemeral.insert(o->cursor_id);
      if (auto* o = i.get_if<insn::OpenDup>()) ephemeral.insert(o->new_cursor_id);
    }
  }

  const CursorType* type(std::size_t c) const {
    return c < p.cursor_ref.size() ? &p.cursor_ref[c].second : nullptr;
  }

  std::string display_name(std::size_t c) const {
    const CursorType* t = type(c);
    std::string name;
    if (t) {
      switch (t->kind) {
        case CursorType::Kind::BTreeTable:
        case CursorType::Kind::MaterializedView:
          name = t->table ? t->table->name : "";
          break;
        case CursorType::Kind::BTreeIndex:
          name = t->index ? t->index->name : "";
          break;
        case CursorType::Kind::Pseudo:
          name = "pseudo";
          break;
        case CursorType::Kind::Sorter:
          name = "sorter";
          break;
        default:
          break;
      }
    }
    if (!ephemeral.empty() && ephemeral.count(c)) return "ephemeral(" + name + ")";
    return name;
  }

  std::string kind_word(std::size_t c) const {
    if (c >= p.cursor_ref.size() || !p.cursor_ref[c].first) return "";
    return p.cursor_ref[c].first->index ? "index" : "table";
  }

  std::string label(std::size_t c) const {
    if (c >= p.cursor_ref.size() || !p.cursor_ref[c].first) return "cursor " + num(c);
    return "cursor " + num(c) + " for " + kind_word(c) + " " + display_name(c);
  }

  std::string column_name(std::size_t c, std::size_t col) const {
    const CursorType* t = type(c);
    if (t) {
      if ((t->kind == CursorType::Kind::BTreeTable ||
           t->kind == CursorType::Kind::MaterializedView) &&
          t->table && col < t->table->columns.size() && t->table->columns[col].name) {
        return *t->table->columns[col].name;
      }
      if (t->kind == CursorType::Kind::BTreeIndex && t->index && col < t->index->columns.size()) {
        return t->index->columns[col].name;
      }
    }
    return "column " + num(col);
  }
};

std::string shared(const std::shared_ptr<const std::string>& t) { return t ? *t : std::string(); }

// " payload=r[a]..r[b]" for an instruction that carries payload registers.
std::string payload_suffix(const std::optional<std::size_t>& first, std::size_t count) {
  if (!first) return "";
  return " payload=r[" + num(*first) + "]..r[" + num(*first + count - 1) + "]";
}

std::string i64_list(const std::vector<std::int64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

std::string range_comment(std::size_t start, std::size_t count) {
  return "key=[" + num(start) + ".." + num(start + count - 1) + "]";
}

ExplainRow render(const Names& n, const Insn& insn) {
  ExplainRow r;
  r.opcode = insn_opcode_name(insn_kind(insn));
  visit_insn(insn, [&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, insn::Init>) {
      r.p2 = off(k.target_pc);
      r.comment = "Start at " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Goto>) {
      r.p2 = off(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Gosub>) {
      r.p1 = k.return_reg, r.p2 = off(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Return>) {
      r.p1 = k.return_reg, r.p3 = k.can_fallthrough;
    } else if constexpr (std::is_same_v<K, insn::Jump>) {
      r.p1 = off(k.target_pc_lt), r.p2 = off(k.target_pc_eq), r.p3 = off(k.target_pc_gt);
    } else if constexpr (std::is_same_v<K, insn::If> || std::is_same_v<K, insn::IfNot>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc), r.p3 = k.jump_if_null;
      r.comment = std::string(std::is_same_v<K, insn::If> ? "if r[" : "if !r[") + num(k.reg) +
                  "] goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::IfPos>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc), r.p3 = k.decrement_by;
      r.comment = "r[" + num(k.reg) + "]>0 -> r[" + num(k.reg) + "]-=" + num(k.decrement_by) +
                  ", goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::IfNeg>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc);
      r.comment = "if (r[" + num(k.reg) + "] < 0) goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::IsNull>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc);
      r.comment = "if (r[" + num(k.reg) + "]==NULL) goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::NotNull>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc);
      r.comment = "r[" + num(k.reg) + "]!=NULL -> goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::DecrJumpZero>) {
      r.p1 = k.reg, r.p2 = off(k.target_pc);
      r.comment = "if (--r[" + num(k.reg) + "]==0) goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Once>) {
      r.p1 = off(k.target_pc_when_reentered);
      r.comment = "goto " + off_s(k.target_pc_when_reentered);
    } else if constexpr (std::is_same_v<K, insn::InitCoroutine>) {
      r.p1 = k.yield_reg, r.p2 = off(k.jump_on_definition), r.p3 = off(k.start_offset);
    } else if constexpr (std::is_same_v<K, insn::EndCoroutine>) {
      r.p1 = k.yield_reg;
    } else if constexpr (std::is_same_v<K, insn::Yield>) {
      r.p1 = k.yield_reg, r.p2 = off(k.end_offset);
    } else if constexpr (std::is_same_v<K, insn::Halt>) {
      r.p1 = k.err_code;
      r.p2 = k.on_error ? 1 + static_cast<I>(*k.on_error) : 0;
      r.p3 = k.description_reg ? *k.description_reg : 0;
      r.p4 = text(k.description);
    } else if constexpr (std::is_same_v<K, insn::HaltIfNull>) {
      r.p1 = k.err_code, r.p3 = k.target_reg;
      r.p4 = text(k.description);
    } else if constexpr (std::is_same_v<K, insn::Explain>) {
      r.p1 = k.p1, r.p2 = k.p2 ? *k.p2 : 0;
      r.p4 = text(k.detail);
    } else if constexpr (std::is_same_v<K, insn::ResultRow>) {
      r.p1 = k.start_reg, r.p2 = k.count;
      r.comment = k.count == 1 ? "output=r[" + num(k.start_reg) + "]"
                               : "output=r[" + num(k.start_reg) + ".." +
                                     num(k.start_reg + k.count - 1) + "]";
    } else if constexpr (std::is_same_v<K, insn::OffsetLimit>) {
      r.p1 = k.limit_reg, r.p2 = k.combined_reg, r.p3 = k.offset_reg;
      r.comment = "if r[" + num(k.limit_reg) + "]>0 then r[" + num(k.combined_reg) + "]=r[" +
                  num(k.limit_reg) + "]+max(0,r[" + num(k.offset_reg) + "]) else r[" +
                  num(k.combined_reg) + "]=(-1)";
    } else if constexpr (std::is_same_v<K, insn::Null> || std::is_same_v<K, insn::BeginSubrtn>) {
      if constexpr (std::is_same_v<K, insn::Null>) {
        r.p2 = k.dest, r.p3 = k.dest_end ? *k.dest_end : 0;
      } else {
        r.p1 = k.dest, r.p2 = k.dest_end ? *k.dest_end : 0;
      }
      r.comment = k.dest_end ? "r[" + num(k.dest) + ".." + num(*k.dest_end) + "]=NULL"
                             : "r[" + num(k.dest) + "]=NULL";
    } else if constexpr (std::is_same_v<K, insn::Integer>) {
      r.p1 = k.value, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=" + num_i(k.value);
    } else if constexpr (std::is_same_v<K, insn::Int64>) {
      r.p2 = k.out_reg, r.p4 = types::Value::integer(k.value);
      r.comment = "r[" + num(k.out_reg) + "]=" + num_i(k.value);
    } else if constexpr (std::is_same_v<K, insn::Real>) {
      r.p2 = k.dest, r.p4 = types::Value::from_f64(k.value);
      r.comment = "r[" + num(k.dest) + "]=" + types::Value::from_f64(k.value).display();
    } else if constexpr (std::is_same_v<K, insn::String8>) {
      r.p2 = k.dest, r.p4 = text(k.value);
      r.comment = "r[" + num(k.dest) + "]='" + k.value + "'";
    } else if constexpr (std::is_same_v<K, insn::Blob>) {
      r.p2 = k.dest, r.p4 = types::Value::blob(types::Blob(k.value));
      r.comment = "r[" + num(k.dest) + "]=" +
                  numeric::utf8_lossy(std::string_view(
                      reinterpret_cast<const char*>(k.value.data()), k.value.size())) +
                  " (len=" + num(k.value.size()) + ")";
    } else if constexpr (std::is_same_v<K, insn::Variable>) {
      r.p1 = k.index, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=parameter(" + num(k.index) + ")";
    } else if constexpr (std::is_same_v<K, insn::Move>) {
      r.p1 = k.source_reg, r.p2 = k.dest_reg, r.p3 = k.count;
      r.comment = "r[" + num(k.dest_reg) + ".." + num(k.dest_reg + k.count - 1) + "]=r[" +
                  num(k.source_reg) + ".." + num(k.source_reg + k.count - 1) + "]";
    } else if constexpr (std::is_same_v<K, insn::Copy>) {
      r.p1 = k.src_reg, r.p2 = k.dst_reg, r.p3 = k.extra_amount;
      r.comment = "r[" + num(k.dst_reg) + "]=r[" + num(k.src_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::SoftNull>) {
      r.p1 = k.reg;
    } else if constexpr (std::is_same_v<K, insn::AddImm>) {
      r.p1 = k.register_, r.p2 = k.value;
      r.comment = "r[" + num(k.register_) + "]=r[" + num(k.register_) + "]+" + num_i(k.value);
    } else if constexpr (std::is_same_v<K, insn::MemMax>) {
      r.p1 = k.dest_reg, r.p2 = k.src_reg;
      r.comment =
          "r[" + num(k.dest_reg) + "]=Max(r[" + num(k.dest_reg) + "],r[" + num(k.src_reg) + "])";
    } else if constexpr (std::is_same_v<K, insn::RealAffinity>) {
      r.p1 = k.register_;
    } else if constexpr (std::is_same_v<K, insn::Cast>) {
      r.p1 = k.reg;
      r.comment = "affinity(r[" + num(k.reg) + "]=" + std::string(k.affinity.debug_name()) + ")";
    } else if constexpr (std::is_same_v<K, insn::Affinity>) {
      r.p1 = k.start_reg, r.p2 = k.count;
      std::string list;
      for (std::size_t i = 0; i < k.affinities.size(); ++i) {
        if (i) list += ", ";
        list += k.affinities[i];
      }
      r.comment = "r[" + num(k.start_reg) + ".." + num(k.start_reg + k.count) + "] = " + list;
    } else if constexpr (std::is_same_v<K, insn::MustBeInt>) {
      r.p1 = k.reg, r.p2 = k.target_pc ? k.target_pc->as_offset_int() : 0;
    } else if constexpr (std::is_same_v<K, insn::CollSeq>) {
      r.p1 = k.reg ? *k.reg : 0;
      r.p4 = text(collation_display(k.collation));
      r.comment = "collation=" + collation_display(k.collation);
    } else if constexpr (std::is_same_v<K, insn::Add> || std::is_same_v<K, insn::Subtract> ||
                         std::is_same_v<K, insn::Multiply> || std::is_same_v<K, insn::Divide> ||
                         std::is_same_v<K, insn::Remainder> || std::is_same_v<K, insn::BitAnd> ||
                         std::is_same_v<K, insn::BitOr>) {
      const char* op = std::is_same_v<K, insn::Add>         ? "+"
                       : std::is_same_v<K, insn::Subtract>  ? "-"
                       : std::is_same_v<K, insn::Multiply>  ? "*"
                       : std::is_same_v<K, insn::Divide>    ? "/"
                       : std::is_same_v<K, insn::Remainder> ? "%"
                       : std::is_same_v<K, insn::BitAnd>    ? "&"
                                                            : "|";
      r.p1 = k.lhs, r.p2 = k.rhs, r.p3 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=r[" + num(k.lhs) + "]" + op + "r[" + num(k.rhs) + "]";
    } else if constexpr (std::is_same_v<K, insn::ShiftLeft> ||
                         std::is_same_v<K, insn::ShiftRight> || std::is_same_v<K, insn::Concat> ||
                         std::is_same_v<K, insn::And> || std::is_same_v<K, insn::Or>) {
      r.p1 = k.rhs, r.p2 = k.lhs, r.p3 = k.dest;
      const std::string d = "r[" + num(k.dest) + "]=", l = "r[" + num(k.lhs) + "]",
                        rr = "r[" + num(k.rhs) + "]";
      if constexpr (std::is_same_v<K, insn::ShiftLeft>) r.comment = d + l + " << " + rr;
      if constexpr (std::is_same_v<K, insn::ShiftRight>) r.comment = d + l + " >> " + rr;
      if constexpr (std::is_same_v<K, insn::Concat>) r.comment = d + l + " + " + rr;
      if constexpr (std::is_same_v<K, insn::And>) r.comment = d + "(" + l + " && " + rr + ")";
      if constexpr (std::is_same_v<K, insn::Or>) r.comment = d + "(" + l + " || " + rr + ")";
    } else if constexpr (std::is_same_v<K, insn::BitNot> || std::is_same_v<K, insn::Not>) {
      r.p1 = k.reg, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=" + (std::is_same_v<K, insn::Not> ? "!" : "~") + "r[" +
                  num(k.reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::IsTrue>) {
      r.p1 = k.reg, r.p2 = k.dest, r.p3 = k.null_value, r.p5 = k.invert;
      r.comment = "r[" + num(k.dest) + "] = IsTrue(r[" + num(k.reg) +
                  "], null=" + num(k.null_value) + ", invert=" + num(k.invert) + ")";
    } else if constexpr (std::is_same_v<K, insn::Eq> || std::is_same_v<K, insn::Ne> ||
                         std::is_same_v<K, insn::Lt> || std::is_same_v<K, insn::Le> ||
                         std::is_same_v<K, insn::Gt> || std::is_same_v<K, insn::Ge>) {
      const char* op = std::is_same_v<K, insn::Eq>   ? "=="
                       : std::is_same_v<K, insn::Ne> ? "!="
                       : std::is_same_v<K, insn::Lt> ? "<"
                       : std::is_same_v<K, insn::Le> ? "<="
                       : std::is_same_v<K, insn::Gt> ? ">"
                                                     : ">=";
      r.p1 = k.lhs, r.p2 = k.rhs, r.p3 = off(k.target_pc);
      r.p4 = text(k.collation ? k.collation->name() : "");
      r.comment =
          "if r[" + num(k.lhs) + "]" + op + "r[" + num(k.rhs) + "] goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Compare>) {
      r.p1 = k.start_reg_a, r.p2 = k.start_reg_b, r.p3 = k.count;
      std::string names;
      for (std::size_t i = 0; i < k.key_info.size(); ++i) {
        if (i) names += ", ";
        names += k.key_info[i].collation.name();
      }
      r.p4 = text("k(" + num(k.count) + ", " + names + ")");
      r.comment = "r[" + num(k.start_reg_a) + ".." + num(k.start_reg_a + k.count - 1) + "]==r[" +
                  num(k.start_reg_b) + ".." + num(k.start_reg_b + k.count - 1) + "]";
    } else if constexpr (std::is_same_v<K, insn::Function>) {
      r.p1 = k.constant_mask, r.p2 = k.start_reg, r.p3 = k.dest;
      const std::string fname = k.func.func ? std::string(k.func.func->name()) : "";
      r.p4 = text(fname == "like" ? "like(" + num(k.func.arg_count) + ")" : fname);
      const std::size_t a = k.func.arg_count;
      r.comment = a == 0   ? "r[" + num(k.dest) + "]=func()"
                  : a == 1 ? "r[" + num(k.dest) + "]=func(r[" + num(k.start_reg) + "])"
                           : "r[" + num(k.dest) + "]=func(r[" + num(k.start_reg) + ".." +
                                 num(k.start_reg + a - 1) + "])";
    } else if constexpr (std::is_same_v<K, insn::AggStep>) {
      r.p2 = k.col, r.p3 = k.acc_reg;
      r.p4 = text(k.func.func ? std::string(k.func.func->name()) : "");
      r.comment = "accum=r[" + num(k.acc_reg) + "] step(r[" + num(k.col) + "])";
    } else if constexpr (std::is_same_v<K, insn::AggFinal>) {
      r.p2 = k.register_;
      r.p4 = text(k.func.func ? std::string(k.func.func->name()) : "");
      r.comment = "accum=r[" + num(k.register_) + "]";
    } else if constexpr (std::is_same_v<K, insn::AggValue>) {
      r.p2 = k.acc_reg, r.p3 = k.dest_reg;
      r.p4 = text(k.func.func ? std::string(k.func.func->name()) : "");
      r.comment = "accum=r[" + num(k.acc_reg) + "] dest=r[" + num(k.dest_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::OpenRead>) {
      r.p1 = k.cursor_id, r.p2 = k.root_page, r.p3 = k.db;
      const CursorType* t = n.type(k.cursor_id);
      r.p4 = text(t ? t->get_explain_description() : "");
      r.comment = n.kind_word(k.cursor_id) + "=" + n.display_name(k.cursor_id) +
                  ", root=" + num_i(k.root_page) + ", iDb=" + num(k.db);
    } else if constexpr (std::is_same_v<K, insn::OpenWrite>) {
      r.p1 = k.cursor_id, r.p2 = k.root_page.n, r.p3 = k.db;
      r.comment = "root=" + k.root_page.display() + "; iDb=" + num(k.db);
    } else if constexpr (std::is_same_v<K, insn::OpenPseudo>) {
      r.p1 = k.cursor_id, r.p2 = k.content_reg, r.p3 = k.num_fields;
      r.comment = num(k.num_fields) + " columns in r[" + num(k.content_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::OpenEphemeral>) {
      r.p1 = k.cursor_id, r.p2 = k.is_table;
      r.comment = "cursor=" + num(k.cursor_id) + " is_table=" + (k.is_table ? "true" : "false");
    } else if constexpr (std::is_same_v<K, insn::OpenDup>) {
      r.p1 = k.new_cursor_id, r.p2 = k.original_cursor_id;
      r.comment =
          "new_cursor=" + num(k.new_cursor_id) + ", original_cursor=" + num(k.original_cursor_id);
    } else if constexpr (std::is_same_v<K, insn::Close> || std::is_same_v<K, insn::SeekEnd>) {
      r.p1 = k.cursor_id;
    } else if constexpr (std::is_same_v<K, insn::NullRow>) {
      r.p1 = k.cursor_id;
      r.comment = "Set cursor " + num(k.cursor_id) + " to a (pseudo) NULL row";
    } else if constexpr (std::is_same_v<K, insn::SorterOpen>) {
      r.p1 = k.cursor_id, r.p2 = k.columns;
      std::string keys;
      for (std::size_t i = 0; i < k.order_collations_nulls.size(); ++i) {
        const auto& s = k.order_collations_nulls[i];
        if (i) keys += ",";
        keys += s.order == types::SortOrder::Desc ? "-" : "";
        keys += s.collation ? collation_display(*s.collation) : "B";
        if (s.nulls) keys += *s.nulls == types::NullsOrder::First ? " NF" : " NL";
      }
      r.p4 = text("k(" + num(k.order_collations_nulls.size()) + "," + keys + ")");
      r.comment = "cursor=" + num(k.cursor_id);
    } else if constexpr (std::is_same_v<K, insn::ResetSorter>) {
      r.p1 = k.cursor_id;
      r.comment = "cursor=" + num(k.cursor_id);
    } else if constexpr (std::is_same_v<K, insn::Rewind>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_empty);
      r.comment = "Rewind " + n.kind_word(k.cursor_id) + " " + n.display_name(k.cursor_id);
    } else if constexpr (std::is_same_v<K, insn::Last> || std::is_same_v<K, insn::SorterSort>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_empty);
    } else if constexpr (std::is_same_v<K, insn::Next> || std::is_same_v<K, insn::SorterNext>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_next);
    } else if constexpr (std::is_same_v<K, insn::Prev>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_prev);
    } else if constexpr (std::is_same_v<K, insn::SeekRowid>) {
      r.p1 = k.cursor_id, r.p2 = k.src_reg, r.p3 = off(k.target_pc);
      r.comment = "if (r[" + num(k.src_reg) + "]!=" + n.label(k.cursor_id) + ".rowid) goto " +
                  off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::DeferredSeek>) {
      r.p1 = k.index_cursor_id, r.p2 = k.table_cursor_id;
    } else if constexpr (std::is_same_v<K, insn::SeekGE> || std::is_same_v<K, insn::SeekGT> ||
                         std::is_same_v<K, insn::SeekLE> || std::is_same_v<K, insn::SeekLT> ||
                         std::is_same_v<K, insn::IdxGE> || std::is_same_v<K, insn::IdxGT> ||
                         std::is_same_v<K, insn::IdxLE> || std::is_same_v<K, insn::IdxLT>) {
      r.p1 = k.cursor_id, r.p2 = off(k.target_pc), r.p3 = k.start_reg;
      r.comment = range_comment(k.start_reg, k.num_regs);
    } else if constexpr (std::is_same_v<K, insn::NotExists>) {
      r.p1 = k.cursor, r.p2 = off(k.target_pc), r.p3 = k.rowid_reg;
    } else if constexpr (std::is_same_v<K, insn::NoConflict>) {
      r.p1 = k.cursor_id, r.p2 = off(k.target_pc), r.p3 = k.record_reg;
      r.p4 = text(num(k.num_regs));
      r.comment = k.num_regs == 0 ? "key=r[" + num(k.record_reg) + "]"
                                  : "key=r[" + num(k.record_reg) + ".." +
                                        num(k.record_reg + k.num_regs - 1) + "]";
    } else if constexpr (std::is_same_v<K, insn::Found> || std::is_same_v<K, insn::NotFound>) {
      r.p1 = k.cursor_id, r.p2 = off(k.target_pc), r.p3 = k.record_reg;
      r.comment = std::string("if ") + (std::is_same_v<K, insn::NotFound> ? "not " : "") +
                  "found goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::Count>) {
      r.p1 = k.cursor_id, r.p2 = k.target_reg, r.p3 = k.exact ? 0 : 1;
    } else if constexpr (std::is_same_v<K, insn::Column>) {
      r.p1 = k.cursor_id, r.p2 = k.column, r.p3 = k.dest;
      if (k.default_) r.p4 = *k.default_;
      r.comment = "r[" + num(k.dest) + "]=" + n.display_name(k.cursor_id) + "." +
                  n.column_name(k.cursor_id, k.column);
    } else if constexpr (std::is_same_v<K, insn::ColumnHasField>) {
      r.p1 = k.cursor_id, r.p2 = k.column, r.p3 = off(k.target_pc);
      r.comment = "if cursor " + num(k.cursor_id) + " record has field " + num(k.column) +
                  " goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::RowData>) {
      r.p1 = k.cursor_id, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "] = data";
    } else if constexpr (std::is_same_v<K, insn::RowId>) {
      r.p1 = k.cursor_id, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=" + n.display_name(k.cursor_id) + ".rowid";
    } else if constexpr (std::is_same_v<K, insn::IdxRowId>) {
      r.p1 = k.cursor_id, r.p2 = k.dest;
      r.comment = "r[" + num(k.dest) + "]=" + n.label(k.cursor_id) + ".rowid";
    } else if constexpr (std::is_same_v<K, insn::MakeRecord>) {
      r.p1 = k.start_reg, r.p2 = k.count, r.p3 = k.dest_reg;
      const std::uint16_t last = static_cast<std::uint16_t>(k.start_reg + k.count - 1);
      r.comment = "r[" + num(k.dest_reg) + "]=mkrec(r[" + num(k.start_reg) + ".." + num(last) +
                  "])" + (k.index_name ? "; for " + *k.index_name : std::string());
    } else if constexpr (std::is_same_v<K, insn::Insert>) {
      r.p1 = k.cursor, r.p2 = k.record_reg, r.p3 = k.key_reg, r.p5 = k.flag.bits;
      r.p4 = text(k.table_name);
      r.comment = "intkey=r[" + num(k.key_reg) + "] data=r[" + num(k.record_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::Delete>) {
      r.p1 = k.cursor_id, r.p4 = text(k.table_name);
    } else if constexpr (std::is_same_v<K, insn::IdxInsert>) {
      r.p1 = k.cursor_id, r.p2 = k.record_reg, r.p3 = k.unpacked_start ? *k.unpacked_start : 0;
      r.p5 = k.flags.bits;
      r.comment = "key=r[" + num(k.record_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::IdxDelete>) {
      r.p1 = k.cursor_id, r.p2 = k.start_reg, r.p3 = k.num_regs;
      r.p5 = k.raise_error_if_no_matching_entry;
    } else if constexpr (std::is_same_v<K, insn::NewRowid>) {
      r.p1 = k.cursor, r.p2 = k.rowid_reg, r.p3 = k.prev_largest_reg;
      r.comment = "r[" + num(k.rowid_reg) + "]=rowid";
    } else if constexpr (std::is_same_v<K, insn::SorterInsert>) {
      r.p1 = k.cursor_id, r.p2 = k.record_reg, r.p4 = types::Value::integer(0);
      r.comment = "key=r[" + num(k.record_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::SorterData>) {
      r.p1 = k.cursor_id, r.p2 = k.dest_reg, r.p3 = k.pseudo_cursor;
      r.comment = "r[" + num(k.dest_reg) + "]=data";
    } else if constexpr (std::is_same_v<K, insn::SorterCompare>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_when_nonequal), r.p3 = k.sorted_record_reg;
      r.p4 = text(num(k.num_regs));
    } else if constexpr (std::is_same_v<K, insn::Transaction>) {
      r.p1 = k.db, r.p2 = static_cast<I>(k.tx_mode), r.p3 = k.schema_cookie;
      r.comment = "iDb=" + num(k.db) + " tx_mode=" + std::string(transaction_mode_name(k.tx_mode));
    } else if constexpr (std::is_same_v<K, insn::AutoCommit>) {
      r.p1 = k.auto_commit, r.p2 = k.rollback;
      r.comment = std::string("auto_commit=") + (k.auto_commit ? "true" : "false") +
                  ", rollback=" + (k.rollback ? "true" : "false");
    } else if constexpr (std::is_same_v<K, insn::ReadCookie>) {
      r.p1 = k.db, r.p2 = k.dest, r.p3 = static_cast<I>(k.cookie);
    } else if constexpr (std::is_same_v<K, insn::SetCookie>) {
      r.p1 = k.db, r.p2 = static_cast<I>(k.cookie), r.p3 = k.value, r.p5 = k.p5;
    } else if constexpr (std::is_same_v<K, insn::CreateBtree>) {
      r.p1 = k.db, r.p2 = k.root, r.p3 = k.flags;
      r.comment = "r[" + num(k.root) + "]=root iDb=" + num(k.db) + " flags=" + num(k.flags);
    } else if constexpr (std::is_same_v<K, insn::ParseSchema>) {
      r.p1 = k.db;
      const std::string w = k.where_clause ? *k.where_clause : "NULL";
      r.p4 = text(w);
      r.comment = w;
    } else if constexpr (std::is_same_v<K, insn::Program>) {
      r.p1 = k.param_registers.empty() ? 0 : static_cast<I>(k.param_registers.front());
      r.p2 = off(k.ignore_jump_target), r.p3 = static_cast<I>(k.param_registers.size());
      const std::string sql = k.program.held() ? k.program.held()->sql : std::string();
      r.p4 = text(sql);
      r.comment = "subprogram=" + sql;
    } else if constexpr (std::is_same_v<K, insn::RegCopyOffset>) {
      r.p1 = k.src, r.p2 = k.base, r.p3 = k.offset_reg;
    } else if constexpr (std::is_same_v<K, insn::ZeroOrNull>) {
      r.p1 = k.rg1, r.p2 = k.dest, r.p3 = k.rg2;
      r.comment = "((r[" + num(k.rg1) + "]=NULL)|(r[" + num(k.rg2) + "]=NULL)) ? r[" + num(k.dest) +
                  "]=NULL : r[" + num(k.dest) + "]=0";
    } else if constexpr (std::is_same_v<K, insn::ArrayEncode>) {
      r.p1 = k.reg;
      r.comment =
          shared(k.table_name) + "." + shared(k.col_name) + " (" + shared(k.element_type) + ")";
    } else if constexpr (std::is_same_v<K, insn::ArrayDecode>) {
      r.p1 = k.reg;
    } else if constexpr (std::is_same_v<K, insn::ArrayElement>) {
      r.p1 = k.array_reg, r.p2 = k.index_reg, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::ArrayLength>) {
      r.p1 = k.reg, r.p2 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::MakeArray>) {
      r.p1 = k.start_reg, r.p2 = k.count, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::MakeArrayDynamic>) {
      r.p1 = k.start_reg, r.p2 = k.count_reg, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::StructField>) {
      r.p1 = k.src_reg, r.p2 = k.field_index, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::UnionPack>) {
      r.p1 = k.value_reg, r.p2 = k.dest, r.p3 = k.tag_index;
    } else if constexpr (std::is_same_v<K, insn::UnionTag>) {
      r.p1 = k.src_reg, r.p2 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::UnionExtract>) {
      r.p1 = k.src_reg, r.p2 = k.dest, r.p3 = k.expected_tag;
    } else if constexpr (std::is_same_v<K, insn::ArrayConcat>) {
      r.p1 = k.lhs, r.p2 = k.rhs, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::ArraySetElement>) {
      r.p1 = k.array_reg, r.p2 = k.index_reg, r.p3 = k.dest;
      r.comment = "r[" + num(k.value_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::ArraySlice>) {
      r.p1 = k.array_reg, r.p2 = k.start_reg, r.p3 = k.dest;
      r.comment = "end_reg=r[" + num(k.end_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::TypeCheck>) {
      r.p1 = k.start_reg, r.p2 = k.count, r.p3 = k.check_generated;
    } else if constexpr (std::is_same_v<K, insn::Sequence>) {
      r.p1 = k.cursor_id, r.p2 = k.target_reg;
    } else if constexpr (std::is_same_v<K, insn::SequenceTest>) {
      r.p1 = k.cursor_id, r.p2 = off(k.target_pc), r.p3 = k.value_reg;
    } else if constexpr (std::is_same_v<K, insn::RowSetAdd>) {
      r.p1 = k.rowset_reg, r.p2 = k.value_reg;
    } else if constexpr (std::is_same_v<K, insn::RowSetRead>) {
      r.p1 = k.rowset_reg, r.p2 = off(k.pc_if_empty), r.p3 = k.dest_reg;
    } else if constexpr (std::is_same_v<K, insn::RowSetTest>) {
      r.p1 = k.rowset_reg, r.p2 = off(k.pc_if_found), r.p3 = k.value_reg;
      r.p4 = text(std::to_string(k.batch));
    } else if constexpr (std::is_same_v<K, insn::VOpen>) {
      r.p1 = k.cursor_id;
      r.comment = n.kind_word(k.cursor_id) + " " + n.display_name(k.cursor_id);
    } else if constexpr (std::is_same_v<K, insn::VCreate>) {
      r.p1 = k.table_name, r.p2 = k.module_name, r.p3 = k.args_reg ? *k.args_reg : 0;
      r.comment = "table=" + num(k.table_name) + ", module=" + num(k.module_name);
    } else if constexpr (std::is_same_v<K, insn::VFilter>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_empty), r.p3 = k.arg_count;
    } else if constexpr (std::is_same_v<K, insn::VColumn>) {
      r.p1 = k.cursor_id, r.p2 = k.column, r.p3 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::VUpdate>) {
      r.p1 = k.cursor_id, r.p2 = k.arg_count, r.p3 = k.start_reg, r.p5 = k.conflict_action;
      r.comment = "args=r[" + num(k.start_reg) + ".." + num(k.start_reg + k.arg_count - 1) + "]";
    } else if constexpr (std::is_same_v<K, insn::VNext>) {
      r.p1 = k.cursor_id, r.p2 = off(k.pc_if_next);
    } else if constexpr (std::is_same_v<K, insn::VDestroy>) {
      r.p1 = k.db, r.p4 = text(k.table_name);
    } else if constexpr (std::is_same_v<K, insn::VBegin>) {
      r.p1 = k.cursor_id;
    } else if constexpr (std::is_same_v<K, insn::VRename>) {
      r.p1 = k.cursor_id, r.p2 = k.new_name_reg;
    } else if constexpr (std::is_same_v<K, insn::Filter>) {
      r.p1 = k.cursor_id, r.p2 = off(k.target_pc), r.p3 = k.key_reg, r.p5 = k.num_keys;
      r.comment = "if !bloom_filter(r[" + num(k.key_reg) + ".." + num(k.key_reg + k.num_keys) +
                  "]) goto " + off_s(k.target_pc);
    } else if constexpr (std::is_same_v<K, insn::FilterAdd>) {
      r.p1 = k.cursor_id, r.p2 = k.key_reg, r.p3 = k.num_keys;
      r.comment =
          "bloom_filter_add(r[" + num(k.key_reg) + ".." + num(k.key_reg + k.num_keys) + "])";
    } else if constexpr (std::is_same_v<K, insn::HashBuild>) {
      if (k.data) {
        const HashBuildData& d = *k.data;
        r.p1 = d.cursor_id, r.p2 = d.key_start_reg, r.p3 = d.num_keys;
        r.p4 = text("r=[" + num(d.hash_table_id) + "] budget=" + num(d.mem_budget) +
                    payload_suffix(d.payload_start_reg, d.num_payload));
      }
    } else if constexpr (std::is_same_v<K, insn::WindowAppend>) {
      r.p1 = k.buffer_id, r.p2 = k.start_reg, r.p3 = k.count;
    } else if constexpr (std::is_same_v<K, insn::WindowCompute>) {
      if (k.data) r.p1 = k.data->buffer_id;
    } else if constexpr (std::is_same_v<K, insn::WindowNext>) {
      r.p1 = k.buffer_id, r.p2 = off(k.target_pc), r.p3 = k.dest_reg;
    } else if constexpr (std::is_same_v<K, insn::WindowReset>) {
      r.p1 = k.buffer_id;
    } else if constexpr (std::is_same_v<K, insn::HashDistinct>) {
      if (k.data) {
        r.p1 = k.data->hash_table_id, r.p2 = k.data->key_start_reg, r.p3 = k.data->num_keys;
        r.p4 = text("jmp=" + off_s(k.data->target_pc));
      }
    } else if constexpr (std::is_same_v<K, insn::HashBuildFinalize> ||
                         std::is_same_v<K, insn::HashClose> || std::is_same_v<K, insn::HashClear> ||
                         std::is_same_v<K, insn::HashMarkMatched> ||
                         std::is_same_v<K, insn::HashResetMatched>) {
      r.p1 = k.hash_table_id;
    } else if constexpr (std::is_same_v<K, insn::HashProbe>) {
      r.p1 = k.hash_table_id, r.p2 = k.key_start_reg, r.p3 = k.num_keys;
      std::string suffix;
      if (k.payload_dest_reg) {
        const auto last = static_cast<std::uint16_t>(*k.payload_dest_reg + k.num_payload - 1);
        suffix = " payload=r[" + num(*k.payload_dest_reg) + "]..r[" + num(last) + "]";
      }
      r.p4 = text("r[" + num(k.dest_reg) + "]=" + off_s(k.target_pc) + suffix);
    } else if constexpr (std::is_same_v<K, insn::HashNext>) {
      r.p1 = k.hash_table_id, r.p2 = k.dest_reg, r.p3 = off(k.target_pc);
      r.p4 = text(payload_suffix(k.payload_dest_reg, k.num_payload));
    } else if constexpr (std::is_same_v<K, insn::HashScanUnmatched> ||
                         std::is_same_v<K, insn::HashNextUnmatched>) {
      r.p1 = k.hash_table_id, r.p2 = k.dest_reg, r.p3 = off(k.target_pc);
      r.comment = "hash_table_id=" + num(k.hash_table_id) +
                  payload_suffix(k.payload_dest_reg, k.num_payload);
    } else if constexpr (std::is_same_v<K, insn::HashGraceInit> ||
                         std::is_same_v<K, insn::HashGraceLoadPartition> ||
                         std::is_same_v<K, insn::HashGraceAdvancePartition>) {
      r.p1 = k.hash_table_id, r.p3 = off(k.target_pc);
      r.comment = "hash_table_id=" + num(k.hash_table_id);
    } else if constexpr (std::is_same_v<K, insn::HashGraceNextProbe>) {
      r.p1 = k.hash_table_id, r.p2 = k.key_start_reg, r.p3 = off(k.target_pc);
      const auto last = static_cast<std::uint16_t>(k.key_start_reg + k.num_keys - 1);
      r.comment = "hash_table_id=" + num(k.hash_table_id) + " keys=r[" + num(k.key_start_reg) +
                  "]..r[" + num(last) + "] probe_rowid_dest=r[" + num(k.probe_rowid_dest) + "]";
    } else if constexpr (std::is_same_v<K, insn::Savepoint>) {
      r.p4 = text(k.name);
      r.comment = "op=" + std::string(savepoint_op_name(k.op)) + ", name=" + k.name;
    } else if constexpr (std::is_same_v<K, insn::FkCounter>) {
      r.p1 = k.increment_value, r.p2 = k.deferred;
    } else if constexpr (std::is_same_v<K, insn::FkIfZero>) {
      r.p1 = off(k.target_pc), r.p2 = k.deferred;
    } else if constexpr (std::is_same_v<K, insn::FkCheck>) {
      r.p1 = k.deferred;
    } else if constexpr (std::is_same_v<K, insn::Checkpoint>) {
      r.p1 = k.database, r.p2 = k.dest;
      r.comment = "checkpoint db=" + num(k.database) + " into r[" + num(k.dest) + "]";
    } else if constexpr (std::is_same_v<K, insn::JournalMode>) {
      r.p1 = k.db, r.p2 = k.dest;
      r.p4 = text(k.new_mode ? *k.new_mode : std::string());
      r.comment = "r[" + num(k.dest) + "]=journal_mode(db[" + num(k.db) + "]" +
                  (k.new_mode ? ",'" + *k.new_mode + "'" : std::string()) + ")";
    } else if constexpr (std::is_same_v<K, insn::Destroy>) {
      r.p1 = k.root, r.p2 = k.former_root_reg, r.p3 = k.is_temp;
      r.comment = "root iDb=" + num(k.db) + " former_root=" + num(k.former_root_reg) +
                  " is_temp=" + num(k.is_temp);
    } else if constexpr (std::is_same_v<K, insn::ClearBtree>) {
      r.p1 = k.root, r.p2 = k.db;
      r.comment = "root=" + num_i(k.root) + " iDb=" + num(k.db);
    } else if constexpr (std::is_same_v<K, insn::DropTable>) {
      r.p1 = k.db, r.p4 = text(k.table_name);
      r.comment = "DROP TABLE " + k.table_name;
    } else if constexpr (std::is_same_v<K, insn::DropView>) {
      r.p1 = k.db, r.p4 = text(k.view_name);
      r.comment = "DROP VIEW " + k.view_name;
    } else if constexpr (std::is_same_v<K, insn::DropIndex>) {
      const std::string name = k.index ? k.index->name : std::string();
      r.p4 = text(name);
      r.comment = "DROP INDEX " + name;
    } else if constexpr (std::is_same_v<K, insn::DropTrigger>) {
      r.p1 = k.db, r.p4 = text(k.trigger_name);
      r.comment = "DROP TRIGGER " + k.trigger_name;
    } else if constexpr (std::is_same_v<K, insn::RenameTable>) {
      r.comment = "rename_table(" + k.from + ", " + k.to + ")";
    } else if constexpr (std::is_same_v<K, insn::DropColumn>) {
      r.comment = "drop_column(" + k.table + ", " + num(k.column_index) + ")";
    } else if constexpr (std::is_same_v<K, insn::AddColumn>) {
      const std::string col =
          k.column && k.column->name ? "\"" + *k.column->name + "\"" : std::string("None");
      r.comment = "add_column(" + k.table + ", Column { name: " + col + " })";
    } else if constexpr (std::is_same_v<K, insn::AlterColumn>) {
      r.comment =
          "alter_column(" + k.table + ", " + num(k.column_index) + ", " +
          (k.definition ? qorda_parser::ast::debug_string(*k.definition) : std::string("None")) +
          ", " + (k.rename ? "true" : "false") + ")";
    } else if constexpr (std::is_same_v<K, insn::AddType>) {
      r.p1 = k.db, r.p4 = text(k.sql);
      r.comment = "ADD TYPE";
    } else if constexpr (std::is_same_v<K, insn::DropType>) {
      r.p1 = k.db, r.p4 = text(k.type_name);
      r.comment = "DROP TYPE " + k.type_name;
    } else if constexpr (std::is_same_v<K, insn::IndexMethodCreate> ||
                         std::is_same_v<K, insn::IndexMethodDestroy> ||
                         std::is_same_v<K, insn::IndexMethodOptimize>) {
      r.p1 = k.db, r.p2 = k.cursor_id;
    } else if constexpr (std::is_same_v<K, insn::IndexMethodQuery>) {
      r.p1 = k.db, r.p2 = k.cursor_id, r.p3 = k.start_reg;
    } else if constexpr (std::is_same_v<K, insn::PopulateMaterializedViews>) {
      r.p4 = types::Value::null();
      r.p5 = static_cast<I>(k.cursors.size());
    } else if constexpr (std::is_same_v<K, insn::InitCdcVersion>) {
      const std::string v = k.version == CdcVersion::V1 ? "v1" : "v2";
      r.p4 = text(k.cdc_table_name + "=" + v);
      r.comment =
          "ensure qorda_cdc_version(" + k.cdc_table_name + ", " + v + "); set cdc=" + k.cdc_mode;
    } else if constexpr (std::is_same_v<K, insn::AddSequence>) {
      r.p1 = k.db, r.p4 = text(k.name);
      r.comment = "ADD SEQUENCE " + k.name;
    } else if constexpr (std::is_same_v<K, insn::DropSequence>) {
      r.p1 = k.db, r.p4 = text(k.seq_name);
      r.comment = "DROP SEQUENCE " + k.seq_name;
    } else if constexpr (std::is_same_v<K, insn::SequenceBeginInnerTx>) {
      r.p1 = k.db, r.p2 = k.path_kind_reg, r.p3 = k.saved_outer_reg;
      r.p4 = types::Value::null();
      r.comment = "r[" + num(k.path_kind_reg) + "] = path; r[" + num(k.saved_outer_reg) +
                  "] = saved outer mv_tx";
    } else if constexpr (std::is_same_v<K, insn::SequenceCommitInnerTx>) {
      r.p1 = k.db, r.p2 = k.path_kind_reg, r.p3 = k.saved_outer_reg;
      r.p4 = types::Value::integer(static_cast<I>(k.status_reg));
      r.comment = "commit inner tx; r[" + num(k.status_reg) + "] = 0=Ok | 1=ConflictRetry";
    } else if constexpr (std::is_same_v<K, insn::SequenceComputeNext>) {
      r.p1 = k.db, r.p2 = k.seq_name_reg, r.p3 = k.out_value_reg;
      r.p4 = types::Value::null();
      r.comment = "r[" + num(k.out_value_reg) + "] = next(r[" + num(k.in_value_reg) +
                  "], is_called=r[" + num(k.in_is_called_reg) + "], empty=r[" +
                  num(k.was_empty_reg) + "])";
    } else if constexpr (std::is_same_v<K, insn::SetSequenceCurrval>) {
      r.p2 = k.seq_name_reg, r.p3 = k.value_reg;
      r.p4 = types::Value::null();
      r.comment = "currval(r[" + num(k.seq_name_reg) + "]) = r[" + num(k.value_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::SequenceTrackAllocation>) {
      r.p1 = k.db, r.p2 = k.seq_name_reg, r.p3 = k.value_reg;
      r.p4 = types::Value::null();
      r.comment =
          "track sequence allocation r[" + num(k.seq_name_reg) + "] = r[" + num(k.value_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::SequenceRegisterAllocation>) {
      r.p1 = k.db, r.p2 = k.seq_name_reg, r.p3 = k.value_reg;
      r.p4 = types::Value::null();
      r.comment = "register allocation r[" + num(k.seq_name_reg) + "] = r[" + num(k.value_reg) +
                  "] against outer mv_tx r[" + num(k.saved_outer_reg) + "]";
    } else if constexpr (std::is_same_v<K, insn::PageCount>) {
      r.p1 = k.db, r.p2 = k.dest;
    } else if constexpr (std::is_same_v<K, insn::MaxPgcnt>) {
      r.p1 = k.db, r.p2 = k.dest, r.p3 = k.new_max;
      r.comment =
          "r[" + num(k.dest) + "]=max_page_count(db[" + num(k.db) + "]," + num(k.new_max) + ")";
    } else if constexpr (std::is_same_v<K, insn::IntegrityCk>) {
      r.p1 = k.max_errors;
      r.comment = "db=" + num(k.db) + " roots=" + i64_list(k.roots) +
                  " dropped_roots=" + i64_list(k.dropped_roots) +
                  " message_register=" + num(k.message_register);
    } else if constexpr (std::is_same_v<K, insn::Vacuum>) {
      r.p1 = k.db, r.p4 = types::Value::null();
      r.comment = "db=" + num(k.db);
    } else if constexpr (std::is_same_v<K, insn::VacuumInto>) {
      r.p4 = text(k.dest_path);
      r.comment = "schema=" + k.schema_name + ", dest=" + k.dest_path;
    }
  });
  return r;
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

ExplainRow insn_to_row_with_comment(const PreparedProgram& program, const Insn& insn,
                                    std::optional<std::string_view> manual_comment) {
  Names names(program);
  ExplainRow row = render(names, insn);
  if (manual_comment) row.comment = row.comment + "; " + std::string(*manual_comment);
  return row;
}

ExplainRow insn_to_row(const PreparedProgram& program, std::size_t addr) {
  return insn_to_row_with_comment(program, program.insns[addr].first,
                                  program.comment_at(static_cast<std::uint32_t>(addr)));
}

std::string insn_to_str(const PreparedProgram& program, std::size_t addr, const Insn& insn,
                        std::string_view indent, std::optional<std::string_view> manual_comment) {
  ExplainRow r = insn_to_row_with_comment(program, insn, manual_comment);
  return pad(std::to_string(addr), 4) + "  " +
         pad(std::string(indent) + std::string(r.opcode), 17) + "  " +
         pad(std::to_string(r.p1), 4) + "  " + pad(std::to_string(r.p2), 4) + "  " +
         pad(std::to_string(r.p3), 4) + "  " + pad(r.p4.display(), 13) + "  " +
         pad(std::to_string(r.p5), 2) + "  " + r.comment;
}

std::string insn_to_row_with_comment(const PreparedProgram& program, std::size_t addr) {
  return insn_to_str(program, addr, program.insns[addr].first, "",
                     program.comment_at(static_cast<std::uint32_t>(addr)));
}

}  // namespace qorda_core::vdbe
