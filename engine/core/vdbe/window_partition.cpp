#include "engine/core/vdbe/window_partition.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/core/numeric/numeric.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/execute/logic_insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

namespace {

using types::Value;
using Bound = WindowFrameData::Bound;
using Mode = WindowFrameData::Mode;
using Func = WindowFrameData::Func;
using Exclude = WindowFrameData::Exclude;

// Compares two values of one ORDER BY key as the window's sorter did.
class KeyOrder {
 public:
  KeyOrder(const SortKeySpec& spec, const CollationLookup* collations) : spec_(spec) {
    collation_ = spec.collation.value_or(types::CollationSeq::binary());
    if (collation_.kind() == types::CollationSeq::Kind::Custom && collations) {
      auto ext = collations->get_external_collation(collation_);
      if (ext.ok()) external_ = std::move(ext).value();
    }
  }

  // The value order under the key's collation, direction not applied.
  std::strong_ordering values(const Value& a, const Value& b) const {
    if (external_ && a.is_text() && b.is_text()) {
      return external_->order(a.as_ref(), b.as_ref());
    }
    return types::compare_immutable_single(a, b, collation_);
  }

  // The order of the sorted rows: direction and NULL placement applied.
  std::strong_ordering sorted(const Value& a, const Value& b) const {
    if (a.is_null() != b.is_null()) {
      const bool nulls_first = spec_.nulls ? *spec_.nulls == types::NullsOrder::First
                                           : spec_.order == types::SortOrder::Asc;
      return a.is_null() == nulls_first ? std::strong_ordering::less
                                        : std::strong_ordering::greater;
    }
    const std::strong_ordering o = values(a, b);
    return spec_.order == types::SortOrder::Asc ? o : types::reverse(o);
  }

 private:
  const SortKeySpec& spec_;
  types::CollationSeq collation_ = types::CollationSeq::binary();
  std::shared_ptr<const ExternalCollation> external_;
};

// A number read from a value: integers and reals as they are, text only
// when all of it reads as a number; nothing for NULL, blobs and other text.
std::optional<numeric::Numeric> exact_number(const Value& v) {
  if (v.is_numeric()) return v.as_numeric();
  if (!v.is_text()) return std::nullopt;
  auto parsed = numeric::str_to_f64(v.as_ref().text_view());
  if (!parsed) return std::nullopt;
  if (parsed->form == numeric::NumericTextForm::Integer) {
    auto i = numeric::str_to_i64_checked(v.as_ref().text_view());
    if (!i.overflow) return numeric::Numeric::integer(i.value);
  } else if (parsed->form != numeric::NumericTextForm::Real) {
    return std::nullopt;
  }
  return numeric::Numeric::from_f64(parsed->value);
}

// An integral number as an integer.
std::optional<std::int64_t> integral(const numeric::Numeric& n) {
  if (n.is_integer()) return n.as_integer();
  const double d = n.as_float();
  if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

VResult<std::int64_t> rows_offset(const Value& v, bool starting) {
  auto n = exact_number(v);
  std::optional<std::int64_t> i;
  if (n) i = integral(*n);
  if (!i || *i < 0) {
    return ombry::err(VarloError::parse(std::string("frame ") + (starting ? "starting" : "ending") +
                                        " offset must be a non-negative integer"));
  }
  return *i;
}

VResult<numeric::Numeric> range_offset(const Value& v, bool starting) {
  auto n = exact_number(v);
  if (!n || n->to_f64() < 0) {
    return ombry::err(VarloError::parse(std::string("frame ") + (starting ? "starting" : "ending") +
                                        " offset must be a non-negative number"));
  }
  return *n;
}

// The peer groups of the partition: the group of each row, and where each
// group starts and ends (one past its last row).
struct Peers {
  std::vector<std::size_t> group;
  std::vector<std::size_t> start;
  std::vector<std::size_t> end;
};

Peers peer_groups(const WindowFrameData& d, const std::vector<KeyOrder>& keys,
                  const std::vector<std::vector<Value>>& rows) {
  Peers p;
  p.group.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool same = i > 0;
    for (std::size_t k = 0; same && k < keys.size(); ++k) {
      same = keys[k].values(rows[i][d.order_col + k], rows[i - 1][d.order_col + k]) == 0;
    }
    if (!same) {
      if (!p.start.empty()) p.end.push_back(i);
      p.start.push_back(i);
    }
    p.group[i] = p.start.size() - 1;
  }
  if (!p.start.empty()) p.end.push_back(rows.size());
  return p;
}

struct Frame {
  std::size_t lo = 0;
  std::size_t hi = 0;  // one past the last row
};

// The frame of row i, before exclusions.
class FrameFinder {
 public:
  FrameFinder(const WindowFrameData& d, const std::vector<KeyOrder>& keys, const Peers& peers,
              const std::vector<std::vector<Value>>& rows)
      : d_(d), keys_(keys), peers_(peers), rows_(rows) {}

  VResult<void> set_offsets(const Value& start, const Value& end) {
    auto read = [&](Bound b, const Value& v, bool starting, std::int64_t& rows,
                    numeric::Numeric& range) -> VResult<void> {
      if (b != Bound::Preceding && b != Bound::Following) return {};
      if (d_.mode == Mode::Range) {
        range = TRY(range_offset(v, starting));
      } else {
        rows = TRY(rows_offset(v, starting));
      }
      return {};
    };
    TRY(read(d_.start, start, true, start_rows_, start_range_));
    TRY(read(d_.end, end, false, end_rows_, end_range_));
    return {};
  }

  Frame frame_of(std::size_t i) const {
    return Frame{bound(i, d_.start, start_rows_, start_range_, true),
                 bound(i, d_.end, end_rows_, end_range_, false)};
  }

 private:
  static std::size_t clamp(std::int64_t v, std::size_t n) {
    if (v < 0) return 0;
    return std::min(static_cast<std::size_t>(v), n);
  }

  std::size_t bound(std::size_t i, Bound b, std::int64_t k, const numeric::Numeric& range,
                    bool starting) const {
    const std::size_t n = rows_.size();
    const std::size_t g = peers_.group[i];
    const auto si = static_cast<std::int64_t>(i);
    switch (b) {
      case Bound::UnboundedPreceding:
        return 0;
      case Bound::UnboundedFollowing:
        return n;
      case Bound::CurrentRow:
        if (d_.mode == Mode::Rows) return starting ? i : i + 1;
        return starting ? peers_.start[g] : peers_.end[g];
      case Bound::Preceding:
      case Bound::Following:
        break;
    }
    const bool preceding = b == Bound::Preceding;
    if (d_.mode == Mode::Rows) {
      // Offsets beyond the partition saturate: the row index never overflows.
      const std::int64_t at =
          preceding
              ? (k > si ? -1 : si - k)
              : (k >= static_cast<std::int64_t>(n) - si ? static_cast<std::int64_t>(n) : si + k);
      return starting ? clamp(at, n) : clamp(at + 1, n);
    }
    if (d_.mode == Mode::Groups) {
      const auto groups = static_cast<std::int64_t>(peers_.start.size());
      const auto sg = static_cast<std::int64_t>(g);
      const std::int64_t at =
          preceding ? (k > sg ? -1 : sg - k) : (k >= groups - sg ? groups : sg + k);
      if (starting)
        return at < 0 ? 0 : at >= groups ? n : peers_.start[static_cast<std::size_t>(at)];
      return at < 0 ? 0 : at >= groups ? n : peers_.end[static_cast<std::size_t>(at)];
    }
    // RANGE: the rows whose key lies within the offset of this row's key,
    // in the direction of the sort. A key that is no number has only its
    // peers in reach.
    const Value& key = rows_[i][d_.order_col];
    if (!key.is_numeric()) return starting ? peers_.start[g] : peers_.end[g];
    const bool ascending = d_.order_keys[0].order == types::SortOrder::Asc;
    const bool subtract = preceding == ascending;
    std::optional<numeric::Numeric> t =
        subtract ? key.as_numeric().checked_sub(range) : key.as_numeric().checked_add(range);
    if (!t) return starting ? peers_.start[g] : peers_.end[g];
    const Value target = Value::numeric(*t);
    const KeyOrder& order = keys_[0];
    auto first = std::partition_point(rows_.begin(), rows_.end(), [&](const auto& row) {
      const std::strong_ordering o = order.sorted(row[d_.order_col], target);
      return starting ? o < 0 : o <= 0;
    });
    return static_cast<std::size_t>(first - rows_.begin());
  }

  const WindowFrameData& d_;
  const std::vector<KeyOrder>& keys_;
  const Peers& peers_;
  const std::vector<std::vector<Value>>& rows_;
  std::int64_t start_rows_ = 0;
  std::int64_t end_rows_ = 0;
  numeric::Numeric start_range_ = numeric::Numeric::integer(0);
  numeric::Numeric end_range_ = numeric::Numeric::integer(0);
};

bool excluded(const WindowFrameData& d, const Peers& peers, std::size_t i, std::size_t j) {
  switch (d.exclude) {
    case Exclude::NoOthers:
      return false;
    case Exclude::CurrentRow:
      return i == j;
    case Exclude::Group:
      return peers.group[i] == peers.group[j];
    case Exclude::Ties:
      return i != j && peers.group[i] == peers.group[j];
  }
  return false;
}

bool passes_filter(const WindowFrameData::Function& f, const std::vector<Value>& row) {
  if (!f.filter_col) return true;
  auto t = truth_of(row[*f.filter_col].as_ref());
  return t && *t;
}

VResult<std::unique_ptr<AggContext>> new_accumulator(const WindowFrameData::Function& f,
                                                     const CollationLookup* collations) {
  if (!f.agg.func) return ombry::err(VarloError::internal("aggregate without a function"));
  std::unique_ptr<AggContext> acc = f.agg.func->new_context();
  if (f.collation) {
    acc->set_collation(*f.collation);
    if (f.collation->kind() == types::CollationSeq::Kind::Custom) {
      if (!collations) {
        return ombry::err(VarloError::parse("no such collation sequence: " + f.collation->name()));
      }
      std::shared_ptr<const ExternalCollation> ext =
          TRY(collations->get_external_collation(*f.collation));
      acc->set_text_order([ext](std::string_view a, std::string_view b) {
        return ext->order(types::ValueRef::text(a), types::ValueRef::text(b));
      });
    }
  }
  return acc;
}

VResult<void> step(AggContext& acc, const WindowFrameData::Function& f,
                   const std::vector<Value>& row) {
  if (!passes_filter(f, row)) return {};
  std::vector<types::ValueRef> args;
  args.reserve(f.argc);
  for (std::size_t a = 0; a < f.argc; ++a) args.push_back(row[f.arg_col + a].as_ref());
  return acc.step(args);
}

// An aggregate over every row's frame. A frame that starts at the
// partition's first row and excludes nothing only grows, so one accumulator
// is stepped forward; any other frame is accumulated afresh.
VResult<void> compute_aggregate(const WindowFrameData& d, std::size_t fi, const Peers& peers,
                                const FrameFinder& frames, const CollationLookup* collations,
                                WindowPartition& p) {
  const WindowFrameData::Function& f = d.functions[fi];
  const std::size_t n = p.rows.size();
  const bool growing = d.start == Bound::UnboundedPreceding && d.exclude == Exclude::NoOthers;
  std::unique_ptr<AggContext> running;
  std::size_t stepped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Frame fr = frames.frame_of(i);
    if (growing && fr.hi >= stepped) {
      if (!running) running = TRY(new_accumulator(f, collations));
      for (; stepped < fr.hi; ++stepped) TRY(step(*running, f, p.rows[stepped]));
      p.results[i][fi] = TRY(running->value());
      continue;
    }
    std::unique_ptr<AggContext> acc = TRY(new_accumulator(f, collations));
    for (std::size_t j = fr.lo; j < fr.hi; ++j) {
      if (!excluded(d, peers, i, j)) TRY(step(*acc, f, p.rows[j]));
    }
    p.results[i][fi] = TRY(acc->value());
  }
  return {};
}

// The row of the frame at position `nth` (from 0), exclusions skipped.
std::optional<std::size_t> frame_row(const WindowFrameData& d, const Peers& peers, std::size_t i,
                                     const Frame& fr, std::int64_t nth, bool from_end) {
  std::int64_t seen = 0;
  if (fr.hi <= fr.lo) return std::nullopt;
  for (std::size_t step = 0; step < fr.hi - fr.lo; ++step) {
    const std::size_t j = from_end ? fr.hi - 1 - step : fr.lo + step;
    if (excluded(d, peers, i, j)) continue;
    if (seen++ == nth) return j;
  }
  return std::nullopt;
}

// The lag or lead distance in rows: a NULL or a fractional distance finds
// no row (nothing).
std::optional<std::int64_t> distance(const Value& v) {
  if (v.is_null()) return std::nullopt;
  auto n = numeric::Numeric::from_value(v);
  if (!n) return std::int64_t{0};
  return integral(*n);
}

VResult<void> compute_builtin(const WindowFrameData& d, std::size_t fi, const Peers& peers,
                              const FrameFinder& frames, WindowPartition& p) {
  const WindowFrameData::Function& f = d.functions[fi];
  const std::size_t n = p.rows.size();
  std::int64_t buckets = 0;
  if (f.kind == Func::Ntile && n > 0) {
    const Value& v = p.rows[0][f.arg_col];
    auto num = numeric::Numeric::from_value(v);
    if (!v.is_null() && num) {
      buckets =
          num->is_integer() ? num->as_integer() : numeric::f64_to_i64_saturating(num->as_float());
    }
    if (buckets <= 0) {
      return ombry::err(VarloError::parse("argument of ntile must be a positive integer"));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<Value>& row = p.rows[i];
    const std::size_t g = peers.group[i];
    const auto rank = static_cast<std::int64_t>(peers.start[g] + 1);
    Value out;
    switch (f.kind) {
      case Func::Aggregate:
        return ombry::err(VarloError::internal("an aggregate is no built-in window function"));
      case Func::RowNumber:
        out = Value::integer(static_cast<std::int64_t>(i + 1));
        break;
      case Func::Rank:
        out = Value::integer(rank);
        break;
      case Func::DenseRank:
        out = Value::integer(static_cast<std::int64_t>(g + 1));
        break;
      case Func::PercentRank:
        out = Value::from_f64(n > 1 ? static_cast<double>(rank - 1) / static_cast<double>(n - 1)
                                    : 0.0);
        break;
      case Func::CumeDist:
        out = Value::from_f64(static_cast<double>(peers.end[g]) / static_cast<double>(n));
        break;
      case Func::Ntile: {
        const auto rows = static_cast<std::int64_t>(n);
        const std::int64_t size = rows / buckets;
        const std::int64_t larger = rows % buckets;
        const auto at = static_cast<std::int64_t>(i);
        const std::int64_t cut = larger * (size + 1);
        out = Value::integer(at < cut ? at / (size + 1) + 1 : (at - cut) / size + larger + 1);
        break;
      }
      case Func::Lag:
      case Func::Lead: {
        std::optional<std::int64_t> k = std::int64_t{1};
        if (f.argc >= 2) k = distance(row[f.arg_col + 1]);
        std::optional<std::size_t> at;
        if (k) {
          const std::int64_t back = f.kind == Func::Lag ? *k : -*k;
          const auto si = static_cast<std::int64_t>(i);
          if (back <= si && (back >= 0 || -back < static_cast<std::int64_t>(n) - si)) {
            at = static_cast<std::size_t>(si - back);
          }
        }
        if (at) {
          out = p.rows[*at][f.arg_col];
        } else if (f.argc >= 3) {
          out = row[f.arg_col + 2];
        }
        break;
      }
      case Func::FirstValue:
      case Func::LastValue: {
        const Frame fr = frames.frame_of(i);
        if (auto j = frame_row(d, peers, i, fr, 0, f.kind == Func::LastValue)) {
          out = p.rows[*j][f.arg_col];
        }
        break;
      }
      case Func::NthValue: {
        auto num = exact_number(row[f.arg_col + 1]);
        if (!num && row[f.arg_col + 1].is_numeric()) num = row[f.arg_col + 1].as_numeric();
        std::optional<std::int64_t> nth;
        if (num) nth = integral(*num);
        if (!nth || *nth <= 0) {
          return ombry::err(
              VarloError::parse("second argument to nth_value must be a positive integer"));
        }
        const Frame fr = frames.frame_of(i);
        if (auto j = frame_row(d, peers, i, fr, *nth - 1, false)) out = p.rows[*j][f.arg_col];
        break;
      }
    }
    p.results[i][fi] = std::move(out);
  }
  return {};
}

}  // namespace

VResult<void> compute_window_partition(const WindowFrameData& d, const Value& start_offset,
                                       const Value& end_offset, const CollationLookup* collations,
                                       WindowPartition& p) {
  std::vector<KeyOrder> keys;
  keys.reserve(d.order_keys.size());
  for (const SortKeySpec& s : d.order_keys) keys.emplace_back(s, collations);
  const Peers peers = peer_groups(d, keys, p.rows);
  FrameFinder frames(d, keys, peers, p.rows);
  if (!p.rows.empty()) TRY(frames.set_offsets(start_offset, end_offset));
  p.results.assign(p.rows.size(), std::vector<Value>(d.functions.size()));
  for (std::size_t fi = 0; fi < d.functions.size(); ++fi) {
    if (d.functions[fi].kind == Func::Aggregate) {
      TRY(compute_aggregate(d, fi, peers, frames, collations, p));
    } else {
      TRY(compute_builtin(d, fi, peers, frames, p));
    }
  }
  p.next = 0;
  return {};
}

}  // namespace qorda_core::vdbe
