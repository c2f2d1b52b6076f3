#include "engine/core/schema/table.h"

#include "engine/parser/ast/fmt.h"

namespace qorda_core::schema {

namespace {

std::uint32_t collation_code(std::optional<CollationSeq> c) {
  if (!c) return 0;
  switch (c->kind()) {
    case CollationSeq::Kind::Binary:
      return 1;
    case CollationSeq::Kind::NoCase:
      return 2;
    case CollationSeq::Kind::Rtrim:
      return 3;
    case CollationSeq::Kind::Locale:
      return (4u + c->locale_id()) & 0xFFFu;
    case CollationSeq::Kind::Unset:
    case CollationSeq::Kind::Custom:
      return 0;
  }
  return 0;
}

}  // namespace

Column Column::make(std::optional<std::string> name, std::string ty_str,
                    std::optional<ast::Box<ast::Expr>> default_value,
                    std::optional<ast::Box<ast::Expr>> generated, Type base_type,
                    std::optional<CollationSeq> collation, const ColumnFlags& flags) {
  Column c;
  c.name = std::move(name);
  c.ty_str = std::move(ty_str);
  c.default_value = std::move(default_value);
  if (generated) {
    std::string sql = qorda_parser::ast::fmt::to_sql(**generated);
    c.generated_type.v = GeneratedType::Virtual{std::move(*generated), std::move(sql)};
  }
  c.set_primary_key(flags.primary_key);
  c.set_rowid_alias(flags.rowid_alias);
  c.set_notnull(flags.notnull);
  c.set_unique(flags.unique);
  c.set_hidden(flags.hidden);
  c.set_base_type(base_type);
  c.set_collation(collation);
  c.explicit_notnull = flags.explicit_notnull;
  c.notnull_conflict_clause = flags.notnull_conflict_clause;
  return c;
}

std::optional<CollationSeq> Column::collation() const {
  std::uint32_t code = (raw >> 8) & 0xFFFu;
  switch (code) {
    case 0:
      return std::nullopt;
    case 1:
      return CollationSeq::binary();
    case 2:
      return CollationSeq::nocase();
    case 3:
      return CollationSeq::rtrim();
    default:
      return CollationSeq::locale(static_cast<std::uint16_t>(code - 4));
  }
}

void Column::set_base_type(Type t) {
  raw = (raw & ~(7u << 5)) | ((static_cast<std::uint32_t>(t) & 7u) << 5);
}

void Column::set_collation(std::optional<CollationSeq> c) {
  raw = (raw & ~(0xFFFu << 8)) | (collation_code(c) << 8);
}

void Column::set_affinity_override(std::uint32_t code) {
  raw = (raw & ~(7u << 20)) | ((code & 7u) << 20);
}

VResult<void> Column::set_array_dimensions(std::uint32_t dims) {
  if (dims > 7) return ombry::err(VarloError::parse("array dimensions must be <= 7"));
  raw = (raw & ~(7u << 23)) | (dims << 23);
  return {};
}

Affinity Column::affinity() const {
  switch ((raw >> 20) & 7u) {
    case 0:
      return Affinity::affinity(ty_str);
    case 1:
      return Affinity::Kind::Integer;
    case 2:
      return Affinity::Kind::Text;
    case 3:
      return Affinity::Kind::Blob;
    case 4:
      return Affinity::Kind::Real;
    default:
      return Affinity::Kind::Numeric;
  }
}

Affinity Column::affinity_with_strict(bool is_strict) const {
  if (is_strict && eq_ignore_ascii_case(ty_str, "any")) return Affinity::Kind::Blob;
  return affinity();
}

CheckConstraint CheckConstraint::make(std::optional<std::string> name, const ast::Expr& expr,
                                      std::optional<std::string> column) {
  return CheckConstraint{std::move(name), ast::Box<ast::Expr>(expr), std::move(column)};
}

BTreeTable BTreeTable::make(std::int64_t root_page, std::string name,
                            std::vector<std::pair<std::string, ast::SortOrder>> primary_key_columns,
                            std::vector<Column> columns, TableFlags flags,
                            std::vector<UniqueSet> unique_sets,
                            std::vector<std::shared_ptr<const ForeignKey>> foreign_keys,
                            std::vector<CheckConstraint> check_constraints,
                            std::optional<ast::ResolveType> rowid_alias_conflict_clause) {
  BTreeTable t;
  t.root_page = root_page;
  t.name = std::move(name);
  t.primary_key_columns = std::move(primary_key_columns);
  t.columns = std::move(columns);
  t.has_rowid = flags.has_rowid;
  t.is_strict = flags.is_strict;
  t.has_autoincrement = flags.has_autoincrement;
  t.unique_sets = std::move(unique_sets);
  t.foreign_keys = std::move(foreign_keys);
  t.check_constraints = std::move(check_constraints);
  t.rowid_alias_conflict_clause = rowid_alias_conflict_clause;
  t.columns_changed();
  return t;
}

std::optional<std::pair<std::size_t, const Column*>> BTreeTable::get_column(
    std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, name)) {
      return std::make_pair(i, &columns[i]);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> BTreeTable::rowid_alias_column() const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_rowid_alias()) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> BTreeTable::build_logical_to_physical_map(
    const std::vector<Column>& columns,
    const std::vector<std::pair<std::string, ast::SortOrder>>& primary_key_columns,
    bool has_rowid) {
  constexpr std::size_t kUnassigned = static_cast<std::size_t>(-1);
  std::vector<std::size_t> map(columns.size(), kUnassigned);
  std::size_t next = 0;
  if (!has_rowid) {
    for (const auto& [key, order] : primary_key_columns) {
      (void)order;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, key)) {
          if (!columns[i].is_virtual_generated() && map[i] == kUnassigned) map[i] = next++;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].is_virtual_generated() && map[i] == kUnassigned) map[i] = next++;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (map[i] == kUnassigned) map[i] = next++;
  }
  return map;
}

void BTreeTable::columns_changed() {
  column_dependencies.reset();
  has_virtual_columns = false;
  for (const auto& c : columns) has_virtual_columns = has_virtual_columns || c.is_generated();
  logical_to_physical_map = build_logical_to_physical_map(columns, primary_key_columns, has_rowid);
}

ColumnLayout ColumnLayout::from_btree(const BTreeTable& table) {
  std::size_t stored = 0;
  bool identity = true;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!table.columns[i].is_virtual_generated()) ++stored;
    if (table.logical_to_physical_map[i] != i) identity = false;
  }
  if (stored == table.columns.size() && identity) return ColumnLayout{Identity{stored}};
  return ColumnLayout{Mapped{table.logical_to_physical_map, stored}};
}

ColumnLayout ColumnLayout::from_columns(const std::vector<Column>& columns) {
  std::size_t stored = 0;
  for (const auto& c : columns) stored += c.is_virtual_generated() ? 0 : 1;
  if (stored == columns.size()) return ColumnLayout{Identity{columns.size()}};
  std::vector<std::size_t> map(columns.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].is_virtual_generated()) map[i] = next++;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_virtual_generated()) map[i] = next++;
  }
  return ColumnLayout{Mapped{std::move(map), stored}};
}

std::size_t ColumnLayout::to_physical(std::size_t logical) const {
  if (auto* m = std::get_if<Mapped>(&v)) return m->logical_to_physical[logical];
  return logical;
}

std::size_t ColumnLayout::stored_count() const {
  if (auto* m = std::get_if<Mapped>(&v)) return m->non_virtual_count;
  return std::get<Identity>(v).column_count;
}

}  // namespace qorda_core::schema
