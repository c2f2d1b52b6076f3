#include "engine/core/index_method/backing_btree.h"

namespace qorda_core::index_method {

VResult<std::shared_ptr<const schema::IndexMethodAttachment>> BackingBtreeIndexMethod::attach(
    const schema::IndexMethodConfiguration& config) const {
  return std::shared_ptr<const schema::IndexMethodAttachment>(
      std::make_shared<BackingBTreeIndexMethodAttachment>(config.index_name));
}

std::string BackingBTreeIndexMethodAttachment::debug() const {
  std::string quoted;
  for (char c : index_name_) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "BackingBTreeIndexMethodAttachment(\"" + quoted + "\")";
}

schema::IndexMethodDefinition BackingBTreeIndexMethodAttachment::definition() const {
  schema::IndexMethodDefinition d;
  d.method_name = "backing_btree";
  d.index_name = index_name_;
  d.patterns = &no_patterns_;
  d.has_backing_btree = true;
  d.results_materialized = false;
  return d;
}

VResult<std::unique_ptr<vdbe::IndexMethodCursor>> BackingBTreeIndexMethodAttachment::init() const {
  return ombry::err(VarloError::internal("init is not supported for backing_btree index method"));
}

}  // namespace qorda_core::index_method
