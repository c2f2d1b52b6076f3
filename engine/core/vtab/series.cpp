#include "engine/core/vtab/series.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace {

using qorda_ext::types::ExtIndexInfo;
using qorda_ext::types::ResultCode;
using qorda_ext::types::Value;
namespace vt = qorda_core::vtab;

constexpr std::int64_t kSeriesMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSeriesMin = std::numeric_limits<std::int64_t>::min();

constexpr const char* kSeriesSchema =
    "CREATE TABLE generate_series (\n"
    "            value INTEGER,\n"
    "            start INTEGER HIDDEN,\n"
    "            stop INTEGER HIDDEN,\n"
    "            step INTEGER HIDDEN\n"
    "        )";

// The table carries no data: every creation hands out this one object,
// which nothing ever frees.
struct SeriesTable {
  char unused = 0;
};
SeriesTable series_table_instance;

struct SeriesCursor {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 0;
  std::int64_t current = 0;
};

std::int64_t series_saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kSeriesMax : kSeriesMin;
  return r;
}

// No value follows the current one.
bool series_at_end(const SeriesCursor& c) {
  if (c.step > 0) {
    return c.start > c.stop || c.current == kSeriesMax ||
           series_saturating_add(c.current, c.step) > c.stop;
  }
  if (c.step < 0) {
    return c.start < c.stop || c.current == kSeriesMin ||
           series_saturating_add(c.current, c.step) < c.stop;
  }
  return false;
}

ExtIndexInfo series_index_failure(ResultCode code) {
  ExtIndexInfo info;
  info.code = code;
  info.idx_num = -1;
  return info;
}

}  // namespace

namespace qorda_core::vtab {

const std::shared_ptr<const ext::VTabModuleImpl>& generate_series_module() {
  static const std::shared_ptr<const ext::VTabModuleImpl> module = [] {
    auto m = std::make_shared<ext::VTabModuleImpl>();
    m->name = "generate_series";
    m->readonly = true;
    m->create = &create_GenerateSeriesVTabModule;
    m->open = erase_callback(&open_GenerateSeriesVTabModule);
    m->close = erase_callback(&close_GenerateSeriesVTabModule);
    m->filter = erase_callback(&filter_GenerateSeriesVTabModule);
    m->column = erase_callback(&column_GenerateSeriesVTabModule);
    m->next = erase_callback(&next_GenerateSeriesVTabModule);
    m->eof = erase_callback(&eof_GenerateSeriesVTabModule);
    m->update = erase_callback(&update_GenerateSeriesVTabModule);
    m->rowid = erase_callback(&rowid_GenerateSeriesVTabModule);
    m->destroy = erase_callback(&destroy_GenerateSeriesVTabModule);
    m->best_idx = erase_callback(&best_idx_GenerateSeriesVTabModule);
    m->begin = erase_callback(&begin_GenerateSeriesVTabModule);
    m->commit = erase_callback(&commit_GenerateSeriesVTabModule);
    m->rollback = erase_callback(&rollback_GenerateSeriesVTabModule);
    m->rename = erase_callback(&rename_GenerateSeriesVTabModule);
    return std::shared_ptr<const ext::VTabModuleImpl>(std::move(m));
  }();
  return module;
}

}  // namespace qorda_core::vtab

extern "C" {

qorda_ext::types::VTabCreateResult create_GenerateSeriesVTabModule(const Value*, std::int32_t) {
  qorda_ext::types::VTabCreateResult r;
  const std::size_t n = std::strlen(kSeriesSchema);
  r.schema = new char[n + 1];
  std::memcpy(r.schema, kSeriesSchema, n + 1);
  r.table = &series_table_instance;
  return r;
}

void* open_GenerateSeriesVTabModule(void* table, void*) {
  if (!table) return nullptr;
  return new SeriesCursor;
}

ResultCode close_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return ResultCode::Error;
  delete static_cast<SeriesCursor*>(cursor);
  return ResultCode::OK;
}

ResultCode filter_GenerateSeriesVTabModule(void* cursor, std::int32_t argc, const Value* argv,
                                           const char* idx_str, std::int32_t idx_num) {
  if (!cursor) return ResultCode::Error;
  if (!idx_str) return ResultCode::InvalidArgument;
  auto* c = static_cast<SeriesCursor*>(cursor);
  std::int32_t next_arg = 0;
  auto take = [&]() -> std::optional<std::int64_t> {
    if (next_arg >= argc || !argv) {
      ++next_arg;
      return std::nullopt;
    }
    return argv[next_arg++].to_integer();
  };
  std::optional<std::int64_t> start;
  if (idx_num & 1) start = take();
  std::int64_t stop = 4294967295;
  bool bad_stop = false;
  if (idx_num & 2) {
    auto s = take();
    if (s) {
      stop = *s;
    } else {
      bad_stop = true;
    }
  }
  std::int64_t step = 1;
  if ((idx_num & 4) && next_arg < argc) {
    if (auto s = take()) step = *s == 0 ? 1 : *s;
  }
  if (!start) return ResultCode::InvalidArgument;
  if (bad_stop) return ResultCode::EOF_;
  c->start = *start;
  c->stop = stop;
  c->step = step;
  if ((step > 0 && *start > stop) || (step < 0 && *start < stop)) return ResultCode::EOF_;
  c->current = *start;
  return ResultCode::OK;
}

Value column_GenerateSeriesVTabModule(void* cursor, std::uint32_t column) {
  if (!cursor) return Value::error(ResultCode::Error);
  const auto* c = static_cast<const SeriesCursor*>(cursor);
  switch (column) {
    case 0:
      return Value::from_integer(c->current);
    case 1:
      return Value::from_integer(c->start);
    case 2:
      return Value::from_integer(c->stop);
    case 3:
      return Value::from_integer(c->step);
    default:
      return Value::null();
  }
}

ResultCode next_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return ResultCode::Error;
  auto* c = static_cast<SeriesCursor*>(cursor);
  if (series_at_end(*c)) return ResultCode::EOF_;
  std::int64_t moved = 0;
  if (__builtin_add_overflow(c->current, c->step, &moved)) return ResultCode::EOF_;
  c->current = moved;
  return ResultCode::OK;
}

bool eof_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return true;
  return series_at_end(*static_cast<const SeriesCursor*>(cursor));
}

ResultCode update_GenerateSeriesVTabModule(void* table, std::int32_t argc, const Value* argv,
                                           std::int64_t* rowid_out) {
  if (!table) return ResultCode::Error;
  if (argc < 2 || !argv) return ResultCode::Error;
  if (argv[0].to_integer() || !rowid_out) return ResultCode::OK;
  *rowid_out = 0;
  return ResultCode::RowID;
}

std::int64_t rowid_GenerateSeriesVTabModule(void* cursor) {
  if (!cursor) return -1;
  const auto* c = static_cast<const SeriesCursor*>(cursor);
  if (c->step == 0) return kSeriesMin;
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(c->current, c->start, &diff)) {
    diff = c->current > c->start ? kSeriesMax : kSeriesMin;
  }
  if (c->step == -1 && diff == kSeriesMin) return kSeriesMin;
  const std::int64_t q = diff / c->step;
  if (q == kSeriesMax) return kSeriesMax;
  return q + 1;
}

ResultCode destroy_GenerateSeriesVTabModule(void* table) {
  if (!table) return ResultCode::Error;
  return ResultCode::OK;
}

ExtIndexInfo best_idx_GenerateSeriesVTabModule(const vt::ConstraintInfo* constraints,
                                               std::int32_t count, const vt::OrderByInfo*,
                                               std::int32_t) {
  if (count <= 0 || !constraints) return series_index_failure(ResultCode::InvalidArgument);
  bool start_has_eq = false;
  bool unusable = false;
  std::optional<std::int32_t> taken[3];
  for (std::int32_t i = 0; i < count; ++i) {
    const vt::ConstraintInfo& c = constraints[i];
    if (c.column_index < 1 || c.column_index > 3) continue;
    if (c.column_index == 1 && c.op == vt::kConstraintOpEq) start_has_eq = true;
    if (!c.usable) {
      unusable = true;
      continue;
    }
    if (c.op == vt::kConstraintOpEq) taken[c.column_index - 1] = i;
  }
  if (!start_has_eq) return series_index_failure(ResultCode::InvalidArgument);
  if (unusable) return series_index_failure(ResultCode::ConstraintViolation);
  qorda_ext::types::IndexInfo info;
  info.constraint_usages.resize(static_cast<std::size_t>(count));
  std::uint32_t position = 0;
  for (int k = 0; k < 3; ++k) {
    if (!taken[k]) continue;
    info.idx_num |= 1 << k;
    auto& u = info.constraint_usages[static_cast<std::size_t>(*taken[k])];
    u.has_argv_index = 1;
    u.argv_index = ++position;
    u.omit = true;
  }
  info.idx_str = std::to_string(info.idx_num);
  info.estimated_cost = 1000000.0;
  info.estimated_rows = -1;
  info.order_by_consumed = false;
  return std::move(info).to_ffi();
}

ResultCode begin_GenerateSeriesVTabModule(void* table) {
  return destroy_GenerateSeriesVTabModule(table);
}
ResultCode commit_GenerateSeriesVTabModule(void* table) {
  return destroy_GenerateSeriesVTabModule(table);
}
ResultCode rollback_GenerateSeriesVTabModule(void* table) {
  return destroy_GenerateSeriesVTabModule(table);
}

ResultCode rename_GenerateSeriesVTabModule(void* table, const char* new_name) {
  if (!table || !new_name) return ResultCode::Error;
  if (!ombry::utf8::is_valid(std::string_view(new_name))) return ResultCode::Error;
  return ResultCode::OK;
}

}  // extern "C"
