// The portable description a log frame can carry of what its transaction
// changed: the names behind its table ids and free key/value metadata, as
// protobuf fields over one string table, so that a reader of another
// database's log can tell which object a change belongs to. Internal
// objects (the engine's own tables) never take part.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/error/error.h"

namespace qorda_core::mvcc {

struct PortableSchemaRow {
  std::string type;
  std::string name;
  std::int64_t rootpage = 0;
  bool operator==(const PortableSchemaRow&) const = default;
};

bool is_portable_logical_name(std::string_view name);
bool is_portable_schema_row(const PortableSchemaRow& row);
// A schema-table record (type, name, tbl_name, rootpage, sql).
VResult<PortableSchemaRow> portable_schema_row_from_record(std::span<const std::uint8_t> record);

class PortableLogicalBuilder {
 public:
  std::uint64_t intern_string(const std::string& s);
  // False, adding nothing, for an internal name or an id already mapped.
  bool add_object_map(std::int64_t table_id, const std::string& name);
  void add_metadata(const std::string& key, const std::string& value);
  // The block: strings (field 12), object-map entries (13), metadata (14).
  std::vector<std::uint8_t> finish() &&;

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint64_t> string_index_;
  std::vector<std::vector<std::uint8_t>> object_map_;
  std::vector<std::vector<std::uint8_t>> metadata_;
  std::unordered_set<std::int64_t> mapped_table_ids_;
};

}  // namespace qorda_core::mvcc
