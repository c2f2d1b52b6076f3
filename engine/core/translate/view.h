// CREATE VIEW and DROP VIEW compiled into their programs, and the guard
// that keeps a view from being expanded inside itself. A view is a stored
// SELECT: creating one writes its schema row (rootpage 0) and has the
// connection read it back; dropping one deletes its row and the rows of
// triggers on it. Nothing is planned at creation: a view may name tables
// that do not exist yet (or any more), and naming the view reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

// `temporary` puts the view in the temporary database; `sql` is the
// statement's text as written (empty: the text is rebuilt from the tree).
VResult<void> translate_create_view(const qorda_parser::ast::QualifiedName& view_name,
                                    emitter::Resolver& resolver,
                                    const qorda_parser::ast::Select& select,
                                    const std::vector<qorda_parser::ast::IndexedColumn>& columns,
                                    bool if_not_exists, bool temporary, std::string_view sql,
                                    vdbe::ProgramBuilder& program);

VResult<void> translate_drop_view(emitter::Resolver& resolver,
                                  const qorda_parser::ast::QualifiedName& view_name, bool if_exists,
                                  vdbe::ProgramBuilder& program);

// Whether `name` names a view (and no table) where a statement would look
// it up; false when the name resolves to no database.
bool names_a_view(const emitter::Resolver& resolver, const qorda_parser::ast::QualifiedName& name);

// The text the schema row keeps: "CREATE VIEW " and the statement from the
// view's name on, as written, without TEMP, IF NOT EXISTS, the database
// name and the closing ";". Nothing when `sql` is not such a statement.
std::optional<std::string> stored_view_sql(std::string_view sql);

// A FROM item naming `view`: appends a joined table that reads a copy of
// the view's query as a subquery in FROM, under the item's alias or the
// view's name (lower-cased), its columns named as the view's. The query
// sees nothing of the statement that names the view.
// `database`: where the view is stored; a view of a database other than
// temp reads unqualified names there.
VResult<void> plan_view(const schema::View& view, std::size_t database,
                        const std::optional<qorda_parser::ast::As>& alias,
                        emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                        TableReferences& refs, std::optional<JoinInfo> join_info);

// Fails for a stored view whose SQL does not parse, which stands in the
// catalogue under `name` only to be dropped.
VResult<void> refuse_unloaded_view(const schema::Schema& catalogue, std::string_view name);

// Marks a view as being expanded on this thread for the object's life.
// entering() fails with "view {} is circularly defined" when the view is
// already being expanded further out.
class ViewExpansion {
 public:
  explicit ViewExpansion(const schema::View& view);
  ~ViewExpansion();
  ViewExpansion(const ViewExpansion&) = delete;
  ViewExpansion& operator=(const ViewExpansion&) = delete;
  VResult<void> entering() const;

 private:
  std::string key_;
  bool nested_ = false;
  std::string shown_;
};

}  // namespace qorda_core::translate
