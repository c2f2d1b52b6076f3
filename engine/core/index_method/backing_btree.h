// The method "backing_btree": an index created USING it is an ordinary
// B-tree index of the engine (allocated and filled at CREATE INDEX, read
// with B-tree cursors, dropped like any index) that the table's row writes
// leave alone; only the method that owns it writes it afterwards. It never
// makes a cursor of its own and answers no query patterns.
#pragma once

#include <memory>
#include <string>

#include "engine/core/schema/index_method.h"
#include "engine/core/vdbe/index_method_cursor.h"

namespace qorda_core::index_method {

class BackingBtreeIndexMethod final : public schema::IndexMethod {
 public:
  std::string debug() const override { return "BackingBtreeIndexMethod"; }
  // Keeps the index name only; never fails.
  VResult<std::shared_ptr<const schema::IndexMethodAttachment>> attach(
      const schema::IndexMethodConfiguration& config) const override;
};

class BackingBTreeIndexMethodAttachment final : public schema::IndexMethodAttachment {
 public:
  explicit BackingBTreeIndexMethodAttachment(std::string index_name)
      : index_name_(std::move(index_name)) {}
  // BackingBTreeIndexMethodAttachment("<index name>")
  std::string debug() const override;
  schema::IndexMethodDefinition definition() const override;
  // InternalError "init is not supported for backing_btree index method":
  // the engine reads such an index with B-tree cursors.
  VResult<std::unique_ptr<vdbe::IndexMethodCursor>> init() const override;

 private:
  std::string index_name_;
  std::vector<qorda_parser::ast::Select> no_patterns_;
};

}  // namespace qorda_core::index_method
