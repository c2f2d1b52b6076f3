// CREATE TABLE body to table definition. The steps run in a fixed order so
// that a stored statement always yields the definition it yielded when it
// was first compiled.
#include <algorithm>

#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::schema {

namespace {

VResult<std::optional<CollationSeq>> schema_collation(std::string_view name) {
  auto c = TRY(collation_from_name(name));
  if (c.kind() == CollationSeq::Kind::Custom) {
    return ombry::err(
        VarloError::parse("custom collations are not supported in schema definitions"));
  }
  // A column keeps its collation in 12 bits of its flag word.
  if (c.kind() == CollationSeq::Kind::Locale && c.locale_id() + 4u > 0xFFFu) {
    return ombry::err(VarloError::parse("too many locale collation sequences"));
  }
  return std::optional<CollationSeq>(c);
}

struct KeyColumns {
  std::vector<std::pair<std::string, ast::SortOrder>> columns;
  std::vector<std::optional<CollationSeq>> collations;
};

// Reads the column list of a table PRIMARY KEY or UNIQUE constraint.
VResult<KeyColumns> read_key_columns(const std::vector<ast::SortedColumn>& cols, bool lower_names,
                                     std::string_view what) {
  KeyColumns out;
  for (const auto& sc : cols) {
    const ast::Expr* e = sc.expr.get();
    std::optional<CollationSeq> coll;
    if (auto* c = e->get_if<ast::Expr::Collate>()) {
      coll = TRY(schema_collation(c->collation.value));
      e = c->expr.get();
    }
    std::string name;
    if (auto* id = e->get_if<ast::Expr::Id>()) {
      name = lower_names ? normalize_ident(id->name.value) : id->name.value;
    } else if (auto* n = e->get_if<ast::Expr::Name>()) {
      name = lower_names ? normalize_ident(n->name.value) : n->name.value;
    } else if (auto* lit = e->get_if<ast::Expr::Literal>();
               lit && lit->literal.kind == ast::Literal::Kind::String) {
      std::string_view t = lit->literal.text;
      if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
      name = std::string(t);
    } else {
      return ombry::err(VarloError::parse("unsupported " + std::string(what) +
                                          " key expression: " + ast::fmt::to_sql(*e)));
    }
    out.columns.emplace_back(std::move(name), sc.order.value_or(ast::SortOrder::Asc));
    out.collations.push_back(coll);
  }
  return out;
}

struct FkActions {
  ast::RefAct on_delete = ast::RefAct::NoAction;
  ast::RefAct on_update = ast::RefAct::NoAction;
  bool deferred = false;
};

FkActions fk_actions(const ast::ForeignKeyClause& clause,
                     const std::optional<ast::DeferSubclause>& defer) {
  FkActions a;
  bool del = false, upd = false;
  for (const auto& arg : clause.args) {
    if (auto* d = arg.get_if<ast::RefArg::OnDelete>(); d && !del) {
      a.on_delete = d->act;
      del = true;
    } else if (auto* u = arg.get_if<ast::RefArg::OnUpdate>(); u && !upd) {
      a.on_update = u->act;
      upd = true;
    }
  }
  a.deferred = defer && defer->deferrable &&
               defer->init_deferred == ast::InitDeferredPred::InitiallyDeferred;
  return a;
}

// An expression that is only an identifier stands for the string of its text.
ast::Box<ast::Expr> default_rewrite(const ast::Expr& e) {
  if (auto* id = e.get_if<ast::Expr::Id>()) {
    return ast::Box<ast::Expr>(ast::Expr::Literal{ast::Literal::string(id->name.as_literal())});
  }
  return ast::Box<ast::Expr>(e);
}

// Two key sets name one index when they have the same columns under the
// same collations (a column's own where none is written); sort orders do
// not count.
bool same_key_names(const UniqueSet& a, const UniqueSet& b, const std::vector<Column>& columns) {
  if (a.columns.size() != b.columns.size()) return false;
  auto effective = [&](const UniqueSet& s, std::size_t i) {
    if (i < s.collations.size() && s.collations[i]) return *s.collations[i];
    for (const auto& c : columns) {
      if (c.name && eq_ignore_ascii_case(*c.name, s.columns[i].first)) {
        return c.collation().value_or(CollationSeq::binary());
      }
    }
    return CollationSeq::binary();
  };
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (!eq_ignore_ascii_case(a.columns[i].first, b.columns[i].first)) return false;
    if (!(effective(a, i) == effective(b, i))) return false;
  }
  return true;
}

}  // namespace

VResult<Column> Column::try_from(const ast::ColumnDefinition& def) {
  std::string ty_str = def.col_type ? def.col_type->name : std::string();
  Type base = def.col_type ? type_from_name(ty_str).first : Type::Null;
  ColumnFlags flags;
  std::optional<ast::Box<ast::Expr>> default_value, generated;
  std::optional<CollationSeq> collation;
  for (const auto& nc : def.constraints) {
    const auto& c = nc.constraint;
    if (c.is<ast::ColumnConstraint::PrimaryKey>()) {
      flags.primary_key = true;
    } else if (auto* nn = c.get_if<ast::ColumnConstraint::NotNull>()) {
      flags.notnull = !nn->nullable;
      flags.explicit_notnull = !nn->nullable;
      flags.notnull_conflict_clause = nn->conflict_clause;
    } else if (c.is<ast::ColumnConstraint::Unique>()) {
      flags.unique = true;
    } else if (auto* d = c.get_if<ast::ColumnConstraint::Default>()) {
      default_value = default_rewrite(*d->expr);
    } else if (auto* co = c.get_if<ast::ColumnConstraint::Collate>()) {
      collation = TRY(schema_collation(co->collation_name.value));
    } else if (auto* g = c.get_if<ast::ColumnConstraint::Generated>()) {
      generated = g->expr;
    }
  }
  flags.rowid_alias = flags.primary_key && base == Type::Integer;
  flags.hidden = ty_str.find("HIDDEN") != std::string::npos;
  Column col = Column::make(def.col_name.value, ty_str, std::move(default_value),
                            std::move(generated), base, collation, flags);
  if (def.col_type) {
    if (def.col_type->size) {
      col.ty_params.push_back(def.col_type->size->size);
      if (def.col_type->size->scale) col.ty_params.push_back(*def.col_type->size->scale);
    }
    TRY(col.set_array_dimensions(def.col_type->array_dimensions));
  }
  return col;
}

VResult<BTreeTable> create_table(std::string_view tbl_name, const ast::CreateTableBody& body,
                                 std::int64_t root_page) {
  std::string name = normalize_ident(tbl_name);
  const auto* cc = body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (cc == nullptr) {
    return ombry::err(VarloError::parse("CREATE TABLE AS SELECT is not supported"));
  }
  const std::string more_than_one_pk =
      "table \"" + std::string(tbl_name) + "\" has more than one primary key";

  std::vector<std::pair<std::string, ast::SortOrder>> pk;
  std::vector<UniqueSet> column_sets, table_sets;
  std::vector<std::shared_ptr<const ForeignKey>> table_fks, column_fks;
  std::vector<CheckConstraint> table_checks, column_checks;
  bool autoincrement = false;
  bool desc_key = false;

  std::size_t column_fk_count = 0;
  for (const auto& col : cc->columns) {
    for (const auto& nc : col.constraints) {
      if (nc.constraint.is<ast::ColumnConstraint::ForeignKey>()) ++column_fk_count;
    }
  }
  std::size_t table_fk_order = column_fk_count;

  for (const auto& ntc : cc->constraints) {
    const auto& tc = ntc.constraint;
    if (auto* p = tc.get_if<ast::TableConstraint::PrimaryKey>()) {
      if (!pk.empty()) return ombry::err(VarloError::parse(more_than_one_pk));
      if (p->auto_increment) autoincrement = true;
      auto keys = TRY(read_key_columns(p->columns, true, "primary"));
      pk = keys.columns;
      table_sets.push_back(UniqueSet{keys.columns, keys.collations, true, p->conflict_clause});
    } else if (auto* u = tc.get_if<ast::TableConstraint::Unique>()) {
      auto keys = TRY(read_key_columns(u->columns, false, "unique"));
      table_sets.push_back(UniqueSet{keys.columns, keys.collations, false, u->conflict_clause});
    } else if (auto* ch = tc.get_if<ast::TableConstraint::Check>()) {
      std::optional<std::string> cname;
      if (ntc.name) cname = ntc.name->value;
      table_checks.push_back(CheckConstraint::make(cname, *ch->expr, std::nullopt));
    } else if (auto* fk = tc.get_if<ast::TableConstraint::ForeignKey>()) {
      ForeignKey key;
      for (const auto& c : fk->columns)
        key.child_columns.push_back(normalize_ident(c.col_name.value));
      key.parent_table = normalize_ident(fk->clause.tbl_name.value);
      for (const auto& c : fk->clause.columns) {
        key.parent_columns.push_back(normalize_ident(c.col_name.value));
      }
      if (!key.parent_columns.empty() && key.parent_columns.size() != key.child_columns.size()) {
        return ombry::err(
            VarloError::parse("foreign key on \"" + std::string(tbl_name) + "\" has " +
                              std::to_string(key.child_columns.size()) + " child column(s) but " +
                              std::to_string(key.parent_columns.size()) + " parent column(s)"));
      }
      auto acts = fk_actions(fk->clause, fk->defer_clause);
      key.on_delete = acts.on_delete;
      key.on_update = acts.on_update;
      key.deferred = acts.deferred;
      key.decl_order = table_fk_order++;
      table_fks.push_back(std::make_shared<const ForeignKey>(std::move(key)));
    }
  }

  std::vector<Column> columns;
  std::size_t column_fk_order = 0;
  std::size_t generated_count = 0;
  for (const auto& def : cc->columns) {
    const std::string& col_name = def.col_name.value;
    std::string ty_str = def.col_type ? def.col_type->name : std::string();
    auto [base, exact_integer] =
        def.col_type ? type_from_name(ty_str) : std::pair<Type, bool>{Type::Null, false};
    ColumnFlags flags;
    std::optional<ast::Box<ast::Expr>> default_value, generated;
    bool stored = false;
    std::optional<CollationSeq> collation;
    std::optional<ast::SortOrder> own_pk_order;
    for (const auto& nc : def.constraints) {
      const auto& c = nc.constraint;
      if (auto* p = c.get_if<ast::ColumnConstraint::PrimaryKey>()) {
        if (!pk.empty() || own_pk_order) return ombry::err(VarloError::parse(more_than_one_pk));
        if (p->auto_increment) autoincrement = true;
        own_pk_order = p->order.value_or(ast::SortOrder::Asc);
        column_sets.push_back(
            UniqueSet{{{col_name, *own_pk_order}}, {std::nullopt}, true, p->conflict_clause});
        flags.primary_key = true;
      } else if (auto* nn = c.get_if<ast::ColumnConstraint::NotNull>()) {
        flags.notnull = !nn->nullable;
        flags.explicit_notnull = !nn->nullable;
        flags.notnull_conflict_clause = nn->conflict_clause;
      } else if (auto* u = c.get_if<ast::ColumnConstraint::Unique>()) {
        column_sets.push_back(UniqueSet{{{col_name, own_pk_order.value_or(ast::SortOrder::Asc)}},
                                        {std::nullopt},
                                        false,
                                        u->conflict_clause});
        flags.unique = true;
      } else if (auto* ch = c.get_if<ast::ColumnConstraint::Check>()) {
        std::optional<std::string> cname;
        if (nc.name) cname = nc.name->value;
        column_checks.push_back(CheckConstraint::make(cname, *ch->expr, col_name));
      } else if (auto* d = c.get_if<ast::ColumnConstraint::Default>()) {
        default_value = default_rewrite(*d->expr);
      } else if (auto* co = c.get_if<ast::ColumnConstraint::Collate>()) {
        collation = TRY(schema_collation(co->collation_name.value));
      } else if (auto* fk = c.get_if<ast::ColumnConstraint::ForeignKey>()) {
        if (fk->clause.columns.size() > 1) {
          return ombry::err(VarloError::parse("foreign key on " + col_name +
                                              " should reference only one column of table " +
                                              fk->clause.tbl_name.value));
        }
        ForeignKey key;
        key.child_columns.push_back(col_name);
        key.parent_table = normalize_ident(fk->clause.tbl_name.value);
        for (const auto& pc : fk->clause.columns) {
          key.parent_columns.push_back(normalize_ident(pc.col_name.value));
        }
        auto acts = fk_actions(fk->clause, fk->defer_clause);
        key.on_delete = acts.on_delete;
        key.on_update = acts.on_update;
        key.deferred = acts.deferred;
        key.decl_order = column_fk_order++;
        column_fks.push_back(std::make_shared<const ForeignKey>(std::move(key)));
      } else if (auto* g = c.get_if<ast::ColumnConstraint::Generated>()) {
        // STORED is kept (files of other writers hold such tables); its
        // value is computed when the row is written.
        generated = g->expr;
        stored = g->typ == ast::GeneratedColumnType::Stored;
      }
    }
    if (generated) {
      const std::string quoted = "generated column \"" + col_name + "\" ";
      if (own_pk_order)
        return ombry::err(VarloError::parse(quoted + "cannot be part of the PRIMARY KEY"));
      if (default_value)
        return ombry::err(VarloError::parse(quoted + "cannot have a DEFAULT value"));
      for (const auto& used : collect_column_dependencies_of_expr(**generated)) {
        if (eq_ignore_ascii_case(used, col_name)) {
          return ombry::err(VarloError::parse(quoted + "cannot reference itself"));
        }
      }
      ++generated_count;
    }
    if (own_pk_order) {
      pk.emplace_back(col_name, *own_pk_order);
      if (*own_pk_order == ast::SortOrder::Desc) desc_key = true;
      flags.rowid_alias = exact_integer && !desc_key;
    } else {
      for (const auto& [key, order] : pk) {
        (void)order;
        if (eq_ignore_ascii_case(key, col_name)) {
          flags.primary_key = true;
          flags.rowid_alias = exact_integer && !desc_key;
          break;
        }
      }
    }
    if (generated) {
      for (const auto& [key, order] : pk) {
        (void)order;
        if (eq_ignore_ascii_case(key, col_name)) {
          return ombry::err(VarloError::parse("generated column \"" + col_name +
                                              "\" cannot be part of the PRIMARY KEY"));
        }
      }
    }
    Column col = Column::make(col_name, ty_str, std::move(default_value), std::move(generated),
                              base, collation, flags);
    if (stored) col.generated_type.as_virtual_mut()->stored = true;
    if (def.col_type) {
      if (def.col_type->size) {
        col.ty_params.push_back(def.col_type->size->size);
        if (def.col_type->size->scale) col.ty_params.push_back(*def.col_type->size->scale);
      }
      TRY(col.set_array_dimensions(def.col_type->array_dimensions));
    }
    columns.push_back(std::move(col));
  }

  bool has_rowid = !cc->options.without_rowid_text.has_value();
  if (!has_rowid || pk.size() > 1) {
    for (auto& c : columns) c.set_rowid_alias(false);
  }
  if (autoincrement) {
    bool ok = pk.size() == 1;
    if (ok) {
      for (const auto& c : columns) {
        if (c.name && eq_ignore_ascii_case(*c.name, pk[0].first)) {
          ok = c.base_type() == Type::Integer;
          break;
        }
      }
    }
    if (!ok) {
      return ombry::err(
          VarloError::parse("AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"));
    }
  }

  std::vector<UniqueSet> sets = std::move(column_sets);
  for (auto& s : table_sets) sets.push_back(std::move(s));

  std::optional<ast::ResolveType> rowid_conflict;
  for (const auto& s : sets) {
    if (s.is_primary_key) {
      rowid_conflict = s.conflict_clause;
      break;
    }
  }
  for (const auto& c : columns) {
    if (!c.is_rowid_alias()) continue;
    auto it = std::find_if(sets.begin(), sets.end(), [&](const UniqueSet& s) {
      return s.is_primary_key && s.columns.size() == 1 &&
             eq_ignore_ascii_case(s.columns[0].first, *c.name);
    });
    if (it != sets.end()) sets.erase(it);
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (std::size_t j = i + 1; j < sets.size();) {
      if (same_key_names(sets[i], sets[j], columns)) {
        const auto& a = sets[i].conflict_clause;
        const auto& b = sets[j].conflict_clause;
        if (a && b && *a != *b) {
          return ombry::err(VarloError::parse("conflicting ON CONFLICT clauses specified"));
        }
        // The kept constraint takes the clause of the one it absorbs, and
        // stays the primary key when that one was: a WITHOUT ROWID table's
        // key is its own B-tree, never an automatic index beside it.
        if (!a && b) sets[i].conflict_clause = b;
        if (sets[j].is_primary_key) sets[i].is_primary_key = true;
        sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }

  std::vector<std::shared_ptr<const ForeignKey>> fks = std::move(table_fks);
  for (auto& f : column_fks) fks.push_back(std::move(f));
  std::vector<CheckConstraint> checks = std::move(table_checks);
  for (auto& c : column_checks) checks.push_back(std::move(c));

  TableFlags tflags{has_rowid, cc->options.strict_text.has_value(), autoincrement};
  if (!has_rowid) {
    if (pk.empty()) return ombry::err(VarloError::parse("PRIMARY KEY missing on table " + name));
    for (const auto& key_order : pk) {
      const std::string& key = key_order.first;
      auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) {
        return c.name && eq_ignore_ascii_case(*c.name, key);
      });
      if (it == columns.end()) {
        return ombry::err(
            VarloError::parse("PRIMARY KEY column " + key + " not found in table " + name));
      }
      it->set_notnull(true);
    }
  }
  if (generated_count > 0 && generated_count == columns.size()) {
    return ombry::err(VarloError::parse("must have at least one non-generated column"));
  }
  auto table =
      BTreeTable::make(root_page, std::move(name), std::move(pk), std::move(columns), tflags,
                       std::move(sets), std::move(fks), std::move(checks), rowid_conflict);
  if (generated_count > 0) TRY(table.prepare_generated_columns());
  return table;
}

}  // namespace qorda_core::schema
