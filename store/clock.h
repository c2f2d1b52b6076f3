// The store's clock and its hybrid logical clock arithmetic. now_ms follows
// OMBRY_LOOP_NOW_MS when that is set (read at every call), else the wall
// clock. Clock values are checked: an overflow is a storage error, never a
// wrapped value.
#pragma once

#include <cstdint>

#include "store/db.h"

namespace ombry_store {

// Epoch milliseconds; 0 before the epoch. VAL-E001 "OMBRY_LOOP_NOW_MS is set
// but not epoch milliseconds: \"...\"" for a value that is no integer.
StoreResult<std::int64_t> now_ms();

// The first of `count` (at least 1) fresh clock values after `last`: the
// larger of now·65536 and last + 1. STO-E001 when the block would not fit
// in 64 bits.
StoreResult<std::int64_t> next_hlc(std::int64_t now, std::int64_t last, std::int64_t count);

}  // namespace ombry_store
