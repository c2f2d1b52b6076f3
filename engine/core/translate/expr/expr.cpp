#include "engine/core/translate/expr/expr.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/hex.h"
#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/field_access.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/sequence.h"
#include "engine/core/translate/subquery.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate {

namespace {

using ast::Expr;
namespace insn = vdbe::insn;
using vdbe::CmpInsFlags;
using vdbe::CursorKey;

VResult<void> parse_error(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

// Arguments that are all bound parameters or plain literals, at least one
// a parameter: the same within one run of the statement.
bool call_over_parameters(const Expr::FunctionCall& f) {
  using K = ast::Literal::Kind;
  bool parameter = false;
  for (const auto& a : f.args) {
    if (a->is<Expr::Variable>()) {
      parameter = true;
      continue;
    }
    const auto* l = a->get_if<Expr::Literal>();
    if (!l || l->literal.kind == K::CurrentDate || l->literal.kind == K::CurrentTime ||
        l->literal.kind == K::CurrentTimestamp)
      return false;
  }
  return parameter;
}

// The collation the translation of the last operand left, and whether a
// COLLATE clause chose it.
struct CollationState {
  std::optional<CollationSeq> coll;
  bool is_explicit = false;
};

// The argument-count texts that particular functions give in place of the
// generic "wrong number of arguments" one; nullopt when the count is fine
// here or the function has no text of its own.
std::optional<std::string> arity_text(const std::string& n, std::size_t argc) {
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, n) != names.end();
  };
  auto text = [&](std::string_view tail) {
    return std::optional<std::string>(n + " " + std::string(tail));
  };
  const auto none = [&] { return text("function with no arguments"); };
  const auto want = [&](std::size_t k) -> std::optional<std::string> {
    if (argc == 0) return none();
    if (argc == k) return std::nullopt;
    return text("function called with not exactly " + std::to_string(k) + " arguments");
  };
  const auto at_most_two = [&]() -> std::optional<std::string> {
    if (argc == 0) return none();
    if (argc > 2) return text("function called with more than 2 arguments");
    return std::nullopt;
  };
  const auto at_least_two = [&]() -> std::optional<std::string> {
    if (argc < 2) return text("function with less than 2 arguments");
    return std::nullopt;
  };
  if (in({"changes", "total_changes"})) {
    return argc == 0 ? std::nullopt : text("function with more than 0 arguments");
  }
  if (in({"random", "pi"})) return argc == 0 ? std::nullopt : text("function with arguments");
  if (in({"coalesce", "iif"})) return argc == 0 ? none() : at_least_two();
  if (in({"glob", "like"})) return at_least_two();
  if (n == "ifnull") {
    return argc == 2 ? std::nullopt : text("function requires exactly 2 arguments");
  }
  if (in({"instr", "nullif"})) {
    return argc == 2 ? std::nullopt : text("function must have two argument");
  }
  if (in({"abs",
          "upper",
          "lower",
          "randomblob",
          "length",
          "octet_length",
          "sign",
          "soundex",
          "typeof",
          "unicode",
          "unistr",
          "unistr_quote",
          "quote",
          "zeroblob",
          "sequence_watermark_experimental",
          "load_extension",
          "json",
          "jsonb",
          "json_valid",
          "json_quote",
          "acos",
          "acosh",
          "asin",
          "asinh",
          "atan",
          "atanh",
          "ceil",
          "ceiling",
          "cos",
          "cosh",
          "degrees",
          "exp",
          "floor",
          "ln",
          "log10",
          "log2",
          "radians",
          "sin",
          "sinh",
          "sqrt",
          "tan",
          "tanh",
          "trunc",
          "union_tag"})) {
    return want(1);
  }
  if (in({"timediff", "json_patch", "jsonb_patch", "atan2", "mod", "pow", "power", "struct_extract",
          "union_value", "union_extract"})) {
    return want(2);
  }
  if (in({"trim", "ltrim", "rtrim", "round", "unhex", "log", "json_array_length", "json_type",
          "json_pretty"})) {
    return at_most_two();
  }
  if (in({"min", "max"})) {
    return argc == 0 ? std::optional<std::string>("min function with no arguments") : std::nullopt;
  }
  if (in({"substr", "substring"})) {
    return argc == 2 || argc == 3 ? std::nullopt : text("function with wrong number of arguments");
  }
  if (in({"sqlite_version", "qorda_version", "sqlite_source_id"})) {
    return argc == 0 ? std::nullopt
                     : std::optional<std::string>("sqlite_version function with arguments");
  }
  if (n == "hex" && argc != 1) return "hex function must have exactly 1 argument";
  if (n == "likely" && argc != 1) return "likely function must have exactly 1 argument";
  if (n == "unlikely" && argc != 1) return "Unlikely function must have exactly 1 argument";
  if (n == "likelihood" && argc != 2) return "likelihood() function must have exactly 2 arguments";
  if (n == "table_columns_json_array" && argc != 1) {
    return "table_columns_json_array() function must have exactly 1 argument";
  }
  if (n == "bin_record_json_object" && argc != 2) {
    return "bin_record_json_object() function must have exactly 2 arguments";
  }
  if (in({"json_object", "jsonb_object"}) && argc % 2 == 1) {
    return text("function requires an even number of arguments");
  }
  if (n == "json_error_position" && argc != 1) {
    return text("function with not exactly 1 argument");
  }
  return std::nullopt;
}

bool is_comparison(ast::Operator op) {
  using O = ast::Operator;
  return op == O::Equals || op == O::NotEquals || op == O::Less || op == O::LessEquals ||
         op == O::Greater || op == O::GreaterEquals || op == O::Is || op == O::IsNot;
}

// True when `e` holds an = or <> between two operands that each read a
// column: each column may declare its own collation, and the left one's
// wins, so the mirrored comparison is another computation.
bool compares_two_columns(const Expr& e) {
  auto reads_column = [](const Expr& side) {
    bool found = false;
    (void)walk_expr(side, [&](const Expr& n) -> VResult<WalkControl> {
      if (n.is<Expr::Column>() || n.is<Expr::Id>() || n.is<Expr::Qualified>() ||
          n.is<Expr::DoublyQualified>()) {
        found = true;
      }
      return found ? WalkControl::SkipChildren : WalkControl::Continue;
    });
    return found;
  };
  bool found = false;
  (void)walk_expr(e, [&](const Expr& n) -> VResult<WalkControl> {
    if (const auto* b = n.get_if<Expr::Binary>();
        b && (b->op == ast::Operator::Equals || b->op == ast::Operator::NotEquals) &&
        reads_column(*b->lhs) && reads_column(*b->rhs)) {
      found = true;
    }
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

std::string operator_text(ast::Operator op) {
  Expr e = Expr::Binary{Expr::Literal{ast::Literal::of(ast::Literal::Kind::Null)}, op,
                        Expr::Literal{ast::Literal::of(ast::Literal::Kind::Null)}};
  std::string s = ast::fmt::to_sql(e);
  // "NULL <op> NULL"
  if (s.size() > 10) return s.substr(5, s.size() - 10);
  return s;
}

// The jump of comparison `op` (=, <>, <, <=, >, >=, IS, IS NOT) of registers
// `l` and `r` to `target`: the one place operators become instructions.
vdbe::Insn comparison_jump(ast::Operator op, std::size_t l, std::size_t r, BranchOffset target,
                           CmpInsFlags flags, std::optional<CollationSeq> coll) {
  using O = ast::Operator;
  switch (op) {
    case O::Equals:
    case O::Is:
      return insn::Eq{l, r, target, flags, coll};
    case O::NotEquals:
    case O::IsNot:
      return insn::Ne{l, r, target, flags, coll};
    case O::Less:
      return insn::Lt{l, r, target, flags, coll};
    case O::LessEquals:
      return insn::Le{l, r, target, flags, coll};
    case O::Greater:
      return insn::Gt{l, r, target, flags, coll};
    default:
      return insn::Ge{l, r, target, flags, coll};
  }
}

// A list of at least this many plain literals on the right of IN is put
// in an ephemeral index once and probed per row; a shorter one is compared
// element by element.
constexpr std::size_t kInListIndexMin = 16;

// A literal whose value is fixed when the statement is compiled: a number
// (signed or not), a text, a blob, NULL, TRUE or FALSE.
bool plain_literal(const Expr& e) {
  const Expr* x = &e;
  bool signed_number = false;
  if (const auto* u = x->get_if<Expr::Unary>();
      u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive)) {
    x = &*u->expr;
    signed_number = true;
  }
  const auto* lit = x->get_if<Expr::Literal>();
  if (!lit) return false;
  using K = ast::Literal::Kind;
  if (signed_number) return lit->literal.kind == K::Numeric;
  switch (lit->literal.kind) {
    case K::Numeric:
    case K::String:
    case K::Blob:
    case K::Null:
    case K::True:
    case K::False:
      return true;
    default:
      return false;
  }
}

class Translator {
 public:
  Translator(vdbe::ProgramBuilder& program, const TableReferences* tables,
             emitter::Resolver& resolver, bool hoist = true)
      : p_(program), tables_(tables), resolver_(resolver), hoist_(hoist) {}

  VResult<std::size_t> expr(const Expr& e, std::size_t target);
  VResult<void> condition(const Expr& e, ConditionMetadata m);

 private:
  VResult<void> dispatch(const Expr& e, std::size_t target);
  VResult<void> column(const Expr::Column& c, std::size_t target);
  VResult<void> generated_column(const schema::BTreeTable& t, const Expr::Column& c,
                                 std::size_t target);
  VResult<void> rowid(const Expr::RowId& r, std::size_t target);
  VResult<std::size_t> binary(const Expr& lhs, const Expr& rhs, ast::Operator op,
                              std::size_t target, const ConditionMetadata* meta);
  VResult<void> emit_binary_value(ast::Operator op, std::size_t l, std::size_t r,
                                  std::size_t target, const Expr& lhs, const Expr& rhs);
  VResult<void> emit_binary_condition(ast::Operator op, std::size_t l, std::size_t r,
                                      std::size_t target, const Expr& lhs, const Expr& rhs,
                                      const ConditionMetadata& m);
  VResult<void> unary(const Expr::Unary& u, std::size_t target);
  VResult<void> cast(const Expr::Cast& c, std::size_t target);
  VResult<void> function_call(const Expr::FunctionCall& f, std::size_t target);
  VResult<void> function_call_star(const Expr::FunctionCallStar& f, std::size_t target);
  VResult<bool> member_function(const Expr::FunctionCall& f, const std::string& lower,
                                std::size_t target);
  VResult<void> field_access(const Expr::FieldAccess& fa, std::size_t target);
  VResult<void> subquery_result(const Expr::SubqueryResult& s, std::size_t target);
  VResult<void> like(const Expr::Like& l, std::size_t target);
  VResult<void> case_expr(const Expr::Case& c, std::size_t target);
  VResult<void> raise(const Expr::Raise& r);
  VResult<void> in_list(const Expr::InList& l, std::size_t target);
  VResult<void> in_literal_list(const Expr::InList& l, std::size_t target);
  VResult<void> between(const Expr::Between& b, std::size_t target);
  VResult<void> row_compare(const Expr& lhs, const Expr& rhs, ast::Operator op, std::size_t n,
                            std::size_t target);
  VResult<std::vector<std::optional<CollationSeq>>> components(const Expr& e, std::size_t n,
                                                               std::size_t start);
  VResult<void> in_subquery(const Expr::SubqueryResult& s, std::size_t target);
  std::optional<Affinity> affinity_of(const Expr& e) const;
  CmpInsFlags comparison_flags(const Expr& lhs, const Expr& rhs) const;
  // Two arrays compare element by element.
  VResult<bool> both_arrays(const Expr& lhs, const Expr& rhs) const {
    return TRY(expr_is_array(lhs, tables_)) && TRY(expr_is_array(rhs, tables_));
  }
  std::optional<CollationSeq> collation() const { return coll_.coll; }
  VResult<std::size_t> value_then_jump(const Expr& e, const ConditionMetadata& m);
  void emit(vdbe::Insn i) { p_.emit_insn(std::move(i)); }
  std::size_t fresh() { return p_.alloc_register(); }

  vdbe::ProgramBuilder& p_;
  const TableReferences* tables_;
  emitter::Resolver& resolver_;
  // A row value of this many components into consecutive registers.
  VResult<std::size_t> vector_expr(const Expr& e, std::size_t n, std::size_t target) {
    vector_width_ = n;
    auto r = expr(e, target);
    vector_width_ = 1;
    return r;
  }

  CollationState coll_;
  bool hoist_;
  // How many values the expression being translated must give: more than
  // one only for a row value's operand, which a subquery may then fill.
  std::size_t vector_width_ = 1;
};

VResult<std::size_t> Translator::expr(const Expr& e, std::size_t target) {
  // A cached expression is read from a register the loop fills (a GROUP BY
  // key, say), so its copy stays in place even when the expression itself is
  // constant: hoisted, it would run before the register holds the value.
  if (resolver_.expr_cache_enabled()) {
    if (const auto* cached = resolver_.find_cached_expr(e)) {
      p_.constant_span_end_all();
      emit(insn::Copy{cached->reg, target, 0});
      coll_ = CollationState{cached->collation, cached->collation_is_explicit};
      return target;
    }
  }
  // Constant hoisting: only the outermost constant subtree of a run opens a
  // span; a non-constant node closes the run that encloses it.
  bool opened = false;
  std::size_t span = 0;
  if (expr_is_constant(e)) {
    if (hoist_ && !p_.constant_span_is_open()) {
      span = p_.constant_span_start();
      opened = true;
    }
  } else {
    p_.constant_span_end_all();
  }
  auto close = [&]() -> VResult<void> {
    if (opened && p_.constant_span_is_open()) TRY(p_.constant_span_end(span));
    return {};
  };
  TRY(dispatch(e, target));
  TRY(close());
  return target;
}

VResult<void> Translator::dispatch(const Expr& e, std::size_t target) {
  if (auto* b = e.get_if<Expr::Binary>()) {
    TRY(binary(*b->lhs, *b->rhs, b->op, target, nullptr));
    return {};
  }
  if (auto* c = e.get_if<Expr::Column>()) return column(*c, target);
  if (auto* r = e.get_if<Expr::RowId>()) return rowid(*r, target);
  if (auto* l = e.get_if<Expr::Literal>()) {
    TRY(emit_literal(p_, l->literal, target));
    return {};
  }
  if (auto* v = e.get_if<Expr::Variable>()) {
    std::size_t index = p_.register_variable(v->variable.name, v->variable.index);
    emit(insn::Variable{index, target});
    return {};
  }
  if (auto* r = e.get_if<Expr::Register>()) {
    auto it = resolver_.register_collations().find(r->reg);
    if (it != resolver_.register_collations().end()) coll_ = CollationState{it->second, false};
    emit(insn::Copy{r->reg, target, 0});
    return {};
  }
  if (auto* u = e.get_if<Expr::Unary>()) return unary(*u, target);
  if (auto* c = e.get_if<Expr::Collate>()) {
    TRY(expr(*c->expr, target));
    auto seq = TRY(schema::collation_from_name(c->collation.value));
    coll_ = CollationState{seq, true};
    return {};
  }
  if (auto* n = e.get_if<Expr::IsNull>()) {
    std::size_t r = fresh();
    TRY(expr(*n->expr, r));
    BranchOffset done = p_.allocate_label();
    emit(insn::Integer{1, target});
    emit(insn::IsNull{r, done});
    emit(insn::Integer{0, target});
    TRY(p_.preassign_label_to_next_insn(done));
    return {};
  }
  if (auto* n = e.get_if<Expr::NotNull>()) {
    std::size_t r = fresh();
    TRY(expr(*n->expr, r));
    BranchOffset done = p_.allocate_label();
    emit(insn::Integer{1, target});
    emit(insn::NotNull{r, done});
    emit(insn::Integer{0, target});
    TRY(p_.preassign_label_to_next_insn(done));
    return {};
  }
  if (auto* c = e.get_if<Expr::Cast>()) return cast(*c, target);
  if (auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.empty()) return parse_error("parenthesized expression with no arguments");
    std::size_t n = p->exprs.size();
    if (p_.next_free_register() < target + n) {
      return parse_error("insufficient registers allocated for expression vector write (start=" +
                         std::to_string(target) + ", count=" + std::to_string(n) +
                         ", next_free=" + std::to_string(p_.next_free_register()) + ")");
    }
    for (std::size_t i = 0; i < n; ++i) TRY(expr(*p->exprs[i], target + i));
    return {};
  }
  if (auto* id = e.get_if<Expr::Id>()) {
    // A parameter of the custom type whose ENCODE, DECODE or CHECK this is.
    if (!p_.type_expr_params.empty()) {
      auto it = p_.type_expr_params.find(schema::normalize_ident(id->name.value));
      if (it != p_.type_expr_params.end()) {
        emit(insn::Copy{it->second, target, 0});
        return {};
      }
    }
    if (resolver_.reject_double_quoted_strings()) {
      return parse_error("no such column: " + id->name.value);
    }
    emit(insn::String8{id->name.value, target});
    return {};
  }
  if (e.is<Expr::DoublyQualified>()) {
    return parse_error("DoublyQualified should have been rewritten in optimizer");
  }
  if (auto* s = e.get_if<Expr::SubqueryResult>()) return subquery_result(*s, target);
  if (auto* l = e.get_if<Expr::Like>()) return like(*l, target);
  if (auto* c = e.get_if<Expr::Case>()) return case_expr(*c, target);
  if (auto* l = e.get_if<Expr::InList>()) return in_list(*l, target);
  if (auto* b = e.get_if<Expr::Between>()) return between(*b, target);
  if (e.is<Expr::Exists>()) return parse_error("EXISTS is not supported in this position");
  if (e.is<Expr::InSelect>()) {
    return parse_error("IN (...subquery) is not supported in this position");
  }
  if (e.is<Expr::InTable>())
    return parse_error("Table expression is not supported in this position");
  if (e.is<Expr::Name>()) return parse_error("ast::Expr::Name is not supported in this position");
  if (e.is<Expr::Qualified>()) {
    return ombry::err(VarloError::internal(
        "internal error: entered unreachable code: Qualified should be resolved to a Column "
        "before translation"));
  }
  if (e.is<Expr::Subquery>()) return parse_error("Subquery is not supported in this position");
  if (e.is<Expr::Default>()) return parse_error("DEFAULT is only valid in INSERT VALUES");
  if (e.is<Expr::Array>() || e.is<Expr::Subscript>()) {
    return ombry::err(VarloError::internal(
        "internal error: entered unreachable code: Array and Subscript are desugared into "
        "function calls by the parser"));
  }
  if (auto* f = e.get_if<Expr::FunctionCall>()) return function_call(*f, target);
  if (auto* fa = e.get_if<Expr::FieldAccess>()) return field_access(*fa, target);
  if (auto* r = e.get_if<Expr::Raise>()) return raise(*r);
  if (auto* f = e.get_if<Expr::FunctionCallStar>()) return function_call_star(*f, target);
  return parse_error("expression " + ast::fmt::to_sql(e) + " is not supported yet");
}

// A scalar function call. Aggregates reach here only where they are misused
// (the planner replaces the others by their result registers); coalesce,
// ifnull and iif become jumps so that only the chosen arguments are
// evaluated; likely, unlikely and likelihood leave only their argument.
// name(*) left by binding: an aggregate or window function is misused
// here, json_object(*) has no FROM tables to expand over, any other
// function is called with no arguments.
VResult<void> Translator::function_call_star(const Expr::FunctionCallStar& f, std::size_t target) {
  const std::string lower = schema::normalize_ident(f.name.value);
  for (const char* w : {"row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile",
                        "lag", "lead", "first_value", "last_value", "nth_value"}) {
    if (lower == w) return parse_error("misuse of window function " + f.name.value + "()");
  }
  if (functions::aggregate_takes(lower, 0) && !functions::resolve_scalar(lower, 0)) {
    return parse_error(std::string("misuse of ") +
                       (f.filter_over.over_clause ? "window" : "aggregate") + " function " +
                       f.name.value + "(*)");
  }
  if (!TRY(functions::lookup_scalar(f.name.value, 0))) {
    return parse_error("no such function: " + f.name.value);
  }
  if (lower == "json_object" || lower == "jsonb_object") {
    return parse_error(f.name.value + "(*) requires a FROM clause");
  }
  Expr::FunctionCall call;
  call.name = f.name;
  call.filter_over = f.filter_over;
  return function_call(call, target);
}

VResult<void> Translator::function_call(const Expr::FunctionCall& f, std::size_t target) {
  const std::string& name = f.name.value;
  std::string lower = ombry::ascii::lower(name);
  const std::size_t argc = f.args.size();
  auto wrong_count = [&] {
    return parse_error("wrong number of arguments to function " + name + "()");
  };
  const bool aggregate = functions::aggregate_takes(lower, argc);
  if (aggregate) return parse_error("misuse of aggregate function " + name + "()");
  if (f.filter_over.over_clause) {
    return parse_error(name + "() may not be used as a window function");
  }
  if (f.filter_over.filter_clause) {
    return parse_error("FILTER may not be used with non-aggregate " + name + "()");
  }
  if (f.distinctness == ast::Distinctness::Distinct) {
    return parse_error("DISTINCT may not be used with non-aggregate " + name + "()");
  }
  if (auto text = arity_text(lower, argc)) return parse_error(*text);
  if (lower == "likely" || lower == "unlikely") {
    if (argc != 1) return wrong_count();
    TRY(expr(*f.args[0], target));
    return {};
  }
  if (lower == "likelihood") {
    if (argc != 2) return wrong_count();
    const auto* lit = f.args[1]->get_if<Expr::Literal>();
    if (!lit || lit->literal.kind != ast::Literal::Kind::Numeric) {
      return parse_error("second argument to likelihood() must be a constant between 0.0 and 1.0");
    }
    const std::string& text = lit->literal.text;
    char* end = nullptr;
    const double p = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
      return parse_error("second argument to likelihood() must be a floating point constant");
    }
    if (p < 0.0 || p > 1.0) {
      return parse_error("second argument to likelihood() must be a constant between 0.0 and 1.0");
    }
    // An integer probability is refused, as 0 and 1 written without a point.
    if (text.find('.') == std::string::npos) {
      return parse_error(
          "second argument to likelihood() must be a floating point number with decimal point");
    }
    TRY(expr(*f.args[0], target));
    return {};
  }
  // The arguments of the jumping forms stay where the jumps are: a constant
  // hoisted out of them would leave its label behind.
  struct HoistOff {
    bool& flag;
    bool saved;
    ~HoistOff() { flag = saved; }
  };
  if ((lower == "iif" || lower == "if") && argc >= 2) {
    // Condition and value pairs, then an optional value for none holding;
    // without it the value is NULL.
    HoistOff keep{hoist_, hoist_};
    hoist_ = false;
    const std::size_t cond = fresh();
    const BranchOffset done = p_.allocate_label();
    for (std::size_t i = 0; i + 1 < argc; i += 2) {
      const BranchOffset next = p_.allocate_label();
      TRY(expr(*f.args[i], cond));
      emit(insn::IfNot{cond, next, true});
      TRY(expr(*f.args[i + 1], target));
      emit(insn::Goto{done});
      TRY(p_.preassign_label_to_next_insn(next));
    }
    if (argc % 2 == 1) {
      TRY(expr(*f.args[argc - 1], target));
    } else {
      emit(insn::Null{target, std::nullopt});
    }
    TRY(p_.preassign_label_to_next_insn(done));
    coll_ = {};
    return {};
  }
  if (TRY(member_function(f, lower, target))) return {};
  auto func = TRY(functions::lookup_scalar(name, argc));
  if (!func) {
    if (functions::is_aggregate_name(lower)) return wrong_count();
    return parse_error("no such function: " + name);
  }
  if (lower == "nextval" || lower == "setval") {
    coll_ = {};
    return sequence::translate_sequence_function(
        p_, resolver_, f.args, lower == "nextval", vdbe::FuncCtx{std::move(func), argc}, target,
        [&](const Expr& arg, std::size_t reg) -> VResult<void> {
          TRY(expr(arg, reg));
          return {};
        });
  }
  if (lower == "coalesce" || lower == "ifnull") {
    HoistOff keep{hoist_, hoist_};
    hoist_ = false;
    const BranchOffset done = p_.allocate_label();
    std::optional<CollationState> first;
    for (std::size_t i = 0; i < argc; ++i) {
      TRY(expr(*f.args[i], target));
      if (!first) first = coll_;
      if (i + 1 < argc) emit(insn::NotNull{target, done});
    }
    TRY(p_.preassign_label_to_next_insn(done));
    coll_ = *first;
    return {};
  }
  const std::size_t start = p_.alloc_registers(argc == 0 ? 1 : argc);
  // A deterministic call over bound parameters and literals gives one value
  // per run: it is computed at its first reach into a register of its own
  // and copied from there after (vector32(?1) against every stored vector
  // would otherwise parse its text per row). Computed at the first reach,
  // not before the loop, so a run that never reaches it raises nothing.
  if (hoist_ && !p_.constant_span_is_open() && func->is_deterministic() &&
      call_over_parameters(f)) {
    const std::size_t once = fresh();
    const BranchOffset computed = p_.allocate_label();
    emit(insn::Once{computed});
    for (std::size_t i = 0; i < argc; ++i) {
      if (const auto* v = f.args[i]->get_if<Expr::Variable>()) {
        emit(insn::Variable{p_.register_variable(v->variable.name, v->variable.index), start + i});
      } else {
        TRY(emit_literal(p_, f.args[i]->get_if<Expr::Literal>()->literal, start + i));
      }
    }
    emit(insn::Function{0, start, once, vdbe::FuncCtx{std::move(func), argc}});
    TRY(p_.preassign_label_to_next_insn(computed));
    emit(insn::Copy{once, target, 0});
    coll_ = {};
    return {};
  }
  // The collation of the call is that of its leftmost argument that has
  // one; a column always has one (BINARY when none is declared).
  CollationState call{};
  for (std::size_t i = 0; i < argc; ++i) {
    coll_ = {};
    TRY(expr(*f.args[i], start + i));
    if (call.coll) continue;
    if (coll_.coll) {
      call = coll_;
    } else if (f.args[i]->is<Expr::Column>()) {
      call = CollationState{CollationSeq::binary(), false};
    }
  }
  const bool ordered = lower == "min" || lower == "max";
  if (ordered && call.coll && call.coll->kind() != CollationSeq::Kind::Binary &&
      call.coll->kind() != CollationSeq::Kind::Unset) {
    emit(insn::CollSeq{std::nullopt, *call.coll});
  }
  emit(insn::Function{0, start, target, vdbe::FuncCtx{std::move(func), argc}});
  coll_ = ordered ? call : CollationState{};
  return {};
}

// The struct, union and array-building functions: they compile to the
// instructions that build and take apart STRUCT, UNION and array values, with field positions and
// variant tags looked up in the type their arguments have. False for any
// other function.
VResult<bool> Translator::member_function(const Expr::FunctionCall& f, const std::string& lower,
                                          std::size_t target) {
  const bool pack = lower == "struct_pack" || lower == "array";
  const bool two = lower == "struct_extract" || lower == "union_value" || lower == "union_extract";
  const bool tag = lower == "union_tag";
  const bool element = lower == "array_element" || lower == "array_set_element";
  if (!pack && !two && !tag && !element) return false;
  const std::size_t argc = f.args.size();
  if (element) {
    // The catalogue holds their argument counts; a wrong count fails there.
    auto func = TRY(functions::lookup_scalar(f.name.value, argc));
    const std::size_t want = lower == "array_element" ? 2 : 3;
    if (!func || argc != want) {
      return ombry::err(VarloError::internal("internal error: entered unreachable code"));
    }
    std::size_t regs[3] = {0, 0, 0};
    for (std::size_t i = 0; i < argc; ++i) {
      regs[i] = fresh();
      TRY(expr(*f.args[i], regs[i]));
    }
    coll_ = {};
    if (argc == 2) {
      emit(insn::ArrayElement{regs[0], regs[1], target});
    } else {
      emit(insn::ArraySetElement{regs[0], regs[1], regs[2], target});
    }
    return true;
  }
  auto member_fail = [](std::string text) -> VResult<bool> {
    return ombry::err(VarloError::parse(std::move(text)));
  };
  coll_ = {};
  if (pack) {
    const std::size_t start = argc == 0 ? p_.next_free_register() : p_.alloc_registers(argc);
    for (std::size_t i = 0; i < argc; ++i) TRY(expr(*f.args[i], start + i));
    coll_ = {};
    emit(insn::MakeArray{start, argc, target});
    return true;
  }
  if (argc == 0) {
    return member_fail(f.name.value + " function with no arguments");
  }
  if (tag) {
    if (argc != 1)
      return member_fail(f.name.value + " function called with not exactly 1 arguments");
    auto names = std::make_shared<std::vector<std::string>>();
    if (auto u = resolve_union_from_column(*f.args[0], tables_, resolver_)) {
      for (const auto& v : u->fields) names->push_back(v.name);
    }
    const std::size_t src = fresh();
    TRY(expr(*f.args[0], src));
    coll_ = {};
    emit(insn::UnionTag{src, target, std::move(names)});
    return true;
  }
  if (argc != 2) return member_fail(f.name.value + " function called with not exactly 2 arguments");
  if (lower == "union_value") {
    const std::string variant = TRY(extract_string_literal(*f.args[0]));
    const std::shared_ptr<const schema::TypeDef> outer = p_.target_union_type;
    if (!outer) {
      return member_fail(
          "union_value() can only be used in INSERT/UPDATE targeting a union-typed column");
    }
    auto v = outer->find_union_variant(variant);
    if (!v) {
      return member_fail("unknown variant '" + variant + "' in union type '" + outer->name + "'");
    }
    // A variant that is itself a UNION is what a nested union_value packs for.
    auto inner = resolver_.schema().get_type_def_unchecked(v->variant->type);
    p_.target_union_type = inner && inner->kind == schema::TypeDef::Kind::Union ? inner : nullptr;
    const std::size_t value = fresh();
    auto done = expr(*f.args[1], value);
    p_.target_union_type = outer;
    TRY(done);
    coll_ = {};
    emit(insn::UnionPack{v->tag, value, target});
    return true;
  }
  const std::string member = TRY(extract_string_literal(*f.args[1]));
  if (lower == "struct_extract") {
    auto s = resolve_struct_from_expr(*f.args[0], tables_, resolver_);
    auto field = s ? s->find_struct_field(member) : std::nullopt;
    if (!field) {
      return member_fail("cannot resolve struct field '" + member + "' for struct_extract");
    }
    const std::size_t src = fresh();
    TRY(expr(*f.args[0], src));
    coll_ = {};
    emit(insn::StructField{src, field->index, target});
    return true;
  }
  auto u = resolve_union_from_column(*f.args[0], tables_, resolver_);
  auto v = u ? u->find_union_variant(member) : std::nullopt;
  if (!v) return member_fail("cannot resolve union variant '" + member + "' for union_extract");
  const std::size_t src = fresh();
  TRY(expr(*f.args[0], src));
  coll_ = {};
  emit(insn::UnionExtract{src, v->tag, target});
  return true;
}

// A field of a STRUCT value or the variant of a UNION value. Binding
// resolves the member when it knows the column's type; otherwise the type
// the base yields is looked up here.
VResult<void> Translator::field_access(const Expr::FieldAccess& fa, std::size_t target) {
  const std::size_t src = fresh();
  TRY(expr(*fa.base, src));
  coll_ = {};
  if (fa.resolved) {
    if (const auto* sf = fa.resolved->get_if<ast::FieldAccessResolution::StructField>()) {
      emit(insn::StructField{src, sf->field_index, target});
    } else {
      const auto& uv = *fa.resolved->get_if<ast::FieldAccessResolution::UnionVariant>();
      emit(insn::UnionExtract{src, uv.tag_index, target});
    }
    return {};
  }
  auto type = TRY(resolve_expr_output_type(*fa.base, tables_, resolver_));
  const std::string field = schema::normalize_ident(fa.field.value);
  if (auto sf = type->find_struct_field(field)) {
    emit(insn::StructField{src, sf->index, target});
    return {};
  }
  if (auto tag = type->resolve_union_tag_index(field)) {
    emit(insn::UnionExtract{src, *tag, target});
    return {};
  }
  if (type->kind == schema::TypeDef::Kind::Union) {
    return parse_error("no such variant '" + field + "' in union type '" + type->name + "'");
  }
  if (type->kind == schema::TypeDef::Kind::Struct) {
    return parse_error("no such field '" + field + "' in struct type '" + type->name + "'");
  }
  return parse_error("type '" + type->name + "' is not a struct or union type");
}

VResult<void> Translator::column(const Expr::Column& c, std::size_t target) {
  if (tables_ == nullptr) {
    return ombry::err(VarloError::internal("table_references needed translating Expr::Column"));
  }
  const JoinedTable* jt = tables_->find_joined_table(c.table);
  const Table* table = jt ? &jt->table : nullptr;
  const OuterQueryReference* outer = nullptr;
  if (!table) {
    outer = tables_->find_outer_query_ref(c.table);
    if (outer) table = &outer->table;
  }
  if (!table) {
    return ombry::err(VarloError::internal(
        "internal error: entered unreachable code: table reference should be found: " +
        c.table.to_string()));
  }
  // A column an index method answers: its pattern result column, read
  // from the method's cursor.
  if (const auto* q = jt ? std::get_if<IndexMethodQuery>(&jt->op.v) : nullptr) {
    if (auto covered = q->covered_columns.find(c.column); covered != q->covered_columns.end()) {
      auto cursor = p_.resolve_cursor_id_safe(CursorKey::index_of(c.table, q->index));
      if (!cursor) return ombry::err(VarloError::internal("index-method cursor should be opened"));
      emit(insn::Column{*cursor, covered->second, target, std::nullopt});
      return {};
    }
  }
  const auto& cols = table->columns();
  if (c.column >= cols.size()) return parse_error("column index out of bounds");
  const schema::Column& col = cols[c.column];
  // A column compares under its own collation, BINARY when none is
  // declared: that still beats a collation of the right operand.
  coll_ = CollationState{col.collation().value_or(CollationSeq::binary()), false};
  if (table->subquery()) {
    const auto* fs = dynamic_cast<const FromClauseSubquery*>(table->subquery());
    std::optional<std::size_t> start = fs ? fs->result_columns_start_reg : std::nullopt;
    if (!start) start = p_.get_subquery_result_reg(c.table.value);
    if (!start) {
      return ombry::err(VarloError::internal("Subquery result_columns_start_reg must be set"));
    }
    emit(insn::Copy{*start + c.column, target, 0});
    return {};
  }
  if (table->virtual_table()) {
    auto cursor = p_.resolve_cursor_id_safe(CursorKey::table(c.table));
    if (!cursor) return ombry::err(VarloError::internal("cursor should be opened"));
    emit(insn::VColumn{*cursor, c.column, target});
    return {};
  }
  if (col.is_virtual_generated() && table->btree()) {
    return generated_column(*table->btree(), c, target);
  }

  std::optional<std::size_t> table_cursor = p_.resolve_cursor_id_safe(CursorKey::table(c.table));
  std::optional<std::size_t> index_cursor;
  std::shared_ptr<const Index> index;
  if (jt && !std::holds_alternative<IndexMethodQuery>(jt->op.v)) {
    index = jt->op.index();
    if (index) index_cursor = p_.resolve_cursor_id_safe(CursorKey::index_of(c.table, index));
  } else if (!table_cursor) {
    // A table of an enclosing query read through a covering index: the
    // column comes from that index's cursor.
    index_cursor = p_.resolve_any_index_cursor_id_for_table_safe(c.table);
    if (index_cursor) {
      if (auto r = p_.resolve_index_for_cursor_id(*index_cursor); r.ok()) index = r.value();
    }
  }
  if (c.is_rowid_alias) {
    if (table_cursor) {
      emit(insn::RowId{*table_cursor, target});
    } else if (index_cursor) {
      emit(insn::IdxRowId{*index_cursor, target});
    } else {
      return ombry::err(VarloError::internal(
          "internal error: entered unreachable code: Either index or table cursor must be "
          "opened"));
    }
    return {};
  }
  // Read from the index when it holds the column and no table cursor is
  // open (a covering index), else from the table.
  std::optional<std::size_t> index_pos;
  if (index && index_cursor) {
    for (std::size_t k = 0; k < index->columns.size(); ++k) {
      if (index->columns[k].pos_in_table == c.column && !index->columns[k].expr) {
        index_pos = k;
        break;
      }
    }
  }
  // A STRICT table's column of a custom type holds the stored form.
  const schema::BTreeTable* bt = table->btree();
  TypeChain chain;
  if (bt && bt->is_strict && !col.ty_str.empty() && col.array_dimensions() == 0) {
    chain = resolver_.schema().resolve_type_unchecked(col.ty_str);
  }
  const bool encodes =
      std::any_of(chain.begin(), chain.end(), [](const auto& t) { return t->encode.has_value(); });
  // A row stored before the column existed has the encoded DEFAULT, which
  // the stored-default path of the read cannot give.
  const bool encoded_default = encodes && col.default_value;
  std::optional<std::size_t> table_read;
  if (index_pos && (!table_cursor || jt)) {
    TRY(p_.emit_column_or_rowid(*index_cursor, *index_pos, target));
  } else if (table_cursor) {
    if (encoded_default) p_.flags.omit_next_column_default = true;
    TRY(p_.emit_column_or_rowid(*table_cursor, c.column, target));
    table_read = *table_cursor;
  } else {
    return ombry::err(VarloError::internal("cursor should be opened"));
  }
  if (chain.empty()) {
    if (col.affinity().kind() == Affinity::Kind::Real) emit(insn::RealAffinity{target});
    return {};
  }
  if (p_.suppress_custom_type_decode) return {};
  if (encoded_default && table_read) {
    const BranchOffset stored = p_.allocate_label();
    TRY(p_.emit_column_has_field(*table_read, c.column, stored));
    TRY(translate_expr_no_constant_opt(p_, nullptr, **col.default_value, target, resolver_,
                                       NoConstantOptReason::RegisterReuse));
    for (const auto& t : chain) {
      if (t->encode) TRY(emit_type_expr(p_, **t->encode, target, target, col, *t, resolver_));
    }
    TRY(p_.preassign_label_to_next_insn(stored));
  }
  TRY(emit_user_facing_column_value(p_, target, target, col, true, resolver_));
  coll_ = CollationState{col.collation().value_or(CollationSeq::binary()), false};
  return {};
}

// A column that is never stored: its expression over the same row, bound to
// the row's table reference, with the column's own affinity and collation.
VResult<void> Translator::generated_column(const schema::BTreeTable& t, const Expr::Column& c,
                                           std::size_t target) {
  const schema::Column& col = t.columns[c.column];
  Expr e = *col.generated_type.as_virtual()->expr;
  TRY(walk_expr_mut(e, [&](Expr& n) -> VResult<WalkControl> {
    const ast::Name* name = nullptr;
    if (auto* id = n.get_if<Expr::Id>()) name = &id->name;
    if (auto* nm = n.get_if<Expr::Name>()) name = &nm->name;
    if (auto* q = n.get_if<Expr::Qualified>()) name = &q->column;
    if (auto* d = n.get_if<Expr::DoublyQualified>()) name = &d->column;
    if (!name) return WalkControl::Continue;
    auto found = t.get_column(name->value);
    if (!found) {
      return ombry::err(
          VarloError::parse("no such column: " + schema::normalize_ident(name->value)));
    }
    n = Expr::Column{c.database, c.table, found->first, found->second->is_rowid_alias()};
    return WalkControl::SkipChildren;
  }));
  TRY(expr(e, target));
  const Affinity aff = col.affinity_with_strict(t.is_strict);
  if (aff.kind() != Affinity::Kind::Blob) {
    emit(insn::Affinity{target, 1, std::string(1, aff.to_char())});
  }
  coll_ = CollationState{col.collation().value_or(CollationSeq::binary()), false};
  return {};
}

VResult<void> Translator::rowid(const Expr::RowId& r, std::size_t target) {
  if (tables_ == nullptr) {
    return ombry::err(VarloError::internal("table_references needed translating Expr::RowId"));
  }
  const Table* table = tables_->find_table(r.table);
  if (!table) {
    return ombry::err(VarloError::internal("table reference should be found"));
  }
  const auto* bt = table->btree();
  if (!bt || !bt->has_rowid) return parse_error("no such column: rowid");
  if (auto tc = p_.resolve_cursor_id_safe(CursorKey::table(r.table))) {
    emit(insn::RowId{*tc, target});
    return {};
  }
  if (const JoinedTable* jt = tables_->find_joined_table(r.table)) {
    if (auto idx = jt->op.index()) {
      if (auto ic = p_.resolve_cursor_id_safe(CursorKey::index_of(r.table, idx))) {
        emit(insn::IdxRowId{*ic, target});
        return {};
      }
    }
  }
  return ombry::err(VarloError::internal("Cursor not found: " + r.table.to_string()));
}

// Both sides with an affinity: numeric when either is numeric, else none;
// one side with an affinity: that one.
Affinity comparison_affinity_of(std::optional<Affinity> a, std::optional<Affinity> b) {
  Affinity aff = Affinity::Kind::Blob;
  auto numeric = [](Affinity x) {
    return x.kind() == Affinity::Kind::Numeric || x.kind() == Affinity::Kind::Integer ||
           x.kind() == Affinity::Kind::Real;
  };
  if (a && b) {
    aff = (numeric(*a) || numeric(*b)) ? Affinity(Affinity::Kind::Numeric)
                                       : Affinity(Affinity::Kind::Blob);
  } else if (a) {
    aff = *a;
  } else if (b) {
    aff = *b;
  }
  return aff;
}

// A scalar subquery carries the affinity of its result column.
std::optional<Affinity> Translator::affinity_of(const Expr& e) const {
  if (auto* s = e.get_if<Expr::SubqueryResult>();
      s && s->query_type.is<ast::SubqueryType::RowValue>()) {
    auto& m = resolver_.subquery_affinities();
    auto it = m.find(s->subquery_id);
    if (it != m.end() && it->second.has_affinity) return it->second.affinity;
    return std::nullopt;
  }
  if (auto* p = e.get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    return affinity_of(*p->exprs[0]);
  }
  // A register standing for a column (a row held in registers) compares
  // with that column's affinity.
  if (auto* r = e.get_if<Expr::Register>()) {
    auto it = resolver_.register_affinities().find(r->reg);
    if (it != resolver_.register_affinities().end()) return it->second;
    return std::nullopt;
  }
  return get_expr_affinity(e, tables_);
}

// The n values of a row value (or one scalar) into consecutive registers;
// returns each component's collation.
VResult<std::vector<std::optional<CollationSeq>>> Translator::components(const Expr& e,
                                                                         std::size_t n,
                                                                         std::size_t start) {
  std::vector<std::optional<CollationSeq>> colls;
  const auto* p = e.get_if<Expr::Parenthesized>();
  if (n > 1 && p && p->exprs.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      coll_ = {};
      TRY(expr(*p->exprs[i], start + i));
      colls.push_back(coll_.coll);
    }
  } else {
    coll_ = {};
    TRY(vector_expr(e, n, start));
    colls.assign(n, n == 1 ? coll_.coll : std::nullopt);
  }
  coll_ = {};
  return colls;
}

// x IN (e1, e2, ...): every operand is evaluated first, in order; then each
// element is compared component by component. An element matches when all
// components are equal; one with no unequal non-NULL component but some NULL
// makes the answer NULL unless another element matches.
VResult<void> Translator::in_list(const Expr::InList& in, std::size_t target) {
  const Expr& lhs = *in.lhs;
  const std::size_t n = expr_vector_size(lhs);
  if (n == 1 && in.rhs.size() >= kInListIndexMin &&
      std::all_of(in.rhs.begin(), in.rhs.end(), [](const auto& el) { return plain_literal(*el); }))
    return in_literal_list(in, target);
  for (const auto& el : in.rhs) {
    if (expr_vector_size(*el) != n) {
      return parse_error("IN(...) element has " + std::to_string(expr_vector_size(*el)) + " term" +
                         (expr_vector_size(*el) == 1 ? "" : "s") + " - expected " +
                         std::to_string(n));
    }
  }
  const std::size_t l = p_.alloc_registers(n);
  const auto lhs_colls = TRY(components(lhs, n, l));
  std::vector<const Expr*> lhs_parts;
  if (auto* p = lhs.get_if<Expr::Parenthesized>(); p && n > 1 && p->exprs.size() == n) {
    for (const auto& x : p->exprs) lhs_parts.push_back(&*x);
  } else {
    lhs_parts.assign(n, &lhs);
  }
  std::vector<std::size_t> elements;
  std::vector<std::vector<std::optional<CollationSeq>>> element_colls;
  for (const auto& el : in.rhs) {
    const std::size_t e = p_.alloc_registers(n);
    element_colls.push_back(TRY(components(*el, n, e)));
    elements.push_back(e);
  }
  const std::size_t null_seen = fresh();
  const std::size_t row_null = fresh();
  const BranchOffset done = p_.allocate_label();
  emit(insn::Integer{0, target});
  emit(insn::Integer{0, null_seen});
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const std::size_t e = elements[k];
    const BranchOffset next_element = p_.allocate_label();
    const BranchOffset element_null = p_.allocate_label();
    emit(insn::Integer{0, row_null});
    for (std::size_t j = 0; j < n; ++j) {
      const BranchOffset next = p_.allocate_label();
      const BranchOffset mark = p_.allocate_label();
      // The left operand's affinity decides; the elements bring none.
      CmpInsFlags flags = CmpInsFlags{}.with_affinity(
          affinity_of(*lhs_parts[j]).value_or(Affinity(Affinity::Kind::Blob)));
      std::optional<CollationSeq> coll = lhs_colls[j] ? lhs_colls[j] : element_colls[k][j];
      emit(insn::Eq{l + j, e + j, next, flags, coll});
      emit(insn::IsNull{l + j, mark});
      emit(insn::IsNull{e + j, mark});
      emit(insn::Goto{next_element});
      TRY(p_.preassign_label_to_next_insn(mark));
      emit(insn::Integer{1, row_null});
      TRY(p_.preassign_label_to_next_insn(next));
    }
    emit(insn::If{row_null, element_null, false});
    emit(insn::Integer{1, target});
    emit(insn::Goto{done});
    TRY(p_.preassign_label_to_next_insn(element_null));
    emit(insn::Integer{1, null_seen});
    TRY(p_.preassign_label_to_next_insn(next_element));
  }
  emit(insn::IfNot{null_seen, done, false});
  emit(insn::Null{target, std::nullopt});
  TRY(p_.preassign_label_to_next_insn(done));
  if (in.not_) emit(insn::Not{target, target});
  return {};
}

// x IN (literal, ...) over a long list: the literals go once into an
// ephemeral index, each under x's affinity as the comparison x = literal
// would apply it and ordered by x's collation, and each row probes it. NULL
// on the left gives NULL; so does a miss when the list holds a NULL.
VResult<void> Translator::in_literal_list(const Expr::InList& in, std::size_t target) {
  const Expr& lhs = *in.lhs;
  const std::size_t l = p_.alloc_registers(1);
  const auto lhs_colls = TRY(components(lhs, 1, l));
  const std::optional<Affinity> aff = affinity_of(lhs);
  auto idx = std::make_shared<schema::Index>();
  idx->name = "in_list";
  idx->ephemeral = true;
  idx->has_rowid = false;
  schema::IndexColumn col;
  col.pos_in_table = 0;
  col.collation = lhs_colls[0];
  idx->columns.push_back(std::move(col));
  const std::size_t cursor = p_.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
  // The fill runs once per statement run wherever the IN sits; the
  // literals load into one register, not a register each.
  Translator plain(p_, tables_, resolver_, false);
  const std::size_t value = fresh();
  const std::size_t record = fresh();
  const BranchOffset filled = p_.allocate_label();
  bool has_null = false;
  p_.constant_span_end_all();
  emit(insn::Once{filled});
  emit(insn::OpenEphemeral{cursor, false});
  std::optional<std::string> affinity_text;
  if (aff && aff->kind() != Affinity::Kind::Blob) affinity_text = std::string(1, aff->to_char());
  // Three instructions a literal: room for them and for the rest of a
  // program made at once, so the list is not copied again each time it
  // outgrows its room.
  const std::size_t after = p_.insn_count() + 3 * in.rhs.size();
  p_.extend(vdbe::BuilderCapacityHints{0, 3 * in.rhs.size() + after / 16 + 64, 0});
  for (const auto& el : in.rhs) {
    if (const auto* lit = el->get_if<Expr::Literal>();
        lit && lit->literal.kind == ast::Literal::Kind::Null) {
      has_null = true;
      continue;
    }
    TRY(plain.expr(*el, value));
    // The record applies the affinity itself: one instruction less a
    // literal, which counts in a list of many thousands.
    emit(insn::MakeRecord{static_cast<std::uint16_t>(value), 1, static_cast<std::uint16_t>(record),
                          std::nullopt, affinity_text});
    emit(insn::IdxInsert{cursor, record, std::nullopt, std::nullopt, vdbe::IdxInsertFlags{}});
  }
  TRY(p_.preassign_label_to_next_insn(filled));
  const BranchOffset done = p_.allocate_label();
  const BranchOffset null_answer = p_.allocate_label();
  const BranchOffset found = p_.allocate_label();
  emit(insn::IsNull{l, null_answer});
  emit(insn::Found{cursor, found, l, 1});
  if (has_null) {
    emit(insn::Goto{null_answer});
  } else {
    emit(insn::Integer{in.not_ ? 1 : 0, target});
    emit(insn::Goto{done});
  }
  TRY(p_.preassign_label_to_next_insn(found));
  emit(insn::Integer{in.not_ ? 0 : 1, target});
  emit(insn::Goto{done});
  TRY(p_.preassign_label_to_next_insn(null_answer));
  emit(insn::Null{target, std::nullopt});
  TRY(p_.preassign_label_to_next_insn(done));
  coll_ = {};
  return {};
}

// Row values compare component by component, every operand evaluated
// first. = is 1 when all components are equal, 0 when a pair of non-NULL
// components differs, else NULL; <> is its negation. The orderings decide at
// the first differing pair, NULL when a NULL comes before it. A component
// takes the left operand's collation when it has one (a column's or an
// explicit one), else the right's.
VResult<void> Translator::row_compare(const Expr& lhs, const Expr& rhs, ast::Operator op,
                                      std::size_t n, std::size_t target) {
  using O = ast::Operator;
  const std::size_t l = p_.alloc_registers(n);
  const std::size_t r = p_.alloc_registers(n);
  const auto lcolls = TRY(components(lhs, n, l));
  const auto rcolls = TRY(components(rhs, n, r));
  auto part = [&](const Expr& e, std::size_t j) -> const Expr* {
    if (auto* p = e.get_if<Expr::Parenthesized>(); p && p->exprs.size() == n) return &*p->exprs[j];
    return nullptr;
  };
  const BranchOffset done = p_.allocate_label();
  const BranchOffset is_null = p_.allocate_label();
  const bool equality = op == O::Equals || op == O::NotEquals || op == O::Is || op == O::IsNot;
  const bool null_eq = op == O::Is || op == O::IsNot;
  const std::size_t saw_null = fresh();
  emit(insn::Integer{0, saw_null});
  for (std::size_t j = 0; j < n; ++j) {
    const Expr* a = part(lhs, j);
    const Expr* b = part(rhs, j);
    CmpInsFlags flags = CmpInsFlags{}.with_affinity(comparison_affinity_of(
        a ? affinity_of(*a) : std::nullopt, b ? affinity_of(*b) : std::nullopt));
    if (null_eq) flags = flags.with_null_eq();
    const std::optional<CollationSeq> coll = lcolls[j] ? lcolls[j] : rcolls[j];
    const BranchOffset next = p_.allocate_label();
    if (equality) {
      const BranchOffset differs = p_.allocate_label();
      emit(insn::Eq{l + j, r + j, next, flags, coll});
      if (!null_eq) {
        const BranchOffset mark = p_.allocate_label();
        emit(insn::IsNull{l + j, mark});
        emit(insn::IsNull{r + j, mark});
        emit(insn::Goto{differs});
        TRY(p_.preassign_label_to_next_insn(mark));
        emit(insn::Integer{1, saw_null});
        emit(insn::Goto{next});
      }
      TRY(p_.preassign_label_to_next_insn(differs));
      emit(insn::Integer{op == O::Equals || op == O::Is ? 0 : 1, target});
      emit(insn::Goto{done});
    } else {
      // A NULL before the deciding pair makes the answer NULL.
      emit(insn::IsNull{l + j, is_null});
      emit(insn::IsNull{r + j, is_null});
      emit(insn::Eq{l + j, r + j, next, flags, coll});
      const BranchOffset less = p_.allocate_label();
      emit(insn::Lt{l + j, r + j, less, flags, coll});
      emit(insn::Integer{op == O::Greater || op == O::GreaterEquals ? 1 : 0, target});
      emit(insn::Goto{done});
      TRY(p_.preassign_label_to_next_insn(less));
      emit(insn::Integer{op == O::Less || op == O::LessEquals ? 1 : 0, target});
      emit(insn::Goto{done});
    }
    TRY(p_.preassign_label_to_next_insn(next));
  }
  // Every pair equal (or, for = and <>, undecided because of a NULL).
  if (equality) {
    emit(insn::If{saw_null, is_null, false});
    emit(insn::Integer{op == O::Equals || op == O::Is ? 1 : 0, target});
  } else {
    emit(insn::Integer{op == O::LessEquals || op == O::GreaterEquals ? 1 : 0, target});
  }
  emit(insn::Goto{done});
  TRY(p_.preassign_label_to_next_insn(is_null));
  emit(insn::Null{target, std::nullopt});
  TRY(p_.preassign_label_to_next_insn(done));
  coll_ = {};
  return {};
}

// x BETWEEN lo AND hi is x >= lo AND x <= hi (NOT: x < lo OR x > hi), with
// x evaluated once and both bounds always evaluated.
VResult<void> Translator::between(const Expr::Between& b, std::size_t target) {
  emitter::Resolver forked = resolver_.fork_with_expr_cache();
  forked.set_expr_cache_enabled(true);
  TableReferences none;
  const TableReferences& refs = tables_ ? *tables_ : none;
  // The operand is computed once and read by both comparisons; a row value
  // is computed component by component, each into a register of its own.
  const auto* row = b.lhs->get_if<Expr::Parenthesized>();
  if (row && row->exprs.size() > 1) {
    const std::size_t x = p_.alloc_registers(row->exprs.size());
    for (std::size_t i = 0; i < row->exprs.size(); ++i) {
      TRY(expr(*row->exprs[i], x + i));
      TRY(forked.cache_scalar_expr_reg(*row->exprs[i], x + i, 0, refs));
    }
  } else if (expr_vector_size(*b.lhs) == 1) {
    const std::size_t x = fresh();
    TRY(expr(*b.lhs, x));
    TRY(forked.cache_scalar_expr_reg(*b.lhs, x, 0, refs));
  }
  using O = ast::Operator;
  Expr lo = Expr::Binary{b.lhs, b.not_ ? O::Less : O::GreaterEquals, b.start};
  Expr hi = Expr::Binary{b.lhs, b.not_ ? O::Greater : O::LessEquals, b.end};
  Translator t(p_, tables_, forked, hoist_);
  const std::size_t p = fresh();
  TRY(t.expr(lo, p));
  const std::size_t q = fresh();
  TRY(t.expr(hi, q));
  if (b.not_) {
    emit(insn::Or{p, q, target});
  } else {
    emit(insn::And{p, q, target});
  }
  coll_ = {};
  return {};
}

// CASE: each WHEN is tried in turn; with a base, base and WHEN compare as
// `=` would (affinity and collation), a NULL on either side never matching.
// Every branch writes the target, so none of them may be hoisted.
// RAISE halts the statement with its message: ROLLBACK, ABORT and FAIL as
// those conflict resolutions do; IGNORE (a trigger body's only) skips the
// rest of the body and the row that fired it. Outside a trigger only ABORT
// stands.
VResult<void> Translator::raise(const Expr::Raise& r) {
  using R = ast::ResolveType;
  if (r.resolve == R::Replace) return parse_error("REPLACE is not valid for RAISE");
  if (r.resolve != R::Abort && !p_.trigger) {
    return parse_error("RAISE() may only be used within a trigger-program");
  }
  if (r.resolve == R::Ignore) {
    emit(insn::Halt{0, "", r.resolve, std::nullopt});
    return {};
  }
  if (!r.message) return parse_error("RAISE requires an error message");
  constexpr std::size_t kRaiseOutsideTrigger = 1;
  const auto* lit = (*r.message)->get_if<Expr::Literal>();
  if (lit && lit->literal.kind == ast::Literal::Kind::String) {
    emit(insn::Halt{kRaiseOutsideTrigger, sanitize_string(lit->literal.text), r.resolve,
                    std::nullopt});
    return {};
  }
  const std::size_t message = fresh();
  TRY(expr(**r.message, message));
  emit(insn::Halt{kRaiseOutsideTrigger, "", r.resolve, message});
  return {};
}

VResult<void> Translator::case_expr(const Expr::Case& c, std::size_t target) {
  const BranchOffset end = p_.allocate_label();
  BranchOffset next = p_.allocate_label();
  std::optional<std::size_t> base;
  if (c.base) {
    base = fresh();
    coll_ = {};
    TRY(expr(**c.base, *base));
  }
  const CollationState base_coll = coll_;
  const std::size_t when = fresh();
  for (const auto& [w, t] : c.when_then_pairs) {
    {
      Translator inner(p_, tables_, resolver_, false);
      inner.coll_ = base_coll;
      TRY(inner.expr(*w, when));
      if (base) {
        const std::optional<CollationSeq> coll =
            inner.coll_.coll ? inner.coll_.coll : base_coll.coll;
        CmpInsFlags flags = comparison_flags(**c.base, *w).with_jump_if_null();
        emit(insn::Ne{*base, when, next, flags, coll});
      } else {
        emit(insn::IfNot{when, next, true});
      }
    }
    {
      Translator inner(p_, tables_, resolver_, false);
      TRY(inner.expr(*t, target));
    }
    emit(insn::Goto{end});
    TRY(p_.preassign_label_to_next_insn(next));
    next = p_.allocate_label();
  }
  if (c.else_expr) {
    Translator inner(p_, tables_, resolver_, false);
    TRY(inner.expr(**c.else_expr, target));
  } else {
    emit(insn::Null{target, std::nullopt});
  }
  TRY(p_.preassign_label_to_next_insn(end));
  coll_ = {};
  return {};
}

VResult<void> Translator::subquery_result(const Expr::SubqueryResult& s, std::size_t target) {
  const std::size_t want = std::exchange(vector_width_, 1);
  if (s.query_type.is<ast::SubqueryType::In>()) return in_subquery(s, target);
  SubqueryColumns cols = TRY(emit_subquery_at(p_, resolver_, tables_, s.subquery_id));
  if (auto* x = s.query_type.get_if<ast::SubqueryType::Exists>()) {
    emit(insn::Copy{x->result_reg, target, 0});
    coll_ = {};
    return {};
  }
  const auto* rv = s.query_type.get_if<ast::SubqueryType::RowValue>();
  if (rv->num_regs != want) {
    if (want == 1) {
      return parse_error("sub-select returns " + std::to_string(rv->num_regs) +
                         " columns - expected 1");
    }
    return parse_error("row value misused");
  }
  emit(insn::Copy{rv->result_reg_start, target, rv->num_regs - 1});
  coll_ = {};
  if (!cols.collations.empty() && cols.collations[0])
    coll_ = CollationState{cols.collations[0], false};
  return {};
}

// x IN (SELECT ...): the subquery's rows come from its coroutine and are
// compared in turn. A row matches when every component is equal; a row with
// no unequal non-NULL component but some NULL one makes the answer NULL
// unless another row matches; no row at all gives 0 whatever x is.
VResult<void> Translator::in_subquery(const Expr::SubqueryResult& s, std::size_t target) {
  const Expr& lhs = **s.lhs;
  const std::size_t n = expr_vector_size(lhs);
  std::vector<const Expr*> parts;
  if (auto* p = lhs.get_if<Expr::Parenthesized>(); p && p->exprs.size() == n && n > 1) {
    for (const auto& x : p->exprs) parts.push_back(&*x);
  } else {
    parts.push_back(&lhs);
  }
  const std::size_t l = p_.alloc_registers(n);
  std::vector<std::optional<CollationSeq>> lhs_colls;
  if (parts.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      coll_ = {};
      TRY(expr(*parts[i], l + i));
      lhs_colls.push_back(coll_.coll);
    }
  } else {
    TRY(vector_expr(lhs, n, l));
    lhs_colls.assign(n, std::nullopt);
  }
  coll_ = {};
  const SubqueryColumns cols = TRY(emit_subquery_at(p_, resolver_, tables_, s.subquery_id));
  const std::size_t y = resolver_.pending_subqueries().at(s.subquery_id).yield_reg;
  const std::size_t r = cols.result_start;
  const std::size_t null_seen = fresh();
  const std::size_t row_null = fresh();
  const BranchOffset loop = p_.allocate_label();
  const BranchOffset exhausted = p_.allocate_label();
  const BranchOffset done = p_.allocate_label();
  const BranchOffset row_is_null = p_.allocate_label();
  emit(insn::Integer{0, target});
  emit(insn::Integer{0, null_seen});
  TRY(p_.preassign_label_to_next_insn(loop));
  emit(insn::Yield{y, exhausted, 0, 0});
  emit(insn::Integer{0, row_null});
  for (std::size_t i = 0; i < n; ++i) {
    const BranchOffset next = p_.allocate_label();
    const BranchOffset mark = p_.allocate_label();
    std::optional<Affinity> left =
        parts.size() == n ? affinity_of(*parts[i]) : std::optional<Affinity>();
    std::optional<Affinity> right = i < cols.affinities.size() ? cols.affinities[i] : std::nullopt;
    CmpInsFlags flags = CmpInsFlags{}.with_affinity(comparison_affinity_of(left, right));
    std::optional<CollationSeq> coll = lhs_colls[i];
    if (!coll && i < cols.collations.size()) coll = cols.collations[i];
    emit(insn::Eq{l + i, r + i, next, flags, coll});
    emit(insn::IsNull{l + i, mark});
    emit(insn::IsNull{r + i, mark});
    emit(insn::Goto{loop});
    TRY(p_.preassign_label_to_next_insn(mark));
    emit(insn::Integer{1, row_null});
    TRY(p_.preassign_label_to_next_insn(next));
  }
  emit(insn::If{row_null, row_is_null, false});
  emit(insn::Integer{1, target});
  emit(insn::Goto{done});
  TRY(p_.preassign_label_to_next_insn(row_is_null));
  emit(insn::Integer{1, null_seen});
  emit(insn::Goto{loop});
  TRY(p_.preassign_label_to_next_insn(exhausted));
  emit(insn::IfNot{null_seen, done, false});
  emit(insn::Null{target, std::nullopt});
  TRY(p_.preassign_label_to_next_insn(done));
  if (s.not_in) emit(insn::Not{target, target});
  return {};
}

CmpInsFlags Translator::comparison_flags(const Expr& lhs, const Expr& rhs) const {
  auto a = affinity_of(lhs);
  auto b = affinity_of(rhs);
  Affinity aff = Affinity::Kind::Blob;
  auto numeric = [](Affinity x) {
    return x.kind() == Affinity::Kind::Numeric || x.kind() == Affinity::Kind::Integer ||
           x.kind() == Affinity::Kind::Real;
  };
  if (a && b) {
    aff = (numeric(*a) || numeric(*b)) ? Affinity(Affinity::Kind::Numeric)
                                       : Affinity(Affinity::Kind::Blob);
  } else if (a) {
    aff = *a;
  } else if (b) {
    aff = *b;
  }
  return CmpInsFlags{}.with_affinity(aff);
}

VResult<std::size_t> Translator::binary(const Expr& lhs, const Expr& rhs, ast::Operator op,
                                        std::size_t target, const ConditionMetadata* meta) {
  std::size_t nl = expr_vector_size(lhs), nr = expr_vector_size(rhs);
  if (nl != nr) {
    std::string o = operator_text(op);
    return ombry::err(VarloError::parse(
        "all arguments to binary operator " + o + " must return the same number of values. Got: (" +
        std::to_string(nl) + ") " + o + " (" + std::to_string(nr) + ")"));
  }
  if (nl != 1) {
    if (!is_comparison(op)) return ombry::err(VarloError::parse("row value misused"));
    TRY(row_compare(lhs, rhs, op, nl, target));
    if (meta) emit_cond_jump(p_, *meta, target);
    return target;
  }
  // x IS [NOT] TRUE / FALSE tests the truth of x, where any non-zero
  // number is true, and gives 0 or 1, never NULL.
  if (const auto* lit = rhs.get_if<Expr::Literal>();
      lit && (op == ast::Operator::Is || op == ast::Operator::IsNot) &&
      (lit->literal.kind == ast::Literal::Kind::True ||
       lit->literal.kind == ast::Literal::Kind::False)) {
    const bool is_true = lit->literal.kind == ast::Literal::Kind::True;
    const bool negated = op == ast::Operator::IsNot;
    const std::size_t value = fresh();
    TRY(expr(lhs, value));
    emit(insn::IsTrue{value, target, negated, is_true == negated});
    coll_ = {};
    if (meta) emit_cond_jump(p_, *meta, target);
    return target;
  }
  // An operator the operands' custom type defines calls its function.
  if (auto custom = find_custom_type_operator(lhs, rhs, op, tables_, resolver_)) {
    const std::size_t d = TRY(emit_custom_type_operator(p_, tables_, lhs, rhs, *custom, resolver_));
    if (d != target) emit(insn::Copy{d, target, 0});
    coll_ = {};
    if (meta) emit_cond_jump(p_, *meta, target);
    return target;
  }
  std::size_t l, r;
  if (exprs_are_equivalent(lhs, rhs) && expr_is_deterministic(lhs) &&
      (!compares_two_columns(lhs) || lhs == rhs)) {
    l = r = fresh();
    TRY(expr(lhs, l));
  } else {
    l = p_.alloc_registers(2);
    r = l + 1;
    TRY(expr(lhs, l));
    CollationState cl = coll_;
    coll_ = {};
    TRY(expr(rhs, r));
    CollationState cr = coll_;
    if (!cl.coll) {
      coll_ = cr;
    } else if (cl.is_explicit) {
      coll_ = cl;
    } else if (cr.coll && cr.is_explicit) {
      coll_ = cr;
    } else {
      coll_ = CollationState{cl.coll, false};
    }
  }
  if (meta) {
    TRY(emit_binary_condition(op, l, r, target, lhs, rhs, *meta));
  } else {
    TRY(emit_binary_value(op, l, r, target, lhs, rhs));
  }
  if (is_comparison(op)) coll_ = {};
  return target;
}

VResult<void> Translator::emit_binary_value(ast::Operator op, std::size_t l, std::size_t r,
                                            std::size_t target, const Expr& lhs, const Expr& rhs) {
  using O = ast::Operator;
  switch (op) {
    case O::Add:
      emit(insn::Add{l, r, target});
      return {};
    case O::Subtract:
      emit(insn::Subtract{l, r, target});
      return {};
    case O::Multiply:
      emit(insn::Multiply{l, r, target});
      return {};
    case O::Divide:
      emit(insn::Divide{l, r, target});
      return {};
    case O::Modulus:
      emit(insn::Remainder{l, r, target});
      return {};
    case O::BitwiseAnd:
      emit(insn::BitAnd{l, r, target});
      return {};
    case O::BitwiseOr:
      emit(insn::BitOr{l, r, target});
      return {};
    case O::LeftShift:
      emit(insn::ShiftLeft{l, r, target});
      return {};
    case O::RightShift:
      emit(insn::ShiftRight{l, r, target});
      return {};
    case O::And:
      emit(insn::And{l, r, target});
      return {};
    case O::Or:
      emit(insn::Or{l, r, target});
      return {};
    case O::Concat:
      // With an array on either side || appends rather than joins text.
      if (TRY(expr_is_array(lhs, tables_)) || TRY(expr_is_array(rhs, tables_))) {
        emit(insn::ArrayConcat{l, r, target});
      } else {
        emit(insn::Concat{l, r, target});
      }
      return {};
    case O::ArrowRight:
    case O::ArrowRightShift: {
      const char* name = op == O::ArrowRight ? "->" : "->>";
      auto func = TRY(functions::lookup_scalar(name, 2));
      if (!func) return ombry::err(VarloError::internal(std::string("no function ") + name));
      std::size_t start = l;
      if (r != l + 1) {
        start = p_.alloc_registers(2);
        emit(insn::Copy{l, start, 0});
        emit(insn::Copy{r, start + 1, 0});
      }
      emit(insn::Function{0, start, target, vdbe::FuncCtx{std::move(func), 2}});
      coll_ = {};
      return {};
    }
    case O::ArrayContains:
    case O::ArrayOverlap: {
      if (!resolver_.custom_types_enabled()) {
        return parse_error("Array features require --experimental-custom-types flag");
      }
      const char* name = op == O::ArrayContains ? "array_contains_all" : "array_overlap";
      auto func = TRY(functions::lookup_scalar(name, 2));
      if (!func) return ombry::err(VarloError::internal(std::string("no function ") + name));
      // The function reads its operands from two consecutive registers; a
      // shared operand register is copied into a pair.
      std::size_t start = l;
      if (l == r) {
        start = p_.alloc_registers(2);
        emit(insn::Copy{l, start, 0});
        emit(insn::Copy{l, start + 1, 0});
      }
      emit(insn::Function{0, start, target, vdbe::FuncCtx{std::move(func), 2}});
      coll_ = {};
      return {};
    }
    case O::Equals:
    case O::NotEquals:
    case O::Less:
    case O::LessEquals:
    case O::Greater:
    case O::GreaterEquals:
    case O::Is:
    case O::IsNot: {
      BranchOffset j = p_.allocate_label();
      CmpInsFlags flags = comparison_flags(lhs, rhs);
      bool null_eq = op == O::Is || op == O::IsNot;
      if (null_eq) {
        flags = flags.with_null_eq();
      } else if (TRY(both_arrays(lhs, rhs))) {
        flags.bits |= CmpInsFlags::ARRAY_COMPARE;
      }
      emit(insn::Integer{1, target});
      emit(comparison_jump(op, l, r, j, flags, collation()));
      if (null_eq) {
        emit(insn::Integer{0, target});
      } else {
        emit(insn::ZeroOrNull{l, r, target});
      }
      TRY(p_.preassign_label_to_next_insn(j));
      return {};
    }
    default:
      return parse_error("operator " + operator_text(op) + " is not supported yet");
  }
}

VResult<void> Translator::emit_binary_condition(ast::Operator op, std::size_t l, std::size_t r,
                                                std::size_t target, const Expr& lhs,
                                                const Expr& rhs, const ConditionMetadata& m) {
  using O = ast::Operator;
  if (!is_comparison(op)) {
    TRY(emit_binary_value(op, l, r, target, lhs, rhs));
    emit_cond_jump(p_, m, target);
    return {};
  }
  CmpInsFlags flags = comparison_flags(lhs, rhs);
  if (TRY(both_arrays(lhs, rhs))) flags.bits |= CmpInsFlags::ARRAY_COMPARE;
  if (!m.jump_if_condition_is_true) {
    switch (op) {
      case O::Equals:
        op = O::NotEquals;
        break;
      case O::NotEquals:
        op = O::Equals;
        break;
      case O::Less:
        op = O::GreaterEquals;
        break;
      case O::GreaterEquals:
        op = O::Less;
        break;
      case O::LessEquals:
        op = O::Greater;
        break;
      case O::Greater:
        op = O::LessEquals;
        break;
      case O::Is:
        op = O::IsNot;
        break;
      case O::IsNot:
        op = O::Is;
        break;
      default:
        break;
    }
  }
  BranchOffset g = m.jump_if_condition_is_true ? m.jump_target_when_true : m.jump_target_when_false;
  if (m.jump_target_when_null == g) flags = flags.with_jump_if_null();
  if (op == O::Is || op == O::IsNot) flags = flags.with_null_eq();
  emit(comparison_jump(op, l, r, g, flags, collation()));
  return {};
}

// CAST to a custom type gives the type's stored form; to a domain, the
// stored form of each type of its chain, then the domain's checks. A type
// written with a different number of arguments than it has parameters is
// cast by the affinity of its name.
VResult<void> Translator::cast(const Expr::Cast& c, std::size_t target) {
  const std::string ty = c.type_name ? c.type_name->name : std::string();
  const TypeChain chain =
      ty.empty() ? TypeChain{} : TRY(resolver_.schema().resolve_base_type_chain(ty));
  auto plain = [&]() -> VResult<void> {
    TRY(expr(*c.expr, target));
    // CAST(x AS) names no type: NUMERIC, not the BLOB of an empty declared type.
    emit(insn::Cast{target,
                    ty.empty() ? Affinity(Affinity::Kind::Numeric) : Affinity::affinity(ty)});
    return {};
  };
  if (chain.empty()) return plain();
  // The value described as a column of the type, with the CAST's arguments.
  schema::Column as_column;
  as_column.ty_str = ty;
  if (c.type_name->size) {
    as_column.ty_params.push_back(c.type_name->size->size);
    if (c.type_name->size->scale) as_column.ty_params.push_back(*c.type_name->size->scale);
  }
  const schema::TypeDef& named = *chain.front();
  TypeChain encoders;
  if (!named.is_domain()) {
    const auto user_params = static_cast<std::size_t>(std::count_if(
        named.params.begin(), named.params.end(),
        [](const auto& p) { return !schema::eq_ignore_ascii_case(p.name, "value"); }));
    if (user_params != 0 && user_params != as_column.ty_params.size()) return plain();
    if (named.encode) encoders.push_back(chain.front());
  } else {
    for (const auto& t : chain) {
      if (t->encode) encoders.push_back(t);
    }
  }
  // The operand goes to a register of its own: a constant operand is
  // loaded once, while its conversion runs at every evaluation.
  const std::size_t operand = fresh();
  TRY(expr(*c.expr, operand));
  p_.constant_span_end_all();
  if (encoders.empty()) emit(insn::Copy{operand, target, 0});
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    TRY(emit_type_expr(p_, **encoders[i]->encode, i == 0 ? operand : target, target, as_column,
                       *encoders[i], resolver_));
  }
  if (named.is_domain()) TRY(emit_domain_cast_constraints(p_, chain, target, resolver_));
  return {};
}

VResult<void> Translator::unary(const Expr::Unary& u, std::size_t target) {
  if (u.op == ast::UnaryOperator::Negative) {
    if (auto* lit = u.expr->get_if<Expr::Literal>();
        lit && lit->literal.kind == ast::Literal::Kind::Numeric) {
      auto v = TRY(parse_numeric_literal("-" + lit->literal.text));
      if (auto i = v.as_integer()) {
        emit(insn::Integer{*i, target});
      } else {
        emit(insn::Real{*v.as_float(), target});
      }
      return {};
    }
    std::size_t r = fresh();
    TRY(expr(*u.expr, r));
    std::size_t minus_one = fresh();
    emit(insn::Integer{-1, minus_one});
    emit(insn::Multiply{r, minus_one, target});
    return {};
  }
  if (u.op == ast::UnaryOperator::Positive) {
    TRY(expr(*u.expr, target));
    return {};
  }
  std::size_t r = fresh();
  TRY(expr(*u.expr, r));
  if (u.op == ast::UnaryOperator::Not) {
    emit(insn::Not{r, target});
  } else {
    emit(insn::BitNot{r, target});
  }
  return {};
}

// The pattern operators are calls of their functions with the pattern
// first: x LIKE p ESCAPE e is like(p, x, e), x GLOB p is glob(p, x), x
// REGEXP p is regexp(p, x). NOT negates the call's 1, 0 or NULL.
VResult<void> Translator::like(const Expr::Like& l, std::size_t target) {
  const char* name = "like";
  switch (l.op) {
    case ast::LikeOperator::Like:
      break;
    case ast::LikeOperator::Glob:
      name = "glob";
      break;
    case ast::LikeOperator::Regexp:
      name = "regexp";
      if (l.escape) return parse_error("wrong number of arguments to function regexp()");
      break;
    case ast::LikeOperator::Match:
      return parse_error("unable to use function MATCH in the requested context");
  }
  if (l.escape && l.op == ast::LikeOperator::Glob) {
    return parse_error("wrong number of arguments to function glob()");
  }
  Expr::FunctionCall call;
  call.name = ast::Name{std::nullopt, name};
  call.args.push_back(l.rhs);
  call.args.push_back(l.lhs);
  if (l.escape) call.args.push_back(*l.escape);
  if (!l.not_) return function_call(call, target);
  const std::size_t r = fresh();
  TRY(function_call(call, r));
  emit(insn::Not{r, target});
  return {};
}

VResult<std::size_t> Translator::value_then_jump(const Expr& e, const ConditionMetadata& m) {
  std::size_t r = fresh();
  TRY(expr(e, r));
  emit_cond_jump(p_, m, r);
  return r;
}

VResult<void> Translator::condition(const Expr& e, ConditionMetadata m) {
  using O = ast::Operator;
  if (auto* b = e.get_if<Expr::Binary>()) {
    if (b->op == O::And) {
      BranchOffset l = p_.allocate_label();
      TRY(condition(
          *b->lhs, ConditionMetadata{false, l, m.jump_target_when_false, m.jump_target_when_null}));
      TRY(p_.preassign_label_to_next_insn(l));
      return condition(*b->rhs, m);
    }
    if (b->op == O::Or) {
      BranchOffset l = p_.allocate_label();
      TRY(condition(*b->lhs, ConditionMetadata{true, m.jump_target_when_true, l, l}));
      TRY(p_.preassign_label_to_next_insn(l));
      return condition(*b->rhs, m);
    }
    if ((b->op == O::Is || b->op == O::IsNot) && b->rhs->is<Expr::Literal>()) {
      const auto& lit = b->rhs->get_if<Expr::Literal>()->literal;
      if (lit.kind == ast::Literal::Kind::Null) {
        std::size_t r = fresh();
        TRY(expr(*b->lhs, r));
        bool is_null = b->op == O::Is;
        if (m.jump_if_condition_is_true) {
          if (is_null) {
            emit(insn::IsNull{r, m.jump_target_when_true});
          } else {
            emit(insn::NotNull{r, m.jump_target_when_true});
          }
        } else if (is_null) {
          emit(insn::NotNull{r, m.jump_target_when_false});
        } else {
          emit(insn::IsNull{r, m.jump_target_when_false});
        }
        return {};
      }
      if (lit.kind == ast::Literal::Kind::True || lit.kind == ast::Literal::Kind::False) {
        TRY(value_then_jump(e, m));
        return {};
      }
    }
    std::size_t r = fresh();
    TRY(binary(*b->lhs, *b->rhs, b->op, r, &m));
    return {};
  }
  if (auto* n = e.get_if<Expr::IsNull>()) {
    std::size_t r = fresh();
    TRY(expr(*n->expr, r));
    if (m.jump_if_condition_is_true) {
      emit(insn::IsNull{r, m.jump_target_when_true});
    } else {
      emit(insn::NotNull{r, m.jump_target_when_false});
    }
    return {};
  }
  if (auto* n = e.get_if<Expr::NotNull>()) {
    std::size_t r = fresh();
    TRY(expr(*n->expr, r));
    if (m.jump_if_condition_is_true) {
      emit(insn::NotNull{r, m.jump_target_when_true});
    } else {
      emit(insn::IsNull{r, m.jump_target_when_false});
    }
    return {};
  }
  if (auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) {
      return parse_error("parenthesized conditional should have exactly one expression");
    }
    return condition(*p->exprs[0], m);
  }
  if (e.is<Expr::Case>() || e.is<Expr::Cast>() || e.is<Expr::FunctionCall>() ||
      e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Literal>() || e.is<Expr::Unary>() ||
      e.is<Expr::Variable>() || e.is<Expr::Between>() || e.is<Expr::InList>() ||
      e.is<Expr::Like>()) {
    TRY(value_then_jump(e, m));
    return {};
  }
  if (e.is<Expr::Register>()) {
    return parse_error(
        "Register in WHERE clause is currently unused. Consider removing "
        "Resolver::expr_to_reg_cache and using Expr::Register instead");
  }
  if (e.is<Expr::Collate>()) return parse_error("Collate in WHERE clause is not supported");
  if (e.is<Expr::DoublyQualified>() || e.is<Expr::Id>() || e.is<Expr::Qualified>()) {
    return parse_error(
        "DoublyQualified/Id/Qualified should have been rewritten to Column during binding");
  }
  if (e.is<Expr::Exists>()) return parse_error("EXISTS in WHERE clause is not supported");
  if (e.is<Expr::FieldAccess>()) {
    return parse_error(
        "struct/union field access cannot be used as a bare boolean condition in WHERE");
  }
  if (e.is<Expr::FunctionCallStar>()) {
    return parse_error("FunctionCallStar in WHERE clause is not supported");
  }
  if (e.is<Expr::InSelect>())
    return parse_error("IN (...subquery) in WHERE clause is not supported");
  if (e.is<Expr::InTable>())
    return parse_error("Table expression in WHERE clause is not supported");
  if (e.is<Expr::Name>()) {
    return parse_error("Name as a direct predicate in WHERE clause is not supported");
  }
  if (e.is<Expr::Raise>()) return parse_error("RAISE in WHERE clause is not supported");
  if (e.is<Expr::Subquery>()) return parse_error("Subquery in WHERE clause is not supported");
  if (e.is<Expr::Default>()) return parse_error("DEFAULT is only valid in INSERT VALUES");
  if (auto* s = e.get_if<Expr::SubqueryResult>()) {
    if (auto* ex = s->query_type.get_if<ast::SubqueryType::Exists>()) {
      TRY(emit_subquery_at(p_, resolver_, tables_, s->subquery_id));
      emit_cond_jump(p_, m, ex->result_reg);
      return {};
    }
    if (auto* rv = s->query_type.get_if<ast::SubqueryType::RowValue>(); rv && rv->num_regs != 1) {
      return parse_error("sub-select returns " + std::to_string(rv->num_regs) +
                         " columns - expected 1");
    }
    TRY(value_then_jump(e, m));
    return {};
  }
  return ombry::err(VarloError::internal(
      "internal error: entered unreachable code: Array and Subscript are desugared into "
      "function calls by the parser"));
}

std::string now_text(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

std::vector<std::uint8_t> decode_blob_literal(std::string_view hex) {
  // The lexer admits only an even count of hex digits here.
  return ombry::hex::decode(hex).value_or(std::vector<std::uint8_t>{});
}

std::string sanitize_string(std::string_view text) {
  if (text.size() >= 2) {
    text = text.substr(1, text.size() - 2);
  } else {
    text = {};
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

VResult<std::size_t> emit_literal(vdbe::ProgramBuilder& program, const ast::Literal& literal,
                                  std::size_t target) {
  using K = ast::Literal::Kind;
  switch (literal.kind) {
    case K::Numeric: {
      auto v = TRY(parse_numeric_literal(literal.text));
      if (auto i = v.as_integer()) {
        program.emit_insn(insn::Integer{*i, target});
      } else {
        program.emit_insn(insn::Real{*v.as_float(), target});
      }
      break;
    }
    case K::String:
      program.emit_insn(insn::String8{sanitize_string(literal.text), target});
      break;
    case K::Blob:
      program.emit_insn(insn::Blob{decode_blob_literal(literal.text), target});
      break;
    case K::Keyword:
      return ombry::err(VarloError::parse("Keyword in WHERE clause is not supported"));
    case K::Null:
      program.emit_insn(insn::Null{target, std::nullopt});
      break;
    case K::True:
      program.emit_insn(insn::Integer{1, target});
      break;
    case K::False:
      program.emit_insn(insn::Integer{0, target});
      break;
    case K::CurrentDate:
      program.emit_insn(insn::String8{now_text("%Y-%m-%d"), target});
      break;
    case K::CurrentTime:
      program.emit_insn(insn::String8{now_text("%H:%M:%S"), target});
      break;
    case K::CurrentTimestamp:
      program.emit_insn(insn::String8{now_text("%Y-%m-%d %H:%M:%S"), target});
      break;
  }
  return target;
}

void emit_cond_jump(vdbe::ProgramBuilder& program, const ConditionMetadata& meta, std::size_t reg) {
  if (meta.jump_if_condition_is_true) {
    program.emit_insn(insn::If{reg, meta.jump_target_when_true, false});
  } else {
    program.emit_insn(insn::IfNot{reg, meta.jump_target_when_false, true});
  }
}

std::size_t expr_vector_size(const ast::Expr& e) {
  if (auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() == 1) return expr_vector_size(*p->exprs[0]);
    return p->exprs.size();
  }
  if (auto* s = e.get_if<Expr::SubqueryResult>()) {
    if (auto* rv = s->query_type.get_if<ast::SubqueryType::RowValue>()) return rv->num_regs;
  }
  return 1;
}

VResult<std::size_t> checked_expr_vector_size(const ast::Expr& e) {
  auto fail = [](std::string text) -> VResult<std::size_t> {
    return ombry::err(VarloError::parse(std::move(text)));
  };
  auto got = [](std::size_t n) { return ". Got: (" + std::to_string(n) + ")"; };
  // A one-value operand, else the text with the count it gave.
  auto one = [&](const Expr& x, const std::string& what) -> VResult<std::size_t> {
    const std::size_t n = TRY(checked_expr_vector_size(x));
    if (n != 1) return fail(what + " must return 1 value" + got(n));
    return std::size_t{1};
  };
  if (const auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() == 1) return checked_expr_vector_size(*p->exprs[0]);
    for (const auto& x : p->exprs) TRY(checked_expr_vector_size(*x));
    return p->exprs.size();
  }
  if (const auto* b = e.get_if<Expr::Between>()) {
    const std::size_t l = TRY(checked_expr_vector_size(*b->lhs));
    const std::size_t lo = TRY(checked_expr_vector_size(*b->start));
    const std::size_t hi = TRY(checked_expr_vector_size(*b->end));
    if (l != lo || l != hi) {
      return fail("all arguments to BETWEEN must return the same number of values. Got: (" +
                  std::to_string(l) + ") BETWEEN (" + std::to_string(lo) + ") AND (" +
                  std::to_string(hi) + ")");
    }
    return std::size_t{1};
  }
  if (const auto* b = e.get_if<Expr::Binary>()) {
    const std::size_t l = TRY(checked_expr_vector_size(*b->lhs));
    const std::size_t r = TRY(checked_expr_vector_size(*b->rhs));
    if (l != r) {
      const std::string o = operator_text(b->op);
      return fail("all arguments to binary operator " + o +
                  " must return the same number of values. Got: (" + std::to_string(l) + ") " + o +
                  " (" + std::to_string(r) + ")");
    }
    if (l > 1 && !is_comparison(b->op)) return fail("row value misused");
    return std::size_t{1};
  }
  if (const auto* c = e.get_if<Expr::Case>()) {
    if (c->base) TRY(one(**c->base, "base expression in CASE"));
    for (const auto& [when, then] : c->when_then_pairs) {
      TRY(one(*when, "when expression in CASE"));
      TRY(one(*then, "then expression in CASE"));
    }
    if (c->else_expr) TRY(one(**c->else_expr, "else expression in CASE"));
    return std::size_t{1};
  }
  if (const auto* c = e.get_if<Expr::Cast>()) return one(*c->expr, "argument to CAST");
  if (const auto* c = e.get_if<Expr::Collate>()) return one(*c->expr, "argument to COLLATE");
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    for (std::size_t i = 0; i < f->args.size(); ++i) {
      TRY(one(*f->args[i],
              "argument " + std::to_string(i + 1) + " to function call " + f->name.value));
    }
    return std::size_t{1};
  }
  if (const auto* in = e.get_if<Expr::InList>()) {
    const std::size_t l = TRY(checked_expr_vector_size(*in->lhs));
    for (const auto& x : in->rhs) {
      const std::size_t n = TRY(checked_expr_vector_size(*x));
      if (n != l) {
        return fail("all arguments to IN list must return the same number of values, got: (" +
                    std::to_string(l) + ") IN (" + std::to_string(n) + ")");
      }
    }
    return std::size_t{1};
  }
  if (const auto* n = e.get_if<Expr::IsNull>()) return one(*n->expr, "argument to IS NULL");
  if (const auto* n = e.get_if<Expr::NotNull>()) return one(*n->expr, "argument to NOT NULL");
  if (const auto* l = e.get_if<Expr::Like>()) {
    if (l->op != ast::LikeOperator::Match) TRY(one(*l->lhs, "left operand of LIKE"));
    TRY(one(*l->rhs, "right operand of LIKE"));
    return std::size_t{1};
  }
  if (const auto* u = e.get_if<Expr::Unary>()) {
    const char* op = u->op == ast::UnaryOperator::Not        ? "NOT"
                     : u->op == ast::UnaryOperator::Negative ? "-"
                     : u->op == ast::UnaryOperator::Positive ? "+"
                                                             : "~";
    return one(*u->expr, std::string("argument to unary operator ") + op);
  }
  return expr_vector_size(e);
}

bool expr_is_constant(const ast::Expr& expr) {
  bool constant = true;
  (void)walk_expr(expr, [&](const Expr& e) -> VResult<WalkControl> {
    if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Variable>() ||
        e.is<Expr::Register>() || e.is<Expr::FunctionCall>() || e.is<Expr::FunctionCallStar>() ||
        e.is<Expr::Id>() || e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>() ||
        e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::InSelect>() ||
        e.is<Expr::SubqueryResult>() || e.is<Expr::Raise>() || e.is<Expr::Default>() ||
        e.is<Expr::InTable>()) {
      constant = false;
      return WalkControl::SkipChildren;
    }
    if (auto* l = e.get_if<Expr::Literal>()) {
      using K = ast::Literal::Kind;
      if (l->literal.kind == K::CurrentDate || l->literal.kind == K::CurrentTime ||
          l->literal.kind == K::CurrentTimestamp) {
        constant = false;
      }
    }
    return WalkControl::Continue;
  });
  return constant;
}

bool expr_reads_no_row(const ast::Expr& expr,
                       const std::vector<NonFromClauseSubquery>* subqueries) {
  bool reads = false;
  (void)walk_expr(expr, [&](const Expr& e) -> VResult<WalkControl> {
    // An uncorrelated subquery gives the same value whichever row the loop
    // saw; only the operand of its IN is read from the row.
    if (const auto* sq = e.get_if<Expr::SubqueryResult>(); sq && subqueries) {
      for (const auto& s : *subqueries) {
        if (s.internal_id == sq->subquery_id && !s.correlated) return WalkControl::Continue;
      }
    }
    if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Register>() || e.is<Expr::Id>() ||
        e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>() || e.is<Expr::Subquery>() ||
        e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::SubqueryResult>() ||
        e.is<Expr::InTable>() || e.is<Expr::FieldAccess>() || e.is<Expr::FunctionCallStar>()) {
      reads = true;
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
  return !reads;
}

std::optional<Affinity> get_expr_affinity(const ast::Expr& e,
                                          const TableReferences* referenced_tables) {
  if (auto* c = e.get_if<Expr::Column>()) {
    if (!referenced_tables) return std::nullopt;
    const Table* t = referenced_tables->find_table(c->table);
    if (!t) return std::nullopt;
    return column_comparison_affinity(*t, c->column);
  }
  if (e.is<Expr::RowId>()) return Affinity(Affinity::Kind::Integer);
  if (auto* c = e.get_if<Expr::Cast>()) {
    if (!c->type_name || c->type_name->name.empty()) return Affinity(Affinity::Kind::Numeric);
    return Affinity::affinity(c->type_name->name);
  }
  if (auto* c = e.get_if<Expr::Collate>()) return get_expr_affinity(*c->expr, referenced_tables);
  if (auto* p = e.get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    return get_expr_affinity(*p->exprs[0], referenced_tables);
  }
  return std::nullopt;
}

std::optional<CollationSeq> get_expr_collation(const ast::Expr& expr,
                                               const TableReferences* referenced_tables) {
  std::optional<CollationSeq> explicit_coll, column_coll;
  (void)walk_expr(expr, [&](const Expr& e) -> VResult<WalkControl> {
    if (auto* c = e.get_if<Expr::Collate>()) {
      if (!explicit_coll) {
        auto seq = schema::collation_from_name(c->collation.value);
        explicit_coll = seq ? *seq : CollationSeq::binary();
      }
      // What the COLLATE applies to supplies no collation of its own.
      return WalkControl::SkipChildren;
    }
    if (column_coll || !referenced_tables) return WalkControl::Continue;
    if (auto* c = e.get_if<Expr::Column>()) {
      if (const Table* t = referenced_tables->find_table(c->table)) {
        if (c->column < t->columns().size()) column_coll = t->columns()[c->column].collation();
      }
    } else if (auto* r = e.get_if<Expr::RowId>()) {
      // The rowid is the INTEGER PRIMARY KEY column where the table has one.
      const Table* t = referenced_tables->find_table(r->table);
      if (t && t->btree()) {
        for (const auto& col : t->columns()) {
          if (col.is_rowid_alias()) {
            column_coll = col.collation();
            break;
          }
        }
      }
    }
    return WalkControl::Continue;
  });
  return explicit_coll ? explicit_coll : column_coll;
}

VResult<std::size_t> translate_expr(vdbe::ProgramBuilder& program,
                                    const TableReferences* referenced_tables, const ast::Expr& expr,
                                    std::size_t target, emitter::Resolver& resolver) {
  Translator t(program, referenced_tables, resolver);
  return t.expr(expr, target);
}

VResult<std::size_t> translate_expr_no_constant_opt(vdbe::ProgramBuilder& program,
                                                    const TableReferences* referenced_tables,
                                                    const ast::Expr& expr, std::size_t target,
                                                    emitter::Resolver& resolver,
                                                    NoConstantOptReason) {
  // Translated in place: no span is opened for this expression or below it.
  Translator t(program, referenced_tables, resolver, false);
  return t.expr(expr, target);
}

VResult<void> translate_condition_expr(vdbe::ProgramBuilder& program,
                                       const TableReferences* referenced_tables,
                                       const ast::Expr& expr, ConditionMetadata meta,
                                       emitter::Resolver& resolver) {
  Translator t(program, referenced_tables, resolver);
  return t.condition(expr, meta);
}

}  // namespace qorda_core::translate
