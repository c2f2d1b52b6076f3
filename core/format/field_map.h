// Compact payload keys. Every field has a full snake_case name (the name in
// JSON everywhere) and most are stored under a compact key of one to seven
// ASCII characters. The tables are part of the blob format: changing an entry
// changes the bytes, and so the Hash, of every grain that carries the field.
// Built once on first use, read-only afterwards; lookups never allocate and
// return their argument when the table has no entry.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace ombry_core::format::field_map {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Full name to compact key (234 entries) and its inverse.
const Table& FIELD_MAP();
const Table& REVERSE_FIELD_MAP();
const Table& RELATED_TO_FIELD_MAP();
const Table& CONTENT_REF_FIELD_MAP();
const Table& EMBEDDING_REF_FIELD_MAP();
const Table& WORKFLOW_EDGE_FIELD_MAP();

std::string_view compact_field(std::string_view name);
std::string_view expand_field(std::string_view key);
// Expands only to full names that begin with "int:"; any other key stays.
std::string_view expand_context_field(std::string_view key);
std::string_view compact_related_to_field(std::string_view name);
std::string_view compact_content_ref_field(std::string_view name);
std::string_view compact_embedding_ref_field(std::string_view name);
std::string_view compact_workflow_edge_field(std::string_view name);

}  // namespace ombry_core::format::field_map
