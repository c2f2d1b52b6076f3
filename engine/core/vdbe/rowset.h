// A row set: 64-bit rowids a program collects and then either drains in
// ascending order (each once) or tests for membership in numbered batches.
// Insertion is a plain append; sorting and duplicate removal are paid once,
// when reading starts or a new batch is merged into the membership tree.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/core/error/error.h"

namespace qorda_core::vdbe {

class RowSet {
 public:
  enum class Mode : std::uint8_t { Fresh, Reading, Testing };

  Mode mode() const { return mode_; }
  // Appends a rowid; refused once reading has started.
  VResult<void> insert(std::int64_t rowid);
  // Removes and returns the smallest rowid; none when the set is empty or
  // exhausted. Refused after testing has started with elements.
  VResult<std::optional<std::int64_t>> smallest();
  // Whether `rowid` was collected in an earlier batch than `batch` (batch 0
  // never tests); then, unless found or batch is -1, collects it.
  VResult<bool> test(std::int64_t rowid, std::int32_t batch);

 private:
  Mode mode_ = Mode::Fresh;
  std::vector<std::int64_t> pending_;
  // Reading: distinct rowids, descending, consumed from the back.
  std::vector<std::int64_t> reading_;
  // Testing: the rowids of the batches merged so far.
  std::set<std::int64_t> tree_;
  std::int32_t merged_batch_ = 0;
};

}  // namespace qorda_core::vdbe
