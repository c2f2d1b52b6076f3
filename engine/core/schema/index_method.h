// Index methods: an index created with CREATE INDEX ... USING method is
// served through these interfaces instead of (or beside) the engine's own
// B-tree index. A method is a stateless factory kept in a symbol table by
// name; attach binds it to one index and gives the attachment the schema
// index holds; the attachment declares what it answers and makes the
// cursors a program drives. Methods and attachments are shared between the
// connections of a database and safe to use from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/index.h"
#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

// The cursor an attachment makes is the VM's interface; the schema only
// hands it over.
namespace qorda_core::vdbe {
class IndexMethodCursor;
}  // namespace qorda_core::vdbe

namespace qorda_core::schema {

// What a method is attached with.
struct IndexMethodConfiguration {
  std::string table_name;
  std::string index_name;
  std::vector<IndexColumn> columns;
  // The WITH parameters: name as written (quotes removed) to constant.
  std::unordered_map<std::string, types::Value> parameters;
  // IndexMethodConfiguration { table_name: "t", index_name: "i", columns: N, parameters: N }
  std::string debug() const;
};

// What an attachment declares. A view into the attachment: valid while it
// lives.
struct IndexMethodDefinition {
  std::string_view method_name;
  std::string_view index_name;
  // The query shapes it answers; a pattern's position is its index.
  const std::vector<ast::Select>* patterns = nullptr;
  // The index is an ordinary B-tree the engine allocates, fills at
  // creation, reads with B-tree cursors and drops; row writes leave it out.
  bool has_backing_btree = false;
  // query_start computes the whole result before the first row.
  bool results_materialized = false;
};

class IndexMethodAttachment {
 public:
  virtual ~IndexMethodAttachment() = default;
  virtual std::string debug() const = 0;
  virtual IndexMethodDefinition definition() const = 0;
  // A new cursor; cheap, touches no storage (the planner makes one to ask
  // for a cost and drops it).
  virtual VResult<std::unique_ptr<vdbe::IndexMethodCursor>> init() const = 0;
};

class IndexMethod {
 public:
  virtual ~IndexMethod() = default;
  virtual std::string debug() const = 0;
  // Binds the method to the index `config` describes (borrowed).
  virtual VResult<std::shared_ptr<const IndexMethodAttachment>> attach(
      const IndexMethodConfiguration& config) const = 0;
};

// The WITH list as a parameter map: each value a literal (a number
// classified as integer or real, a string with its quotes kept, a blob, or
// NULL); ParseError "parameters must be constant literals" otherwise. A
// later name replaces an earlier one.
VResult<std::unordered_map<std::string, types::Value>> resolve_index_method_parameters(
    const std::vector<std::pair<ast::Name, ast::Box<ast::Expr>>>& with_clause);

// Whether `index` is served by a method that keeps an ordinary B-tree.
bool has_backing_btree(const Index& index);

}  // namespace qorda_core::schema
