// Sorter: collects records and returns them ordered by their first key
// columns under per-key order and collation (ORDER BY, GROUP BY). Records are
// held in memory; ties keep insertion order, so the sort is stable. A sorter
// belongs to one cursor slot of one run.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::vdbe {

class Sorter {
 public:
  Sorter(std::vector<types::KeyInfo> key_info, std::size_t columns)
      : key_info_(std::move(key_info)), columns_(columns) {}

  void insert(types::ImmutableRecord record) { records_.push_back(std::move(record)); }
  // Orders the records and positions on the first; a record whose key
  // cannot be read is a corruption error.
  VResult<void> sort();
  bool has_current() const { return pos_ < records_.size(); }
  void next() { ++pos_; }
  const types::ImmutableRecord* current() const {
    return has_current() ? &records_[pos_] : nullptr;
  }
  bool empty() const { return records_.empty(); }
  void reset() {
    records_.clear();
    pos_ = 0;
  }
  std::size_t columns() const { return columns_; }
  const std::vector<types::KeyInfo>& key_info() const { return key_info_; }

 private:
  std::vector<types::KeyInfo> key_info_;
  std::size_t columns_;
  std::vector<types::ImmutableRecord> records_;
  std::size_t pos_ = 0;
};

}  // namespace qorda_core::vdbe
