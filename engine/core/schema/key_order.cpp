#include "engine/core/schema/key_order.h"

#include "engine/core/schema/ident.h"

namespace qorda_core::schema {

namespace ast = qorda_parser::ast;

namespace {

// The PRIMARY KEY clause's own collation of column `name`, if it names one.
std::optional<types::CollationSeq> key_collation(const BTreeTable& table, std::string_view name) {
  for (const auto& set : table.unique_sets) {
    if (!set.is_primary_key) continue;
    for (std::size_t i = 0; i < set.columns.size() && i < set.collations.size(); ++i) {
      if (set.collations[i] && eq_ignore_ascii_case(set.columns[i].first, name)) {
        return set.collations[i];
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const Index> key_order_index(const BTreeTable& table) {
  auto idx = std::make_shared<Index>();
  idx->name = normalize_ident(table.name);
  idx->table_name = table.name;
  idx->root_page = table.root_page;
  idx->has_rowid = false;
  idx->unique = true;
  std::vector<bool> placed(table.columns.size(), false);
  const auto add = [&](std::size_t pos, ast::SortOrder order,
                       std::optional<types::CollationSeq> collation) {
    const Column& c = table.columns[pos];
    IndexColumn ic;
    ic.name = normalize_ident(c.name.value_or(""));
    ic.order = order;
    ic.pos_in_table = pos;
    ic.collation = collation ? collation : c.collation();
    ic.default_value = c.default_value;
    idx->columns.push_back(std::move(ic));
    placed[pos] = true;
  };
  for (const auto& [name, order] : table.primary_key_columns) {
    if (auto found = table.get_column(name); found && !placed[found->first]) {
      add(found->first, order, key_collation(table, name));
    }
  }
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!placed[i] && !table.columns[i].is_virtual_generated()) {
      add(i, ast::SortOrder::Asc, std::nullopt);
    }
  }
  return idx;
}

std::shared_ptr<const Index> with_key_columns(const Index& index, const Index& key_order,
                                              std::size_t key_count) {
  auto wide = std::make_shared<Index>(index);
  for (std::size_t k = 0; k < key_count && k < key_order.columns.size(); ++k) {
    const IndexColumn& key = key_order.columns[k];
    bool held = false;
    for (const auto& c : index.columns) held = held || c.pos_in_table == key.pos_in_table;
    if (!held) wide->columns.push_back(key);
  }
  return wide;
}

std::size_t key_column_count(const BTreeTable& table) {
  std::vector<bool> seen(table.columns.size(), false);
  std::size_t n = 0;
  for (const auto& [name, order] : table.primary_key_columns) {
    (void)order;
    if (auto found = table.get_column(name); found && !seen[found->first]) {
      seen[found->first] = true;
      ++n;
    }
  }
  return n;
}

}  // namespace qorda_core::schema
