#include "engine/core/mvcc/log/portable_logical.h"

#include "common/ascii.h"
#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc {

namespace {

// field 1 and field 2, both varints.
std::vector<std::uint8_t> pair_message(std::uint64_t first, std::uint64_t second) {
  std::vector<std::uint8_t> m;
  m.push_back(0x08);
  write_proto_varint(first, m);
  m.push_back(0x10);
  write_proto_varint(second, m);
  return m;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_portable_logical_name(std::string_view name) {
  return !(name.starts_with("sqlite_") || name.starts_with("__qorda_internal_") ||
           name.starts_with("qorda_sync_") || name == "qorda_cdc" || name == "qorda_cdc_version");
}

bool is_portable_schema_row(const PortableSchemaRow& row) {
  if (!is_portable_logical_name(row.name)) return false;
  for (std::string_view t : {"table", "index", "view", "trigger"}) {
    if (ombry::ascii::iequals(row.type, t)) return true;
  }
  return false;
}

VResult<PortableSchemaRow> portable_schema_row_from_record(std::span<const std::uint8_t> record) {
  namespace rec = types::immutable_record;
  const std::size_t n = rec::column_count(record);
  if (n < 5) {
    return ombry::err(VarloError::corrupt(
        "sqlite_schema record must have at least 5 columns, got " + std::to_string(n)));
  }
  PortableSchemaRow row;
  for (auto [index, label, into] : {std::tuple{0, "sqlite_schema.type", &row.type},
                                    std::tuple{1, "sqlite_schema.name", &row.name}}) {
    const types::ValueRef v = TRY(rec::value(record, static_cast<std::size_t>(index)));
    if (!v.is_text()) {
      return ombry::err(VarloError::corrupt(
          std::string(label) + " must be text in sqlite_schema record, got " + v.debug()));
    }
    *into = std::string(v.text_view());
  }
  const types::ValueRef root = TRY(rec::value(record, 3));
  if (!root.as_integer()) {
    return ombry::err(VarloError::corrupt(
        "sqlite_schema.rootpage must be integer in sqlite_schema record, got " + root.debug()));
  }
  row.rootpage = *root.as_integer();
  return row;
}

std::uint64_t PortableLogicalBuilder::intern_string(const std::string& s) {
  auto [it, fresh] = string_index_.emplace(s, strings_.size());
  if (fresh) strings_.push_back(s);
  return it->second;
}

bool PortableLogicalBuilder::add_object_map(std::int64_t table_id, const std::string& name) {
  if (!is_portable_logical_name(name) || mapped_table_ids_.count(table_id) != 0) return false;
  const std::uint64_t at = intern_string(name);
  object_map_.push_back(pair_message(zigzag_encode(table_id), at));
  mapped_table_ids_.insert(table_id);
  return true;
}

void PortableLogicalBuilder::add_metadata(const std::string& key, const std::string& value) {
  const std::uint64_t k = intern_string(key);
  const std::uint64_t v = intern_string(value);
  metadata_.push_back(pair_message(k, v));
}

std::vector<std::uint8_t> PortableLogicalBuilder::finish() && {
  std::vector<std::uint8_t> out;
  for (const std::string& s : strings_) write_proto_bytes(12, bytes_of(s), out);
  for (const auto& m : object_map_) write_proto_bytes(13, m, out);
  for (const auto& m : metadata_) write_proto_bytes(14, m, out);
  return out;
}

}  // namespace qorda_core::mvcc
