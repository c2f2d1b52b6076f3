#include "cal/shaping/pipeline.h"

#include <algorithm>
#include <array>

#include "cal/executor/field.h"
#include "cal/shaping/grouping.h"
#include "core/types/registry.h"

namespace ombry_cal::shaping {

namespace {

using json = nlohmann::json;
using SK = PipelineStage::Kind;

constexpr std::array<std::string_view, 30> kCommonFields = {"subject",
                                                            "relation",
                                                            "object",
                                                            "namespace",
                                                            "user_id",
                                                            "confidence",
                                                            "importance",
                                                            "score",
                                                            "tags",
                                                            "type",
                                                            "time",
                                                            "hash",
                                                            "contradicted",
                                                            "verification_status",
                                                            "source_type",
                                                            "recall_priority",
                                                            "epistemic_status",
                                                            "query",
                                                            "created_at",
                                                            "content",
                                                            "summary",
                                                            "grain_type",
                                                            "scope",
                                                            "scope_path",
                                                            "priority",
                                                            "status",
                                                            "valid_from",
                                                            "valid_to",
                                                            "system_valid_from",
                                                            "system_valid_to"};

struct Skip {
  const char* kind;
  const char* reason;
};

constexpr const char* kNotAList = "this statement does not return a grain list";

Skip skip_reason(const CalResultPayload& p) {
  using namespace payload;
  return std::visit(
      [](const auto& b) -> Skip {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Exists>) return {"exists", kNotAList};
        if constexpr (std::is_same_v<T, Count>)
          return {"count", "a count is a scalar; stage it before | COUNT"};
        if constexpr (std::is_same_v<T, GroupCounts>)
          return {"group counts",
                  "a grouped count is already one row per group, ordered most frequent first; "
                  "stage it before GROUP BY \xE2\x80\xA6 COUNT"};
        if constexpr (std::is_same_v<T, Aggregate>)
          return {"aggregate", "an aggregate is a scalar; stage it before | SUM/MIN/MAX/AVG"};
        if constexpr (std::is_same_v<T, GroupAggregates>)
          return {"group aggregates",
                  "a grouped aggregate is already one row per group, ordered by its value; stage "
                  "it before GROUP BY \xE2\x80\xA6 SUM/MIN/MAX/AVG"};
        if constexpr (std::is_same_v<T, History>) return {"history", kNotAList};
        if constexpr (std::is_same_v<T, Explain>) return {"explain", kNotAList};
        if constexpr (std::is_same_v<T, Batch>) return {"batch", kNotAList};
        if constexpr (std::is_same_v<T, Assembled>)
          return {"assembled",
                  "an assembly is a list of named sections, not a flat grain list \xE2\x80\x94 "
                  "section order is FROM-clause order (PRIORITY weights the budget, it does not "
                  "reorder); to order WITHIN a section, put the stage on that source's sub-query"};
        if constexpr (std::is_same_v<T, Formatted>)
          return {"formatted",
                  "FORMAT has already rendered the grains to text; stage it before FORMAT"};
        return {"non-grain", kNotAList};
      },
      p.body);
}

void warn_skipped(const PipelineStage& s, const CalResultPayload& p,
                  std::vector<std::string>& warnings) {
  Skip k = skip_reason(p);
  warnings.push_back(
      cal_warning(CalWarningKind::NoEffectStage, pipeline_stage_name(s), k.kind, k.reason).text());
}

template <class T>
void cut_rows(std::vector<T>& rows, const PipelineStage& s, std::uint64_t max_limit) {
  if (s.kind == SK::limit) {
    std::uint64_t n = std::min(s.value, max_limit);
    if (rows.size() > n) rows.resize(static_cast<std::size_t>(n));
  } else if (s.kind == SK::offset) {
    std::size_t n = s.value >= rows.size() ? rows.size() : static_cast<std::size_t>(s.value);
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (s.kind == SK::first) {
    if (rows.size() > 1) rows.resize(1);
  }
}

std::string joined(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i];
  return out;
}

CalGrainResult extracted(json value) {
  CalGrainResult row;
  row.grain_type = "extracted";
  row.is_deterministic = true;
  row.fields = json::object({{"value", std::move(value)}});
  return row;
}

bool carried(const std::vector<CalGrainResult>& gs, const std::string& f) {
  for (const auto& g : gs) {
    if (f.find('.') == std::string::npos) {
      if (g.fields.is_object() && g.fields.contains(f)) return true;
    } else if (executor::resolve_grain_field(g, f)) {
      return true;
    }
  }
  return false;
}

// One stage over a grains answer; may turn it into another variant.
void grain_stage(CalResultPayload& p, const PipelineStage& s, std::uint64_t max_limit,
                 std::optional<std::vector<std::string>>& group_fields,
                 std::vector<std::string>& warnings) {
  auto& gr = std::get<payload::Grains>(p.body);
  auto& list = gr.grains;
  auto grains_answer = [&](std::vector<CalGrainResult> gs) {
    payload::Grains out;
    out.total_available = gs.size();
    out.grains = std::move(gs);
    p.body = std::move(out);
  };
  switch (s.kind) {
    case SK::order_by:
      grains_answer(sort_grains_by(std::move(list), s.field, s.descending));
      return;
    case SK::limit:
    case SK::offset:
    case SK::first:
      cut_rows(list, s, max_limit);
      gr.total_available = list.size();
      return;
    case SK::count: {
      if (!group_fields) {
        p.body = payload::Count{list.size()};
        return;
      }
      payload::GroupCounts out;
      out.field = joined(*group_fields);
      for (const auto& e : count_by_fields(list, *group_fields))
        out.groups.push_back(group_row(e.key, e.parts, e.count, nullptr, group_fields->size() > 1));
      out.total_available = out.groups.size();
      p.body = std::move(out);
      return;
    }
    case SK::subjects:
    case SK::objects: {
      const char* key = s.kind == SK::subjects ? "subject" : "object";
      std::vector<CalGrainResult> rows;
      for (const auto& g : list) {
        if (!g.fields.is_object()) continue;
        auto it = g.fields.find(key);
        if (it != g.fields.end()) rows.push_back(extracted(*it));
      }
      grains_answer(std::move(rows));
      return;
    }
    case SK::hashes: {
      std::vector<CalGrainResult> rows;
      rows.reserve(list.size());
      for (const auto& g : list) rows.push_back(extracted(g.hash));
      grains_answer(std::move(rows));
      return;
    }
    case SK::group_by: {
      if (!list.empty()) {
        for (const auto& f : s.fields) {
          if (!carried(list, f))
            warnings.push_back(cal_warning(CalWarningKind::GroupKeyAbsent, list.size(), f).text());
        }
      }
      group_fields = s.fields;
      list = group_grains_by_field(std::move(list), s.fields);
      return;
    }
    case SK::aggregate: {
      if (!group_fields) {
        Aggregator agg;
        for (const auto& g : list) agg.add(pipeline_value(g, s.field));
        agg.tally().warn(s.function, s.field, list.size(), warnings);
        payload::Aggregate out;
        out.function = std::string(s.function.json_name());
        out.field = s.field;
        out.value = agg.finish(s.function);
        out.counted = agg.count();
        out.skipped = agg.tally().skipped;
        out.missing = agg.tally().missing;
        p.body = std::move(out);
        return;
      }
      payload::GroupAggregates out;
      out.field = joined(*group_fields);
      out.function = std::string(s.function.json_name());
      out.path = s.field;
      for (const auto& e : aggregate_by_fields(list, *group_fields, s.function, s.field, warnings))
        out.groups.push_back(
            group_row(e.key, e.parts, e.count, &e.value, group_fields->size() > 1));
      out.total_available = out.groups.size();
      p.body = std::move(out);
      return;
    }
    case SK::project:
    case SK::select: {
      for (auto& g : list) {
        json fresh = json::object();
        if (g.fields.is_object()) {
          auto put = [&](const std::string& src, const std::string& out) {
            auto it = g.fields.find(src);
            if (it != g.fields.end()) fresh[out] = *it;
          };
          if (s.kind == SK::project) {
            for (const auto& item : s.project) put(item.field, item.alias.value_or(item.field));
          } else {
            for (const auto& f : s.fields) put(f, f);
          }
        }
        g.fields = std::move(fresh);
      }
      gr.total_available = list.size();
      return;
    }
    case SK::filter: {
      if (s.condition) {
        std::erase_if(list, [&](const CalGrainResult& g) {
          return executor::grain_condition_truth(g, *s.condition) != executor::Truth::true_;
        });
      }
      gr.total_available = list.size();
      return;
    }
  }
}

}  // namespace

bool is_common_field(std::string_view name) {
  return std::find(kCommonFields.begin(), kCommonFields.end(), name) != kCommonFields.end();
}

std::string_view kind_plural(std::size_t kind) {
  return ombry_core::types::registry::GRAIN_TYPES.at(kind).plural;
}

const std::vector<std::string>& kind_fields(std::size_t kind) {
  static const auto lists = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : ombry_core::types::registry::GRAIN_TYPES)
      out.emplace_back(m.typed_fields.begin(), m.typed_fields.end());
    return out;
  }();
  return lists.at(kind);
}

std::string pipeline_stage_name(const PipelineStage& s) {
  switch (s.kind) {
    case SK::select:
      return "SELECT";
    case SK::order_by:
      return "ORDER BY " + s.field + (s.descending ? " DESC" : " ASC");
    case SK::limit:
      return "LIMIT " + std::to_string(s.value);
    case SK::offset:
      return "OFFSET " + std::to_string(s.value);
    case SK::count:
      return "COUNT";
    case SK::first:
      return "FIRST";
    case SK::subjects:
      return "SUBJECTS";
    case SK::objects:
      return "OBJECTS";
    case SK::hashes:
      return "HASHES";
    case SK::group_by:
      return "GROUP BY " + joined(s.fields);
    case SK::aggregate:
      return std::string(s.function.upper()) + " " + s.field;
    case SK::project:
      return "PROJECT";
    case SK::filter:
      return "WHERE (post-pipeline)";
  }
  return "";
}

PipelineOutput apply_pipeline(CalResultPayload p, const std::vector<PipelineStage>& stages,
                              std::uint64_t max_limit, std::vector<std::string>& warnings) {
  PipelineOutput out;
  for (const auto& s : stages) {
    if (std::holds_alternative<payload::Grains>(p.body)) {
      grain_stage(p, s, max_limit, out.group_fields, warnings);
    } else if (auto* gc = std::get_if<payload::GroupCounts>(&p.body);
               gc && (s.kind == SK::limit || s.kind == SK::offset || s.kind == SK::first)) {
      cut_rows(gc->groups, s, max_limit);
    } else if (auto* ga = std::get_if<payload::GroupAggregates>(&p.body);
               ga && (s.kind == SK::limit || s.kind == SK::offset || s.kind == SK::first)) {
      cut_rows(ga->groups, s, max_limit);
    } else {
      warn_skipped(s, p, warnings);
    }
  }
  out.payload = std::move(p);
  return out;
}

std::optional<std::string> suggest_field(std::string_view name, std::optional<std::size_t> kind) {
  if (kind) {
    for (const auto& f : kind_fields(*kind)) {
      if (f.find(name) != std::string::npos || name.find(f) != std::string_view::npos) return f;
    }
  }
  if (executor::is_known_type_specific_field(name)) {
    return "'" + std::string(name) + "' exists on a different grain type, not on " +
           std::string(kind ? kind_plural(*kind) : "*");
  }
  return std::nullopt;
}

ombry::Result<void, CalError> validate_pipeline_fields(const std::vector<PipelineStage>& stages,
                                                       std::optional<std::size_t> kind) {
  auto check = [&](const std::string& name) -> ombry::Result<void, CalError> {
    std::string root = name.substr(0, name.find('.'));
    if (is_common_field(root) || root.find(':') != std::string::npos) return {};
    if (kind) {
      const auto& fs = kind_fields(*kind);
      if (std::find(fs.begin(), fs.end(), root) != fs.end()) return {};
    }
    CalError e = cal_error(CalErrorKind::FieldNotAvailable, root,
                           std::string(kind ? kind_plural(*kind) : "*"));
    e.hint = suggest_field(root, kind);
    return ombry::err(std::move(e));
  };
  for (const auto& s : stages) {
    switch (s.kind) {
      case SK::select:
      case SK::group_by:
        for (const auto& f : s.fields) TRY(check(f));
        break;
      case SK::order_by:
      case SK::aggregate:
        TRY(check(s.field));
        break;
      case SK::project:
        for (const auto& item : s.project) TRY(check(item.field));
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace ombry_cal::shaping
