// The connection's side of sequences: finding one by a possibly qualified
// name, and the current value each sequence last gave on this connection.
#include "engine/core/connection/connection.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"

namespace qorda_core {

VResult<vdbe::SequenceInfo> Connection::find_sequence(std::string_view name) const {
  std::size_t db = 0;
  std::string_view seq = name;
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    const std::string lowered = schema::normalize_ident(name.substr(0, dot));
    seq = name.substr(dot + 1);
    if (lowered == "temp") {
      db = 1;
    } else if (lowered != "main") {
      auto id = attached_database_index(lowered);
      if (!id) return ombry::err(VarloError::invalid_argument("no such database: " + lowered));
      db = *id;
    }
  }
  if (auto s = schema(db)) {
    if (auto found = s->get_sequence(seq)) {
      return vdbe::SequenceInfo{found->name, found->min_value, found->max_value};
    }
  }
  return ombry::err(VarloError::parse("sequence \"" + std::string(name) + "\" does not exist"));
}

std::optional<std::int64_t> Connection::get_sequence_currval(std::string_view name) const {
  std::shared_lock lock(currval_lock_);
  auto it = sequence_currvals_.find(schema::normalize_ident(name));
  if (it == sequence_currvals_.end()) return std::nullopt;
  return it->second;
}

void Connection::set_sequence_currval(std::string_view name, std::int64_t value) {
  std::unique_lock lock(currval_lock_);
  sequence_currvals_[schema::normalize_ident(name)] = value;
}

void Connection::clear_sequence_currval(std::string_view name) {
  std::unique_lock lock(currval_lock_);
  sequence_currvals_.erase(schema::normalize_ident(name));
}

}  // namespace qorda_core
