// RECALL and EXISTS: the WHERE split between the store request and the
// residual per-grain filter, the scan window, the one facade call, and what
// the store cannot do (residual filter, order, window, dedup, score floor,
// fork marking). Condition trees are walked with explicit stacks.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "cal/executor/executor.h"
#include "cal/executor/field.h"
#include "cal/executor/hits.h"
#include "cal/number_format.h"
#include "cal/relations.h"
#include "cal/shaping/format.h"
#include "cal/shaping/grouping.h"
#include "cal/shaping/pipeline.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;
using K = Condition::Kind;
using LetValues = std::map<std::string, std::vector<std::string>>;

constexpr std::array<std::string_view, 22> kEveryGrainFields = {"hash",
                                                                "type",
                                                                "score",
                                                                "object",
                                                                "subject",
                                                                "user_id",
                                                                "content",
                                                                "summary",
                                                                "relation",
                                                                "valid_to",
                                                                "namespace",
                                                                "confidence",
                                                                "importance",
                                                                "created_at",
                                                                "grain_type",
                                                                "valid_from",
                                                                "source_type",
                                                                "recall_priority",
                                                                "system_valid_to",
                                                                "epistemic_status",
                                                                "system_valid_from",
                                                                "verification_status"};
constexpr std::array<std::string_view, 7> kEngineLevel = {
    "time", "tags", "query", "scope", "entity", "scope_path", "contradicted"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& a, std::string_view v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

CalResult<std::string> value_to_string(const Value& v, std::optional<Span> span) {
  if (v.kind == Value::Kind::string || v.kind == Value::Kind::hash) return v.text;
  if (v.kind == Value::Kind::parameter)
    return ombry::err(cal_error(CalErrorKind::UnboundParameter, v.text).at(span));
  return ombry::err(cal_error(CalErrorKind::IncompatibleTypes, "string", v.debug())
                        .with_hint("expected a quoted string value")
                        .at(span));
}

CalResult<double> value_to_f64(const Value& v, std::optional<Span> span) {
  if (v.kind == Value::Kind::number) return v.number;
  return ombry::err(cal_error(CalErrorKind::IncompatibleTypes, "number", v.debug())
                        .with_hint("expected a numeric value")
                        .at(span));
}

CalResult<std::vector<std::string>> in_texts(const Condition& c, const LetValues& let_values) {
  std::vector<std::string> out;
  for (const auto& v : c.values) {
    switch (v.kind) {
      case Value::Kind::string:
      case Value::Kind::hash:
        out.push_back(v.text);
        break;
      case Value::Kind::number:
        out.push_back(number_format::plain(v.number));
        break;
      case Value::Kind::boolean:
        out.push_back(v.boolean ? "true" : "false");
        break;
      case Value::Kind::array:
        for (const auto& e : v.items)
          if (e.kind == Value::Kind::string) out.push_back(e.text);
        break;
      case Value::Kind::parameter: {
        auto it = let_values.find(v.text);
        if (it == let_values.end())
          return ombry::err(cal_error(CalErrorKind::UnboundParameter, v.text).at(c.span));
        out.insert(out.end(), it->second.begin(), it->second.end());
        break;
      }
    }
  }
  return out;
}

bool fully_pushed_leaf(const Condition& c) {
  static constexpr std::array<std::string_view, 11> kEq = {
      "time",    "query",    "scope",     "object",     "entity",      "subject",
      "user_id", "relation", "namespace", "scope_path", "contradicted"};
  switch (c.kind) {
    case K::comparison:
      if (c.comparator == Comparator::eq) return one_of(kEq, c.field);
      if (c.comparator == Comparator::gte || c.comparator == Comparator::gt)
        return c.field == "confidence" || c.field == "importance";
      return false;
    case K::in:
      return c.field == "tags" || c.field == "object" || c.field == "subject" ||
             c.field == "relation" || c.field == "namespace";
    case K::not_in:
      return c.field == "tags";
    case K::contains:
      return c.field == "object" || c.field == "subject" || c.field == "content" ||
             c.field == "summary";
    case K::is_category:
      return true;
    default:
      return false;
  }
}

std::string comparator_symbol(Comparator c) {
  switch (c) {
    case Comparator::eq:
      return "=";
    case Comparator::not_eq_:
      return "!=";
    case Comparator::gte:
      return ">=";
    case Comparator::lte:
      return "<=";
    case Comparator::gt:
      return ">";
    case Comparator::lt:
      return "<";
  }
  return "=";
}

CalResult<void> validate_residual_leaf(const Condition& c, std::optional<std::size_t> kind,
                                       std::optional<std::string_view> context, Warnings& w) {
  if (c.kind == K::and_ || c.kind == K::or_ || c.kind == K::not_) return {};
  std::string use;
  switch (c.kind) {
    case K::comparison:
      use = "with comparator " + comparator_symbol(c.comparator);
      break;
    case K::in:
      use = "with IN";
      break;
    case K::not_in:
      use = "with NOT IN";
      break;
    case K::is_null:
    case K::is_not_null:
      use = "with IS [NOT] NULL";
      break;
    case K::contains:
      use = "with CONTAINS";
      break;
    case K::starts_with:
      use = "with STARTS WITH";
      break;
    default:
      use = "with IS";
      break;
  }
  if (context) use = std::string(*context);
  const std::string& name = c.field;
  if (name.find(':') != std::string::npos) return {};
  std::string root = name;
  std::string plural = kind ? std::string(shaping::kind_plural(*kind)) : "*";
  if (auto dot = name.find('.'); dot != std::string::npos) {
    root = name.substr(0, dot);
    std::size_t segments = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1;
    if (segments > 8) {
      return ombry::err(cal_error(CalErrorKind::FieldNotAvailable, root, plural)
                            .with_hint("a field path may be at most 8 segments deep")
                            .at(c.span));
    }
  }
  if (one_of(kEngineLevel, root))
    return ombry::err(cal_error(CalErrorKind::EngineLevelField, root, use).at(c.span));
  if (one_of(kEveryGrainFields, root)) return {};
  if (kind) {
    const auto& fs = shaping::kind_fields(*kind);
    if (std::find(fs.begin(), fs.end(), root) != fs.end()) return {};
    CalError e = cal_error(CalErrorKind::FieldNotAvailable, root, plural).at(c.span);
    e.hint = shaping::suggest_field(root, kind);
    return ombry::err(std::move(e));
  }
  if (!is_known_type_specific_field(root))
    w.push_back(cal_warning(CalWarningKind::UnrecognizedField, root).text());
  return {};
}

std::optional<std::size_t> kind_of(GrainTypePlural g) {
  if (g.kind == GrainTypePlural::all) return std::nullopt;
  return static_cast<std::size_t>(g.kind);
}

std::vector<std::string> dedup_text(std::vector<std::string> v) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : v)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

std::uint8_t clamp_u8(std::uint64_t v, std::uint8_t lo, std::uint8_t hi) {
  auto low = static_cast<std::uint8_t>(v & 0xFF);
  if (low == 0) return lo;
  return std::min(low, hi);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

CalResult<void> validate_residual_subtree(const Condition& root, std::optional<std::size_t> kind,
                                          std::optional<std::string_view> context, Warnings& w) {
  std::vector<const Condition*> work{&root};
  while (!work.empty()) {
    const Condition* c = work.back();
    work.pop_back();
    if (c->kind == K::and_ || c->kind == K::or_) {
      // Left first: the right side goes below it on the stack.
      if (c->right) work.push_back(c->right.get());
      if (c->left) work.push_back(c->left.get());
    } else if (c->kind == K::not_) {
      if (c->left) work.push_back(c->left.get());
    } else {
      TRY(validate_residual_leaf(*c, kind, context, w));
    }
  }
  return {};
}

CalResult<std::optional<Condition>> plan_residual_where(const Condition& root,
                                                        std::optional<std::size_t> kind,
                                                        Warnings& w) {
  // Only AND nodes are split; every other node is a unit. The AND spine is
  // walked in post-order with a stack of partial residuals.
  struct Frame {
    const Condition* c;
    bool expanded;
  };
  std::vector<Frame> work{{&root, false}};
  std::vector<std::optional<Condition>> done;
  while (!work.empty()) {
    Frame f = work.back();
    work.pop_back();
    const Condition& c = *f.c;
    if (c.kind == K::and_) {
      if (!f.expanded) {
        work.push_back({f.c, true});
        if (c.right) work.push_back({c.right.get(), false});
        if (c.left) work.push_back({c.left.get(), false});
        continue;
      }
      std::optional<Condition> r = c.right ? std::move(done.back()) : std::nullopt;
      if (c.right) done.pop_back();
      std::optional<Condition> l = c.left ? std::move(done.back()) : std::nullopt;
      if (c.left) done.pop_back();
      if (l && r) {
        done.push_back(Condition::binary(K::and_, std::move(*l), std::move(*r)));
      } else {
        done.push_back(l ? std::move(l) : std::move(r));
      }
      continue;
    }
    if (c.kind == K::or_) {
      if (c.left) TRY(validate_residual_subtree(*c.left, kind, "under NOT/OR", w));
      if (c.right) TRY(validate_residual_subtree(*c.right, kind, "under NOT/OR", w));
      done.push_back(c);
      continue;
    }
    if (c.kind == K::not_) {
      if (c.left) TRY(validate_residual_subtree(*c.left, kind, "under NOT/OR", w));
      done.push_back(c);
      continue;
    }
    if (fully_pushed_leaf(c)) {
      done.push_back(std::nullopt);
      continue;
    }
    TRY(validate_residual_leaf(c, kind, std::nullopt, w));
    done.push_back(c);
  }
  return done.empty() ? std::nullopt : std::move(done.back());
}

CalResult<void> CalExecutor::apply_where_clause(const Condition& root, RecallParams& r, Warnings& w,
                                                const LetValues& let_values) const {
  std::vector<const Condition*> work{&root};
  while (!work.empty()) {
    const Condition& c = *work.back();
    work.pop_back();
    switch (c.kind) {
      case K::and_:
        if (c.right) work.push_back(c.right.get());
        if (c.left) work.push_back(c.left.get());
        break;
      case K::comparison: {
        const std::string& f = c.field;
        if (c.comparator == Comparator::eq) {
          if (f == "contradicted") {
            if (c.value.kind == Value::Kind::boolean) r.contradicted = c.value.boolean;
            break;
          }
          std::optional<std::string>* slot = nullptr;
          if (f == "time")
            slot = &r.time;
          else if (f == "query")
            slot = &r.query;
          else if (f == "scope" || f == "scope_path")
            slot = &r.scope_path;
          else if (f == "object")
            slot = &r.object;
          else if (f == "entity")
            slot = &r.entity;
          else if (f == "subject")
            slot = &r.subject;
          else if (f == "user_id")
            slot = config_.pinned_user ? nullptr : &r.user_id;
          else if (f == "relation")
            slot = &r.relation;
          else if (f == "namespace")
            slot = config_.pinned_namespace ? nullptr : &r.namespace_;
          else if (f == "session_id")
            slot = &r.session_id;
          bool known = f == "time" || f == "query" || f == "scope" || f == "scope_path" ||
                       f == "object" || f == "entity" || f == "subject" || f == "user_id" ||
                       f == "relation" || f == "namespace" || f == "session_id";
          if (known) {
            std::string v = TRY(value_to_string(c.value, c.span));
            if (slot) *slot = std::move(v);
          }
        } else if ((c.comparator == Comparator::gte || c.comparator == Comparator::gt) &&
                   (f == "confidence" || f == "importance")) {
          double v = TRY(value_to_f64(c.value, c.span));
          (f == "confidence" ? r.min_confidence : r.min_importance) = v;
        }
        break;
      }
      case K::in: {
        auto texts = TRY(in_texts(c, let_values));
        if (c.field == "tags")
          r.required_tags = std::move(texts);
        else if (c.field == "object")
          r.objects = std::move(texts);
        else if (c.field == "subject")
          r.subjects = std::move(texts);
        else if (c.field == "relation")
          r.relations = std::move(texts);
        else if (c.field == "namespace")
          r.namespaces = std::move(texts);
        break;
      }
      case K::not_in:
        if (c.field == "tags") {
          std::vector<std::string> tags;
          for (const auto& v : c.values)
            if (v.kind == Value::Kind::string) tags.push_back(v.text);
          r.excluded_tags = std::move(tags);
        }
        break;
      case K::contains:
        if (c.field == "object")
          r.object_contains = c.text;
        else if (c.field == "subject")
          r.subject_contains = c.text;
        else if ((c.field == "content" || c.field == "summary") && (!r.query || r.query->empty()))
          r.query = c.text;
        break;
      case K::is_category:
        if (c.field == "relation") {
          auto cat = RelationCategory::parse(c.text);
          std::vector<std::string_view> rels;
          if (cat) rels = expand_category_enum(*cat);
          if (rels.empty()) {
            w.push_back("Unknown relation category '" + c.text + "'; no relations expanded.");
          } else {
            r.relations = std::vector<std::string>(rels.begin(), rels.end());
          }
        } else {
          w.push_back(cal_warning(CalWarningKind::CategoryOnNonRelation, c.text, c.field).text());
        }
        break;
      default:
        break;
    }
  }
  return {};
}

CalResult<CalResultPayload> CalExecutor::execute_recall(const RecallStmt& s,
                                                        std::optional<Span> span,
                                                        const CalStoreFacade& f, const CalQuery& q,
                                                        Warnings& w) const {
  using WK = WithOption::Kind;
  using PK = PipelineStage::Kind;
  RecallParams r;
  const auto kind = kind_of(s.grain_type);
  if (kind) r.grain_type = static_cast<std::uint8_t>(*kind);
  if (s.about)
    r.query = s.about->text;
  else if (s.like)
    r.query = s.like->text;
  if (s.where_clause) TRY(apply_where_clause(s.where_clause->condition, r, w, q.let_values));
  if (s.grain_type.kind == GrainTypePlural::consents && r.subject) {
    if (!r.subjects) r.subjects.emplace();
    r.subjects->push_back(*r.subject);
    r.subject.reset();
  }
  if (s.grain_type.kind == GrainTypePlural::consents && r.subjects) {
    std::vector<std::string> out;
    for (const auto& x : *r.subjects) {
      out.push_back(x);
      if (!x.starts_with("did:")) out.push_back("did:" + x);
    }
    r.subjects = dedup_text(std::move(out));
  }
  if (s.since && s.until)
    r.time = "between " + s.since->expression + " and " + s.until->expression;
  else if (s.since)
    r.time = s.since->expression;
  else if (s.until)
    r.time = "before " + s.until->expression;
  if (s.between) r.time = "between " + s.between->start + " and " + s.between->end;

  const std::uint64_t cap = effective_cap(f);
  if (s.recent) r.limit = std::min(s.recent->count, cap);
  if (s.limit) r.limit = std::min(*s.limit, cap);
  if (!s.recent && !s.limit) r.limit = config_.default_limit;

  std::optional<std::uint64_t> saved_limit;
  bool truncate_after = false;
  if (s.contradictions) {
    saved_limit = r.limit;
    r.limit = cap;
  }

  const PipelineStage* first_order = nullptr;
  bool has_count = false;
  std::optional<std::string> aggregate_label;
  for (const auto& st : q.pipeline) {
    if (st.kind == PK::order_by && !first_order) first_order = &st;
    if (st.kind == PK::count) has_count = true;
    if (st.kind == PK::aggregate && !aggregate_label)
      aggregate_label = std::string(st.function.upper()) + " " + st.field;
  }
  std::optional<Condition> residual;
  if (s.where_clause) residual = TRY(plan_residual_where(s.where_clause->condition, kind, w));
  std::optional<std::string> widen_reason;
  std::optional<std::string> pipeline_reason;
  if (!s.contradictions) {
    if (first_order && first_order->field != "created_at")
      widen_reason = "ORDER BY " + first_order->field;
    else if (has_count)
      widen_reason = "COUNT";
    else if (aggregate_label)
      widen_reason = aggregate_label;
    else if (residual)
      widen_reason = "a post-retrieval WHERE filter";
  }
  bool pushed_order = first_order && first_order->field == "created_at";
  if (pushed_order) r.order = std::make_pair(std::string("created_at"), first_order->descending);
  if (widen_reason) {
    saved_limit = r.limit;
    r.limit = cap;
    truncate_after = true;
  } else if (!s.recent && !s.contradictions && !s.limit && pushed_order) {
    std::uint64_t window = 0;
    bool have = false;
    auto add = [&](std::uint64_t n) { window = window > UINT64_MAX - n ? UINT64_MAX : window + n; };
    for (const auto& st : q.pipeline) {
      if (st.kind == PK::select || st.kind == PK::project) continue;
      if (st.kind == PK::order_by && &st == first_order) continue;
      if (st.kind == PK::order_by && st.field == "created_at" &&
          st.descending == first_order->descending)
        continue;
      if (st.kind == PK::offset) {
        add(st.value);
        continue;
      }
      if (st.kind == PK::limit) {
        add(st.value);
        have = true;
      } else if (st.kind == PK::first) {
        add(1);
        have = true;
      }
      break;
    }
    if (have) {
      r.limit = std::min(window, cap);
      if (window > cap)
        pipeline_reason = "ORDER BY created_at \xE2\x80\xA6 LIMIT " + std::to_string(window);
    }
  }

  bool has_exhaustive = false;
  for (const auto& o : q.with_options) {
    switch (o.kind) {
      case WK::superseded:
        r.current_only = false;
        break;
      case WK::score_breakdown:
        r.score_breakdown = true;
        break;
      case WK::explanation:
        r.explanation = true;
        break;
      case WK::provenance:
        r.provenance = true;
        break;
      case WK::contradiction_detection:
        r.contradiction_detection = true;
        break;
      case WK::dedup:
        r.dedup = true;
        break;
      case WK::query_expansion:
        r.query_expansion = true;
        break;
      case WK::query_decompose:
        r.query_decompose = true;
        break;
      case WK::conflict_resolution:
        r.conflict_resolution = true;
        break;
      case WK::include_sources:
        r.include_sources = true;
        break;
      case WK::annotate_relative_time:
        r.annotate_relative_time = true;
        break;
      case WK::aggregation_intent:
        r.aggregation_intent = true;
        break;
      case WK::preference_enrichment:
        r.preference_enrichment = true;
        break;
      case WK::diversity:
        r.diversity = o.number ? static_cast<float>(clamp01(*o.number)) : 0.5F;
        break;
      case WK::rerank:
        r.rerank = o.text.value_or("");
        break;
      case WK::llm_rerank:
        return ombry::err(cal_error(CalErrorKind::NeedsExternalLlm, "llm_rerank").at(span));
      case WK::hyde:
        return ombry::err(cal_error(CalErrorKind::NeedsExternalLlm, "hyde").at(span));
      case WK::recency_weight:
        r.recency_weight = o.number;
        break;
      case WK::min_score:
        r.min_score = o.number;
        break;
      case WK::multi_hop:
        r.multi_hop = true;
        r.hops = clamp_u8(o.count.value_or(1), 1, 3);
        break;
      case WK::session_affinity:
        if (o.number) r.session_affinity = clamp01(*o.number);
        break;
      case WK::subject_affinity:
        if (o.number) r.subject_affinity = clamp01(*o.number);
        break;
      case WK::session_coverage: {
        std::uint64_t v = o.count.value_or(1);
        r.session_coverage =
            v == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 10));
        break;
      }
      case WK::max_namespaces: {
        std::uint64_t v = o.count.value_or(1);
        r.max_namespaces = v == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 100));
        break;
      }
      case WK::exhaustive: {
        has_exhaustive = true;
        std::uint8_t rounds = o.count ? clamp_u8(*o.count, 1, 5) : 3;
        r.exhaustive = json{{"threshold", 0.6},
                            {"a", 10},
                            {"b", 20},
                            {"rounds", rounds},
                            {"flags", json::array({true, false, false})}};
        break;
      }
      case WK::session_census: {
        double min_score = o.number ? clamp01(*o.number) : 0.35;
        std::uint8_t per = o.count ? clamp_u8(*o.count, 1, 10) : 2;
        r.session_census =
            json{{"min_score", min_score}, {"min_per_session", per}, {"c", 10}, {"d", 0}, {"e", 0}};
        break;
      }
      default:
        break;
    }
  }
  if (has_exhaustive && !s.about) {
    return ombry::err(unexpected_token(
        "ABOUT clause (WITH exhaustive requires a semantic search query)", "no ABOUT clause",
        "Add an ABOUT clause: RECALL facts ABOUT \"...\" WITH exhaustive", span));
  }
  if (config_.pinned_namespace) {
    r.namespace_ = config_.pinned_namespace;
    r.namespaces.reset();
  } else if (!r.namespace_ && !r.namespaces) {
    r.namespace_ = f.default_namespace();
  }
  if (config_.pinned_user) r.user_id = config_.pinned_user;

  auto hits = f.recall(r);
  if (!hits.ok()) return ombry::err(map_store_err(hits.error(), span));
  const bool scan_full = r.limit && hits->size() >= *r.limit;
  std::vector<CalGrainResult> results = hits_to_grain_results(*hits);
  if (!s.about)
    for (auto& g : results) g.is_deterministic = true;
  if (residual) {
    std::erase_if(results, [&](const CalGrainResult& g) {
      return grain_condition_truth(g, *residual) != Truth::true_;
    });
  }
  if (scan_full && pipeline_reason)
    w.push_back(cal_warning(CalWarningKind::BoundedScan, *pipeline_reason, cap).text());
  if (scan_full && widen_reason)
    w.push_back(cal_warning(CalWarningKind::BoundedScan, *widen_reason, cap).text());
  if (first_order)
    results =
        shaping::sort_grains_by(std::move(results), first_order->field, first_order->descending);
  if (truncate_after) {
    bool cuts = std::any_of(q.pipeline.begin(), q.pipeline.end(), [](const PipelineStage& st) {
      return st.kind == PK::limit || st.kind == PK::count || st.kind == PK::first ||
             st.kind == PK::aggregate;
    });
    if (!cuts && saved_limit && results.size() > *saved_limit) results.resize(*saved_limit);
  }
  for (const auto& o : q.with_options) {
    if (o.kind != WK::dedup || !o.text) continue;
    std::set<std::string> seen;
    std::erase_if(results, [&](const CalGrainResult& g) {
      auto key = dedup_key(g, *o.text);
      return key && !seen.insert(*key).second;
    });
  }
  for (const auto& o : q.with_options) {
    if (o.kind != WK::min_score || !o.number) continue;
    if (!s.about) {
      w.push_back(
          "CAL-W014: WITH min_score has no effect on RECALL \xE2\x80\x94 a RECALL with no ABOUT "
          "clause ranks structurally and every hit carries the sentinel score 1.0, which min_score "
          "exempts. The result is the same as without it.");
    } else {
      double floor = *o.number;
      std::erase_if(results, [&](const CalGrainResult& g) {
        return !g.is_deterministic && !(g.score >= floor);
      });
    }
  }
  for (const auto& o : q.with_options) {
    if (o.kind == WK::score_breakdown)
      w.push_back(
          "CAL-W014: WITH score_breakdown has no effect on RECALL \xE2\x80\x94 this recall path "
          "returns fused grains, not per-leg scores, so structural hits all carry the sentinel "
          "score 1.0. The result is the same as without it.");
  }
  if (s.contradictions) {
    std::optional<std::set<std::tuple<std::string, std::string, std::string>>> keys;
    if (s.contradictions->inner) {
      CalQuery sq = q;
      sq.statement = *s.contradictions->inner;
      sq.pipeline.clear();
      sq.format.reset();
      CalResultPayload sp = TRY(execute_statement(sq.statement, f, sq, w));
      keys.emplace();
      if (auto* g = std::get_if<payload::Grains>(&sp.body)) {
        for (const auto& x : g->grains) {
          if (!x.fields.is_object()) continue;
          auto sub = x.fields.find("subject");
          auto rel = x.fields.find("relation");
          if (sub == x.fields.end() || rel == x.fields.end() || !sub->is_string() ||
              !rel->is_string())
            continue;
          auto ns = x.fields.find("namespace");
          std::string n = ns != x.fields.end() && ns->is_string() ? ns->get<std::string>()
                                                                  : r.namespace_.value_or("");
          keys->emplace(n, sub->get<std::string>(), rel->get<std::string>());
        }
      } else {
        w.push_back("CONTRADICTIONS OF (...) sub-query returned no grains; no keys to scope by");
      }
    }
    auto forks = f.open_forks();
    if (!forks.ok()) {
      // Filtering with an unknown fork list would present every grain as
      // contested; none is kept.
      w.push_back("contradiction detection unavailable (" + forks.error().message() +
                  "); fork status not applied");
      results.clear();
    } else {
      std::unordered_map<std::string, std::vector<std::string>> contested;
      for (const auto& g : *forks) {
        if (keys && !keys->contains({g.namespace_, g.subject, g.relation})) continue;
        for (const auto& h : g.heads) {
          std::vector<std::string> others;
          for (const auto& o : g.heads)
            if (o != h) others.push_back(o);
          contested[h] = std::move(others);
        }
      }
      std::erase_if(results, [&](const CalGrainResult& g) { return !contested.contains(g.hash); });
      for (auto& g : results) g.contested_by = contested[g.hash];
    }
    if (scan_full) w.push_back(cal_warning(CalWarningKind::ContradictionsCapped, cap).text());
    if (saved_limit && results.size() > *saved_limit) results.resize(*saved_limit);
  } else if (r.contradiction_detection) {
    auto forks = f.open_forks();
    if (!forks.ok()) {
      w.push_back("contradiction detection unavailable (" + forks.error().message() +
                  "); fork status not applied");
    } else {
      std::unordered_map<std::string, std::vector<std::string>> contested;
      for (const auto& g : *forks) {
        for (const auto& h : g.heads) {
          std::vector<std::string> others;
          for (const auto& o : g.heads)
            if (o != h) others.push_back(o);
          contested[h] = std::move(others);
        }
      }
      for (auto& g : results) {
        auto it = contested.find(g.hash);
        if (it != contested.end()) g.contested_by = it->second;
      }
    }
  }
  if (!q.pipeline.empty() || !q.format) {
    payload::Grains out;
    out.total_available = results.size();
    out.grains = std::move(results);
    return CalResultPayload{std::move(out)};
  }
  shaping::FormatContext ctx{&q.vars, disclosure_of(q.with_options), &f};
  return shaping::apply_format_clause_to_grains(results, *q.format, std::nullopt, ctx, w);
}

CalResult<CalResultPayload> CalExecutor::execute_exists(const ExistsStmt& s,
                                                        std::optional<Span> span,
                                                        const CalStoreFacade& f, const CalQuery& q,
                                                        Warnings& w) const {
  RecallParams r;
  const auto kind = kind_of(s.grain_type);
  if (kind) r.grain_type = static_cast<std::uint8_t>(*kind);
  if (s.about) r.query = s.about->text;
  std::optional<Condition> residual;
  if (!s.where_clause) {
    r.limit = 1;
  } else {
    const Condition& c = s.where_clause->condition;
    TRY(apply_where_clause(c, r, w, q.let_values));
    if (c.kind == K::comparison && c.field == "hash" && c.comparator == Comparator::eq &&
        c.value.kind == Value::Kind::hash) {
      auto h = facade::Hash::from_hex(c.value.text);
      if (!h.ok()) return ombry::err(cal_error(CalErrorKind::InvalidHash, c.value.text).at(span));
      auto e = f.exists(*h);
      if (!e.ok()) return ombry::err(map_store_err(e.error(), span));
      return CalResultPayload{payload::Exists{*e, c.value.text}};
    }
    residual = TRY(plan_residual_where(c, kind, w));
    r.limit = residual ? effective_cap(f) : 1;
  }
  if (config_.pinned_namespace) {
    r.namespace_ = config_.pinned_namespace;
    r.namespaces.reset();
  }
  if (config_.pinned_user) r.user_id = config_.pinned_user;
  auto hits = f.recall(r);
  if (!hits.ok()) return ombry::err(map_store_err(hits.error(), span));
  if (!residual) {
    if (hits->empty()) return CalResultPayload{payload::Exists{false, ""}};
    return CalResultPayload{payload::Exists{true, hits->front().hash.to_hex()}};
  }
  for (const auto& g : hits_to_grain_results(*hits)) {
    if (grain_condition_truth(g, *residual) == Truth::true_)
      return CalResultPayload{payload::Exists{true, g.hash}};
  }
  return CalResultPayload{payload::Exists{false, ""}};
}

}  // namespace ombry_cal::executor
