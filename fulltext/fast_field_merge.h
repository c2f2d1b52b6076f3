// Merging the ".fast" files of segments for the segment merger: opens each
// input's columnar file, builds the merge order (stacked when no input has
// deletions, else the new-to-old row list, whose rows are the survivors) and
// writes the merged columnar file, with every fast field of the schema
// required at its column type. Runs on the merging thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_merge.h"
#include "fulltext/error.h"
#include "fulltext/schema.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

// The columns every segment of the schema has: its non-JSON fast fields.
std::vector<columnar::RequiredColumn> required_fast_columns(const Schema& schema);

// `files` and `row_counts` per input in merge order; `new_to_old` lists
// (input, old row) per merged row and is read only when `stacked` is false.
Result<void, TindrelError> merge_fast_field_files(
    const Schema& schema, std::span<const FileSlice> files, std::span<const uint32_t> row_counts,
    bool stacked, std::span<const std::pair<uint32_t, uint32_t>> new_to_old, Write& out);

}  // namespace ombry::fulltext
