// CREATE TRIGGER and DROP TRIGGER compiled into their programs. A trigger
// is a schema row (type "trigger", rootpage 0) whose text the connection
// parses back into its catalogue; nothing of the body is compiled here: a
// trigger may name tables that do not exist yet, and the statement that
// fires it reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

// `sql` is the statement's text as written (empty: rebuilt from the tree).
VResult<void> translate_create_trigger(const qorda_parser::ast::Stmt::CreateTrigger& stmt,
                                       emitter::Resolver& resolver, std::string_view sql,
                                       vdbe::ProgramBuilder& program);

VResult<void> translate_drop_trigger(const qorda_parser::ast::Stmt::DropTrigger& stmt,
                                     emitter::Resolver& resolver, vdbe::ProgramBuilder& program);

// The stored text of a CREATE TRIGGER: "CREATE TRIGGER " followed by the
// statement as written from its (unqualified) name to END, as the stock
// library keeps it; none when the text does not read as one.
std::optional<std::string> stored_trigger_sql(std::string_view sql);

// The text printed from the tree, for statements without their text.
std::string create_trigger_to_sql(const qorda_parser::ast::Stmt::CreateTrigger& stmt);

}  // namespace qorda_core::translate
