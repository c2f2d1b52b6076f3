// Inside the connection library: compiling one parsed command into a
// Statement, and handing schemas between a connection and its database.
#pragma once

#include <memory>
#include <string_view>

#include "engine/core/connection/step_result.h"
#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

class Connection;
class Statement;

// Compiles `cmd` (whose text is `sql`) against the connection's schema.
VResult<std::unique_ptr<Statement>> compile_statement(const std::shared_ptr<Connection>& conn,
                                                      qorda_parser::ast::Cmd cmd,
                                                      std::string_view sql,
                                                      std::size_t consumed_len,
                                                      PrepareOrigin origin);

}  // namespace qorda_core
