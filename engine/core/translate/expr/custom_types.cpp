#include "engine/core/translate/expr/custom_types.h"

#include <algorithm>
#include <utility>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/expr.h"

namespace qorda_core::translate {

namespace {

using ast::Expr;
namespace insn = vdbe::insn;
using TypeKind = schema::TypeDef::Kind;

// The element slots of the array conversion loop: an array of more
// elements stops the statement before the loop runs.
constexpr std::size_t kCustomTypeMaxArrayElements = 1024;

bool custom_type_is_composite(const schema::TypeDef& t) {
  return t.kind == TypeKind::Struct || t.kind == TypeKind::Union;
}

bool custom_type_param_is_value(const schema::TypeDef::Param& p) {
  return schema::eq_ignore_ascii_case(p.name, "value");
}

// The type named by a column's declared type itself (not its bases), when
// it is a parameterised type.
std::shared_ptr<const schema::TypeDef> custom_type_named(const emitter::Resolver& resolver,
                                                         std::string_view declared) {
  if (declared.empty()) return nullptr;
  auto t = resolver.schema().get_type_def_unchecked(declared);
  if (!t || custom_type_is_composite(*t)) return nullptr;
  return t;
}

// Empties the parameter map however the translation ends.
struct CustomTypeParamsReset {
  vdbe::ProgramBuilder& program;
  ~CustomTypeParamsReset() { program.type_expr_params.clear(); }
};

// What a type's operand values look like: its "value" parameter's type,
// else its base.
std::string custom_type_value_input_type(const schema::TypeDef& t) {
  if (custom_type_is_composite(t)) return "blob";
  for (const auto& p : t.params) {
    if (custom_type_param_is_value(p)) {
      if (p.type) return *p.type;
      break;
    }
  }
  return t.base;
}

std::optional<std::string_view> custom_operator_text(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Add:
      return "+";
    case O::Subtract:
      return "-";
    case O::Multiply:
      return "*";
    case O::Divide:
      return "/";
    case O::Modulus:
      return "%";
    case O::Equals:
      return "=";
    case O::NotEquals:
      return "!=";
    case O::Less:
      return "<";
    case O::LessEquals:
      return "<=";
    case O::Greater:
      return ">";
    case O::GreaterEquals:
      return ">=";
    default:
      return std::nullopt;
  }
}

// The first entry for `text` decides; a missing entry of ">", ">=", "<="
// or "!=" is derived from "<" or "=".
std::optional<ResolvedOperator> custom_type_search_operator(const schema::TypeDef& t,
                                                            std::string_view text) {
  auto first = [&](std::string_view op) -> const schema::TypeDef::Operator* {
    for (const auto& o : t.operators) {
      if (o.op == op) return &o;
    }
    return nullptr;
  };
  if (const auto* own = first(text)) {
    if (!own->func_name) return std::nullopt;
    return ResolvedOperator{*own->func_name, std::nullopt, false, false};
  }
  struct Derived {
    std::string_view requested, used;
    bool swap, negate;
  };
  static constexpr Derived kDerived[] = {
      {">", "<", true, false},
      {">=", "<", false, true},
      {"<=", "<", true, true},
      {"!=", "=", false, true},
  };
  for (const auto& d : kDerived) {
    if (d.requested != text) continue;
    const auto* base = first(d.used);
    if (!base || !base->func_name) return std::nullopt;
    return ResolvedOperator{*base->func_name, std::nullopt, d.swap, d.negate};
  }
  return std::nullopt;
}

bool custom_type_literal_fits(const ast::Expr& literal, const schema::TypeDef& t) {
  const auto kind = literal_type_name(literal);
  if (!kind) return false;
  const std::string wanted = custom_type_value_input_type(t);
  return schema::eq_ignore_ascii_case(wanted, "any") || schema::eq_ignore_ascii_case(wanted, *kind);
}

// Applies every DECODE of the chain, most basic type first, to `reg`.
VResult<void> emit_chain_decodes(vdbe::ProgramBuilder& program, const TypeChain& chain,
                                 std::size_t reg, const schema::Column& column,
                                 emitter::Resolver& resolver) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->decode)
      TRY(emit_type_expr(program, **(*it)->decode, reg, reg, column, **it, resolver));
  }
  return {};
}

}  // namespace

VResult<void> emit_type_expr(vdbe::ProgramBuilder& program, const ast::Expr& type_expr,
                             std::size_t value_reg, std::size_t dest, const schema::Column& column,
                             const schema::TypeDef& type, emitter::Resolver& resolver) {
  const CustomTypeParamsReset reset{program};
  program.type_expr_params["value"] = value_reg;
  std::size_t j = 0;
  for (const auto& p : type.params) {
    if (custom_type_param_is_value(p)) continue;
    if (j < column.ty_params.size()) {
      const std::size_t r = program.alloc_register();
      TRY(translate_expr(program, nullptr, *column.ty_params[j], r, resolver));
      program.type_expr_params[schema::normalize_ident(p.name)] = r;
    }
    ++j;
  }
  // The value register changes from row to row: nothing here is hoisted.
  TRY(translate_expr_no_constant_opt(program, nullptr, type_expr, dest, resolver,
                                     NoConstantOptReason::RegisterReuse));
  return {};
}

std::optional<std::string> literal_type_name(const ast::Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  if (!l) return std::nullopt;
  using K = ast::Literal::Kind;
  switch (l->literal.kind) {
    case K::Numeric:
      return l->literal.text.find_first_of(".eE") != std::string::npos ? "real" : "integer";
    case K::True:
    case K::False:
      return "integer";
    case K::String:
      return "text";
    case K::Blob:
      return "blob";
    default:
      return std::nullopt;
  }
}

std::optional<ExprCustomTypeInfo> expr_custom_type_info(const ast::Expr& e,
                                                        const TableReferences* tables,
                                                        const emitter::Resolver& resolver) {
  const auto* c = e.get_if<Expr::Column>();
  if (!c || !tables) return std::nullopt;
  const Table* table = nullptr;
  if (const JoinedTable* jt = tables->find_joined_table(c->table)) {
    table = &jt->table;
  } else if (const OuterQueryReference* outer = tables->find_outer_query_ref(c->table)) {
    table = &outer->table;
  }
  const schema::BTreeTable* bt = table ? table->btree() : nullptr;
  if (!bt || !bt->is_strict || c->column >= bt->columns.size()) return std::nullopt;
  const schema::Column& col = bt->columns[c->column];
  std::string name = schema::normalize_ident(col.ty_str);
  auto type = resolver.schema().get_type_def_unchecked(name);
  if (!type) return std::nullopt;
  return ExprCustomTypeInfo{std::move(name), col, std::move(type)};
}

std::optional<ResolvedOperator> find_custom_type_operator(const ast::Expr& lhs,
                                                          const ast::Expr& rhs, ast::Operator op,
                                                          const TableReferences* tables,
                                                          const emitter::Resolver& resolver) {
  const auto text = custom_operator_text(op);
  if (!text) return std::nullopt;
  auto left = expr_custom_type_info(lhs, tables, resolver);
  auto right = expr_custom_type_info(rhs, tables, resolver);
  if (left && right) {
    if (left->type_name != right->type_name) return std::nullopt;
    return custom_type_search_operator(*left->type, *text);
  }
  const ExprCustomTypeInfo* custom = left ? &*left : right ? &*right : nullptr;
  if (!custom) return std::nullopt;
  const ast::Expr& other = left ? rhs : lhs;
  if (!custom_type_literal_fits(other, *custom->type)) return std::nullopt;
  auto found = custom_type_search_operator(*custom->type, *text);
  if (found) {
    found->literal =
        ResolvedOperator::LiteralOperand{custom->column, custom->type, left.has_value()};
  }
  return found;
}

VResult<std::size_t> emit_custom_type_operator(vdbe::ProgramBuilder& program,
                                               const TableReferences* tables, const ast::Expr& lhs,
                                               const ast::Expr& rhs, const ResolvedOperator& op,
                                               emitter::Resolver& resolver) {
  auto func = TRY(functions::lookup_scalar(op.func_name, 2));
  if (!func) {
    return ombry::err(VarloError::internal("function not found: " + op.func_name));
  }
  const ast::Expr& first = op.swap_operands ? rhs : lhs;
  const ast::Expr& second = op.swap_operands ? lhs : rhs;
  const std::size_t r = program.alloc_registers(2);
  {
    // The function takes the stored form: the column side as it is kept.
    struct RawReads {
      vdbe::ProgramBuilder& p;
      bool saved;
      ~RawReads() { p.suppress_custom_type_decode = saved; }
    } raw{program, program.suppress_custom_type_decode};
    program.suppress_custom_type_decode = true;
    TRY(translate_expr(program, tables, first, r, resolver));
    TRY(translate_expr(program, tables, second, r + 1, resolver));
  }
  std::size_t args = r;
  if (op.literal && op.literal->type->encode) {
    const std::size_t s = program.alloc_registers(2);
    // Positions after the optional swap.
    const bool custom_first = op.literal->custom_on_left != op.swap_operands;
    const std::size_t p = custom_first ? 0 : 1;
    const std::size_t q = 1 - p;
    program.emit_insn(insn::Copy{r + p, s + p, 0});
    TRY(emit_type_expr(program, **op.literal->type->encode, r + q, s + q, op.literal->column,
                       *op.literal->type, resolver));
    args = s;
  }
  const std::size_t dest = program.alloc_register();
  program.emit_insn(insn::Function{0, args, dest, vdbe::FuncCtx{std::move(func), 2}});
  if (op.negate_result) program.emit_insn(insn::Not{dest, dest});
  return dest;
}

VResult<void> emit_domain_cast_constraints(vdbe::ProgramBuilder& program, const TypeChain& chain,
                                           std::size_t value_reg, emitter::Resolver& resolver) {
  if (chain.empty()) return {};
  if (std::any_of(chain.begin(), chain.end(), [](const auto& t) { return t->not_null; })) {
    program.emit_insn(insn::HaltIfNull{
        value_reg, "domain " + chain.front()->name + " does not allow null values", 1299});
  }
  for (const auto& type : chain) {
    for (std::size_t n = 0; n < type->constraints.size(); ++n) {
      const auto& c = type->constraints[n];
      const std::string name = c.name ? *c.name : type->name + "_" + std::to_string(n);
      const std::size_t reg = program.alloc_register();
      {
        const CustomTypeParamsReset reset{program};
        program.type_expr_params["value"] = value_reg;
        TRY(translate_expr(program, nullptr, *c.check, reg, resolver));
      }
      const BranchOffset pass = program.allocate_label();
      program.emit_insn(insn::IsNull{reg, pass});
      program.emit_insn(insn::If{reg, pass, false});
      program.emit_insn(insn::Halt{
          275, "value for domain " + type->name + " violates check constraint \"" + name + "\"",
          std::nullopt, std::nullopt});
      TRY(program.preassign_label_to_next_insn(pass));
    }
  }
  return {};
}

VResult<void> emit_user_facing_column_value(vdbe::ProgramBuilder& program, std::size_t src,
                                            std::size_t dest, const schema::Column& column,
                                            bool decode, emitter::Resolver& resolver) {
  if (src != dest) program.emit_insn(insn::Copy{src, dest, 0});
  if (!decode || column.array_dimensions() != 0 || column.ty_str.empty()) return {};
  const TypeChain chain = resolver.schema().resolve_type_unchecked(column.ty_str);
  if (chain.empty()) return {};
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IsNull{dest, done});
  TRY(emit_chain_decodes(program, chain, dest, column, resolver));
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

VResult<std::vector<std::size_t>> emit_trigger_decode_registers(
    vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
    const std::vector<schema::Column>& columns, bool is_strict,
    const std::function<std::size_t(std::size_t)>& column_register, std::size_t rowid_reg) {
  std::vector<std::size_t> regs;
  regs.reserve(columns.size() + 1);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t src = column_register(i);
    // Only the named type's DECODE: the row image holds what that type's
    // ENCODE stored.
    const auto type = is_strict ? custom_type_named(resolver, columns[i].ty_str) : nullptr;
    if (!type || !type->decode) {
      regs.push_back(src);
      continue;
    }
    const std::size_t shown = program.alloc_register();
    program.emit_insn(insn::Copy{src, shown, 0});
    const BranchOffset done = program.allocate_label();
    program.emit_insn(insn::IsNull{shown, done});
    TRY(emit_type_expr(program, **type->decode, shown, shown, columns[i], *type, resolver));
    TRY(program.preassign_label_to_next_insn(done));
    regs.push_back(shown);
  }
  regs.push_back(rowid_reg);
  return regs;
}

VResult<void> emit_array_element_loop(vdbe::ProgramBuilder& program, std::size_t array_reg,
                                      const ast::Expr& type_expr, const schema::Column& column,
                                      const schema::TypeDef& type, emitter::Resolver& resolver) {
  // count, index, current element, then the converted elements.
  const std::size_t b = program.alloc_registers(kCustomTypeMaxArrayElements + 3);
  program.emit_insn(insn::ArrayLength{array_reg, b});
  const std::size_t limit = program.alloc_register();
  program.emit_insn(insn::Integer{static_cast<std::int64_t>(kCustomTypeMaxArrayElements), limit});
  const BranchOffset fits = program.allocate_label();
  program.emit_insn(insn::Le{b, limit, fits, vdbe::CmpInsFlags{}, std::nullopt});
  program.emit_insn(insn::Halt{19,
                               "array exceeds maximum element count for custom type transform (" +
                                   std::to_string(kCustomTypeMaxArrayElements) + ")",
                               std::nullopt, std::nullopt});
  TRY(program.preassign_label_to_next_insn(fits));
  program.emit_insn(insn::Integer{1, b + 1});
  const std::size_t out = program.alloc_register();
  program.emit_insn(insn::Integer{0, out});
  const BranchOffset head = program.allocate_label();
  const BranchOffset done = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(head));
  program.emit_insn(insn::Gt{b + 1, b, done, vdbe::CmpInsFlags{}, std::nullopt});
  program.emit_insn(insn::ArrayElement{array_reg, b + 1, b + 2});
  TRY(emit_type_expr(program, type_expr, b + 2, b + 2, column, type, resolver));
  program.emit_insn(insn::RegCopyOffset{b + 2, b + 3, out});
  program.emit_insn(insn::AddImm{b + 1, 1});
  program.emit_insn(insn::AddImm{out, 1});
  program.emit_insn(insn::Goto{head});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::MakeArrayDynamic{b + 3, b, array_reg});
  return {};
}

VResult<void> emit_array_decode(vdbe::ProgramBuilder& program, std::size_t reg,
                                const schema::Column& column, emitter::Resolver& resolver) {
  if (const auto type = custom_type_named(resolver, column.ty_str); type && type->decode) {
    TRY(emit_array_element_loop(program, reg, **type->decode, column, *type, resolver));
  }
  program.emit_insn(insn::ArrayDecode{reg});
  return {};
}

VResult<void> emit_custom_type_decode_columns(vdbe::ProgramBuilder& program,
                                              emitter::Resolver& resolver,
                                              const std::vector<schema::Column>& columns,
                                              std::size_t base,
                                              const std::vector<std::size_t>* offsets) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const schema::Column& c = columns[i];
    const std::size_t reg = base + (offsets ? (*offsets)[i] : i);
    if (c.array_dimensions() != 0) {
      const BranchOffset done = program.allocate_label();
      program.emit_insn(insn::IsNull{reg, done});
      TRY(emit_array_decode(program, reg, c, resolver));
      TRY(program.preassign_label_to_next_insn(done));
      continue;
    }
    if (c.ty_str.empty()) continue;
    const TypeChain chain = resolver.schema().resolve_type_unchecked(c.ty_str);
    if (chain.empty()) continue;
    const BranchOffset done = program.allocate_label();
    program.emit_insn(insn::IsNull{reg, done});
    TRY(emit_chain_decodes(program, chain, reg, c, resolver));
    TRY(program.preassign_label_to_next_insn(done));
  }
  return {};
}

VResult<void> emit_custom_type_encode_columns(vdbe::ProgramBuilder& program,
                                              emitter::Resolver& resolver,
                                              const std::vector<schema::Column>& columns,
                                              std::size_t base, const ColumnMask* mask,
                                              const std::string& table_name,
                                              const std::vector<std::size_t>* offsets) {
  auto shared = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (mask && !mask->bitset.get(i)) continue;
    const schema::Column& c = columns[i];
    const std::size_t reg = base + (offsets ? (*offsets)[i] : i);
    if (c.array_dimensions() != 0) {
      const BranchOffset done = program.allocate_label();
      program.emit_insn(insn::IsNull{reg, done});
      const auto name = shared(table_name);
      const auto col_name = shared(c.name.value_or(""));
      if (const auto type = custom_type_named(resolver, c.ty_str); type && type->encode) {
        program.emit_insn(insn::ArrayEncode{reg, vdbe::Affinity(vdbe::Affinity::Kind::Blob),
                                            shared("ANY"), name, col_name});
        TRY(emit_array_element_loop(program, reg, **type->encode, c, *type, resolver));
      }
      const bool any = c.array_dimensions() >= 2 || schema::eq_ignore_ascii_case(c.ty_str, "any");
      std::string upper = c.ty_str;
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      program.emit_insn(insn::ArrayEncode{
          reg,
          any ? vdbe::Affinity(vdbe::Affinity::Kind::Blob) : vdbe::Affinity::affinity(c.ty_str),
          shared(any ? std::string("ANY") : upper), name, col_name});
      TRY(program.preassign_label_to_next_insn(done));
      continue;
    }
    if (c.ty_str.empty()) continue;
    const TypeChain chain = resolver.schema().resolve_type_unchecked(c.ty_str);
    if (chain.empty()) continue;
    // A NOT NULL domain hands NULL to the ENCODEs as well.
    const bool nulls_encoded =
        std::any_of(chain.begin(), chain.end(), [](const auto& t) { return t->not_null; });
    std::optional<BranchOffset> done;
    if (!nulls_encoded) {
      done = program.allocate_label();
      program.emit_insn(insn::IsNull{reg, *done});
    }
    for (const auto& type : chain) {
      if (type->encode) TRY(emit_type_expr(program, **type->encode, reg, reg, c, *type, resolver));
    }
    if (done) TRY(program.preassign_label_to_next_insn(*done));
  }
  return {};
}

}  // namespace qorda_core::translate

namespace qorda_core::translate {

namespace {

const schema::Column* array_result_column(const ast::Expr::Column& c,
                                          const TableReferences* tables) {
  if (tables == nullptr) return nullptr;
  const Table* t = tables->find_table(c.table);
  if (t == nullptr) return nullptr;
  const auto& cols = t->columns();
  if (c.column >= cols.size() || cols[c.column].array_dimensions() == 0) return nullptr;
  return &cols[c.column];
}

std::size_t expr_array_dimensions(const ast::Expr& e, const TableReferences* tables) {
  if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
    if (schema::eq_ignore_ascii_case(f->name.value, "array")) return 1;
    if (schema::eq_ignore_ascii_case(f->name.value, "array_element") && !f->args.empty()) {
      const std::size_t d = expr_array_dimensions(*f->args[0], tables);
      return d == 0 ? 0 : d - 1;
    }
    return 0;
  }
  if (const auto* c = e.get_if<ast::Expr::Column>()) {
    const schema::Column* col = array_result_column(*c, tables);
    return col == nullptr ? 0 : col->array_dimensions();
  }
  return 0;
}

}  // namespace

VResult<bool> expr_is_array(const ast::Expr& e, const TableReferences* tables) {
  if (e.get_if<ast::Expr::Array>() || e.get_if<ast::Expr::Subscript>()) {
    return ombry::err(
        VarloError::internal("internal error: entered unreachable code: Array and Subscript are "
                             "desugared into function calls by the parser"));
  }
  if (const auto* b = e.get_if<ast::Expr::Binary>()) {
    if (b->op != ast::Operator::Concat) return false;
    return TRY(expr_is_array(*b->lhs, tables)) || TRY(expr_is_array(*b->rhs, tables));
  }
  if (const auto* c = e.get_if<ast::Expr::Case>()) {
    for (const auto& [when, then] : c->when_then_pairs) {
      if (TRY(expr_is_array(*then, tables))) return true;
    }
    return c->else_expr ? expr_is_array(**c->else_expr, tables) : VResult<bool>(false);
  }
  if (const auto* c = e.get_if<ast::Expr::Column>())
    return array_result_column(*c, tables) != nullptr;
  const auto* f = e.get_if<ast::Expr::FunctionCall>();
  if (f == nullptr) return false;
  const std::string name = schema::normalize_ident(f->name.value);
  static constexpr std::string_view kArrayFunctions[] = {
      "array_agg", "array",        "array_set_element", "array_append",   "array_prepend",
      "array_cat", "array_remove", "array_slice",       "string_to_array"};
  if (std::find(std::begin(kArrayFunctions), std::end(kArrayFunctions), name) !=
      std::end(kArrayFunctions)) {
    return true;
  }
  if (name == "min" || name == "max" || name == "coalesce" || name == "ifnull") {
    for (const auto& a : f->args) {
      if (TRY(expr_is_array(*a, tables))) return true;
    }
    return false;
  }
  if (name == "iif" && f->args.size() >= 2) {
    if (TRY(expr_is_array(*f->args[1], tables))) return true;
    return f->args.size() >= 3 ? expr_is_array(*f->args[2], tables) : VResult<bool>(false);
  }
  if (name == "nullif" && !f->args.empty()) return expr_is_array(*f->args[0], tables);
  if (name == "array_element" && !f->args.empty() && tables != nullptr) {
    return expr_array_dimensions(*f->args[0], tables) > 1;
  }
  return false;
}

VResult<void> emit_array_decode_for_results(vdbe::ProgramBuilder& program,
                                            const std::vector<ResultSetColumn>& columns,
                                            const TableReferences* tables, std::size_t start,
                                            emitter::Resolver& resolver) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ast::Expr& e = *columns[i].expr;
    const schema::Column* column = nullptr;
    if (const auto* c = e.get_if<ast::Expr::Column>()) column = array_result_column(*c, tables);
    if (column == nullptr && !TRY(expr_is_array(e, tables))) continue;
    const std::size_t reg = start + i;
    const BranchOffset done = program.allocate_label();
    program.emit_insn(insn::IsNull{reg, done});
    if (column != nullptr) {
      TRY(emit_array_decode(program, reg, *column, resolver));
    } else {
      program.emit_insn(insn::ArrayDecode{reg});
    }
    TRY(program.preassign_label_to_next_insn(done));
  }
  return {};
}

}  // namespace qorda_core::translate
