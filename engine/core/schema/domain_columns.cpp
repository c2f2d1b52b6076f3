// What a STRICT table takes from the custom types its columns are declared
// with: the storage class and affinity of the type's primitive base, and a
// domain's NOT NULL and CHECK constraints written against the column.
#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/ascii.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::schema {

namespace domain_columns_detail {

// Replaces every bare `value` by the column's name. Subqueries name their
// own tables' columns and are left alone. The syntax tree shows its fields
// only through const access; every node walked belongs to the copy that
// rewrite_value_to_column owns, so writing to it is sound.
class ValueRewriter {
 public:
  explicit ValueRewriter(const std::string& column) : column_(column) {}

  template <class T>
  void walk(const T& v) {
    namespace d = ast::detail;
    if constexpr (std::is_same_v<T, ast::Expr>) {
      const ast::Name* n = nullptr;
      if (const auto* id = v.template get_if<ast::Expr::Id>()) n = &id->name;
      if (const auto* nm = v.template get_if<ast::Expr::Name>()) n = &nm->name;
      if (n != nullptr && eq_ignore_ascii_case(n->value, "value")) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the owned copy, see above.
        const_cast<ast::Expr&>(v) = ast::Expr{ast::Expr::Id{ast::Name::bare(column_)}};
        return;
      }
      walk(v.node);
    } else if constexpr (std::is_same_v<T, ast::Select> || std::is_same_v<T, ast::Upsert>) {
      // A subquery's names are its own.
    } else {
      d::for_each_part(v, [this](const auto& part) { this->walk(part); });
    }
  }

 private:
  const std::string& column_;
};

// 1 INTEGER, 2 TEXT, 3 BLOB, 4 REAL, 5 NUMERIC: the override codes.
std::uint32_t domain_columns_affinity_code(std::string_view primitive) {
  switch (Affinity::affinity(primitive).kind()) {
    case Affinity::Kind::Integer:
      return 1;
    case Affinity::Kind::Text:
      return 2;
    case Affinity::Kind::Blob:
      return 3;
    case Affinity::Kind::Real:
      return 4;
    default:
      return 5;
  }
}

}  // namespace domain_columns_detail

ast::Expr rewrite_value_to_column(const ast::Expr& check, const std::string& column) {
  ast::Expr out = check;
  domain_columns_detail::ValueRewriter rewriter(column);
  rewriter.walk(out);
  return out;
}

void BTreeTable::resolve_custom_type_affinities(const Schema& catalogue) {
  if (!is_strict) return;
  for (auto& c : columns) {
    if (c.array_dimensions() != 0) {
      c.set_base_type(Type::Blob);
      c.set_affinity_override(3);
      continue;
    }
    const auto chain = catalogue.resolve_type_unchecked(c.ty_str);
    if (chain.empty()) continue;
    // A STRUCT or UNION is stored as a blob; otherwise the first base that
    // names no registered type is the storage class.
    const auto& last = *chain.back();
    const std::string primitive =
        last.kind == TypeDef::Kind::Struct || last.kind == TypeDef::Kind::Union
            ? std::string("blob")
            : normalize_ident(last.base);
    c.set_base_type(type_from_name(primitive).first);
    c.set_affinity_override(domain_columns_detail::domain_columns_affinity_code(primitive));
  }
}

void BTreeTable::propagate_domain_constraints(const Schema& catalogue) {
  if (!is_strict) return;
  std::vector<std::size_t> not_null;
  std::vector<CheckConstraint> added;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (!c.name) continue;
    const auto chain = catalogue.resolve_type_unchecked(c.ty_str);
    if (chain.empty() || !chain.front()->is_domain()) continue;
    for (const auto& type : chain) {
      if (type->is_domain() && type->not_null) not_null.push_back(i);
      for (std::size_t n = 0; n < type->constraints.size(); ++n) {
        const auto& dc = type->constraints[n];
        std::string name = dc.name ? *dc.name : type->name + "_" + std::to_string(n);
        CheckConstraint check = CheckConstraint::make(
            std::move(name), rewrite_value_to_column(*dc.check, *c.name), *c.name);
        check.from_domain = true;
        added.push_back(std::move(check));
      }
    }
  }
  for (std::size_t i : not_null) columns[i].set_notnull(true);
  for (auto& check : added) check_constraints.push_back(std::move(check));
}

VResult<void> Schema::resolve_all_custom_type_affinities() {
  std::vector<std::shared_ptr<const BTreeTable>> changed;
  for (const auto& [key, table] : tables_) {
    const BTreeTable* bt = table.btree();
    if (bt == nullptr || !bt->is_strict) continue;
    const bool uses_type = std::any_of(
        bt->columns.begin(), bt->columns.end(),
        [&](const Column& c) { return !c.ty_str.empty() && get_type_def_unchecked(c.ty_str); });
    if (!uses_type) continue;
    auto copy = std::make_shared<BTreeTable>(*bt);
    copy->resolve_custom_type_affinities(*this);
    copy->propagate_domain_constraints(*this);
    changed.push_back(std::move(copy));
  }
  // Every copy keeps its table's key and root page.
  for (auto& t : changed) {
    std::string key = normalize_ident(t->name);
    tables_.insert_or_assign(std::move(key), Table::btree(std::move(t)));
  }
  return {};
}

namespace domain_columns_detail {

// Whether any column needs another declared type for a check table.
bool check_table_needs_copy(const BTreeTable& t, const Schema& catalogue) {
  for (const auto& c : t.columns) {
    if (c.array_dimensions() != 0) return true;
    if (t.is_strict && !catalogue.resolve_type_unchecked(c.ty_str).empty()) return true;
  }
  return false;
}

// The column as the check sees it: the new declared type, its affinity
// following that type.
void check_table_retype(Column& c, std::string_view type) {
  c.ty_str = ombry::ascii::upper(type);
  c.set_affinity_override(0);
}

}  // namespace domain_columns_detail

std::shared_ptr<const BTreeTable> BTreeTable::type_check_table_ref(
    const std::shared_ptr<const BTreeTable>& table, const Schema& catalogue) {
  if (!table || !domain_columns_detail::check_table_needs_copy(*table, catalogue)) return table;
  auto copy = std::make_shared<BTreeTable>(*table);
  for (auto& c : copy->columns) {
    if (c.array_dimensions() != 0) {
      domain_columns_detail::check_table_retype(c, "BLOB");
      continue;
    }
    if (!copy->is_strict) continue;
    const auto chain = catalogue.resolve_type_unchecked(c.ty_str);
    if (chain.empty()) continue;
    const auto& last = *chain.back();
    domain_columns_detail::check_table_retype(
        c, last.kind == TypeDef::Kind::Struct || last.kind == TypeDef::Kind::Union
               ? std::string("blob")
               : normalize_ident(last.base));
  }
  return copy;
}

std::shared_ptr<const BTreeTable> BTreeTable::input_type_check_table_ref(
    const std::shared_ptr<const BTreeTable>& table, const Schema& catalogue,
    const std::vector<bool>* written) {
  if (!table || !domain_columns_detail::check_table_needs_copy(*table, catalogue)) return table;
  auto copy = std::make_shared<BTreeTable>(*table);
  for (std::size_t k = 0; k < copy->columns.size(); ++k) {
    Column& c = copy->columns[k];
    if ((written && (k >= written->size() || !(*written)[k])) || c.array_dimensions() != 0) {
      domain_columns_detail::check_table_retype(c, "ANY");
      continue;
    }
    if (!copy->is_strict) continue;
    // The definition itself names the input type, not its chain.
    if (auto def = catalogue.get_type_def_unchecked(normalize_ident(c.ty_str))) {
      domain_columns_detail::check_table_retype(c, def->value_input_type());
    }
  }
  return copy;
}

}  // namespace qorda_core::schema
