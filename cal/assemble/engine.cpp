#include "cal/assemble/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cal/assemble/budget.h"
#include "cal/assemble/judge.h"
#include "cal/render/grain_view.h"
#include "cal/render/text_line.h"
#include "cal/render/token_estimate.h"
#include "cal/shaping/pipeline.h"
#include "cal/text.h"

namespace ombry_cal::assemble {

namespace {

using K = Condition::Kind;

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint32_t tokens_of(const CalGrainResult& g) {
  return render::estimate_tokens(render::GrainView::of(g), 0);
}

std::uint32_t add32(std::uint32_t a, std::uint32_t b) {
  return a + b;
}  // wraps like the spec's 32-bit sums

CalGrainResult literal_grain(const std::string& text) {
  CalGrainResult g;
  g.grain_type = "literal";
  g.fields = nlohmann::json::object({{"content", text}});
  g.score = 1.0;
  g.is_deterministic = true;
  return g;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

bool condition_references_subject(const Condition& root) {
  // Left side first; the right side only when the left gives false.
  std::vector<const Condition*> work{&root};
  while (!work.empty()) {
    const Condition* c = work.back();
    work.pop_back();
    if ((c->kind == K::comparison || c->kind == K::in) && c->field == "subject") return true;
    if (c->kind == K::and_ || c->kind == K::or_) {
      if (c->right) work.push_back(c->right.get());
      if (c->left) work.push_back(c->left.get());
    }
  }
  return false;
}

SourceResults dedup_by_hash(SourceResults results) {
  std::unordered_set<std::string> seen;
  for (auto& [label, grains] : results) {
    std::erase_if(grains, [&](const CalGrainResult& g) {
      return !g.hash.empty() && !seen.insert(g.hash).second;
    });
  }
  return results;
}

SourceResults dedup_across_sources(SourceResults results, const std::string& key_field,
                                   const std::optional<std::vector<PrioritySpec>>& priority) {
  constexpr std::size_t kUnranked = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string, std::size_t> rank;
  if (priority) {
    std::vector<const PrioritySpec*> order;
    for (const auto& p : *priority) order.push_back(&p);
    // NaN weights compare equal to everything, so they keep written order.
    std::stable_sort(order.begin(), order.end(), [](const PrioritySpec* a, const PrioritySpec* b) {
      return a->weight > b->weight;
    });
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]->label] = i;
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) rank.emplace(results[i].first, i);
  }
  struct Entry {
    std::size_t source;
    std::size_t rank;
    CalGrainResult* grain;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto it = rank.find(results[i].first);
    std::size_t r = it == rank.end() ? kUnranked : it->second;
    for (auto& g : results[i].second) entries.push_back({i, r, &g});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  std::unordered_set<std::string> keys;
  std::vector<std::vector<CalGrainResult>> out(results.size());
  for (const auto& e : entries) {
    std::string key;
    if (key_field == "_hash") {
      key = e.grain->hash;
    } else if (e.grain->fields.is_object()) {
      auto it = e.grain->fields.find(key_field);
      if (it != e.grain->fields.end() && it->is_string()) key = it->get<std::string>();
    }
    if (!keys.insert(key).second) continue;
    out[e.source].push_back(std::move(*e.grain));
  }
  for (std::size_t i = 0; i < results.size(); ++i) results[i].second = std::move(out[i]);
  return results;
}

std::map<std::string, std::vector<CalGrainResult>> apply_grain_cap(SourceResults& results,
                                                                   executor::Warnings& w) {
  std::map<std::string, std::vector<CalGrainResult>> overflow;
  std::size_t total = 0;
  for (const auto& r : results) total += r.second.size();
  if (total <= kGrainCap) return overflow;
  w.push_back("Post-dedup grain count (" + std::to_string(total) + ") exceeds cap (" +
              std::to_string(kGrainCap) + "); truncating");
  for (auto& [label, grains] : results) {
    double exact = static_cast<double>(kGrainCap) *
                   (static_cast<double>(grains.size()) / static_cast<double>(total));
    double up = std::ceil(exact);
    std::size_t share =
        up >= 1.8e19 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(up);
    if (share == 0) share = 1;
    std::size_t keep = std::min(grains.size(), share);
    std::vector<CalGrainResult> cut(
        std::make_move_iterator(grains.begin() + static_cast<std::ptrdiff_t>(keep)),
        std::make_move_iterator(grains.end()));
    grains.resize(keep);
    overflow[label] = std::move(cut);
  }
  return overflow;
}

CalResult<SourceResults> AssembleEngine::run_sources(
    const AssembleStmt& s, const facade::CalStoreFacade& f, const CalQuery& q,
    executor::Warnings& w, Clock::time_point start,
    const std::function<Clock::time_point()>& now) const {
  const auto& sources = *s.sources;
  std::vector<std::string> unfiltered;
  bool any_filtered = false;
  for (const auto& src : sources) {
    bool filters =
        !src.literal && src.query && src.query->kind == StatementKind::recall &&
        src.query->as<RecallStmt>().where_clause &&
        condition_references_subject(src.query->as<RecallStmt>().where_clause->condition);
    if (filters) {
      any_filtered = true;
    } else {
      unfiltered.push_back(src.label);
    }
  }
  if (any_filtered && !unfiltered.empty()) {
    w.push_back(cal_warning(CalWarningKind::SourcesWithoutSubject, join(unfiltered, ", ")).text());
  }
  const std::uint64_t per_source =
      sources.size() > kOverallLimitMs
          ? 0
          : std::min<std::uint64_t>(kOverallLimitMs / sources.size(), 5000);
  SourceResults out;
  for (const auto& src : sources) {
    Clock::time_point t = now();
    if (t >= start && elapsed_ms(start, t) > kOverallLimitMs) {
      return ombry::err(
          cal_error(CalErrorKind::QueryTimeout, elapsed_ms(start, t), kOverallLimitMs).at(s.span));
    }
    std::vector<CalGrainResult> grains;
    if (src.literal) {
      grains.push_back(literal_grain(*src.literal));
    } else if (src.query) {
      CalQuery sq;
      sq.statement = *src.query;
      sq.pipeline = src.pipeline;
      sq.with_options = src.with_options.empty() ? q.with_options : src.with_options;
      sq.let_values = q.let_values;
      sq.version = q.version;
      CalResultPayload p = TRY(ex_.execute_statement(sq.statement, f, sq, w));
      if (!src.pipeline.empty()) {
        auto shaped =
            shaping::apply_pipeline(std::move(p), src.pipeline, ex_.config().max_limit, w);
        p = std::move(shaped.payload);
      }
      grains = executor::extract_grains(std::move(p));
    }
    std::uint64_t took = elapsed_ms(t, now());
    if (took > per_source) {
      w.push_back("Source \"" + src.label + "\" took " + std::to_string(took) +
                  "ms (limit: " + std::to_string(per_source) + "ms)");
    }
    out.emplace_back(src.label, std::move(grains));
  }
  return out;
}

CalResult<CalResultPayload> AssembleEngine::execute(const AssembleStmt& s,
                                                    const facade::CalStoreFacade& f,
                                                    const CalQuery& q, executor::Warnings& w,
                                                    std::function<Clock::time_point()> now) const {
  const Clock::time_point start = now();
  if (!s.sources || s.sources->empty()) {
    payload::Grains g;
    g.total_available = 0;
    return CalResultPayload{std::move(g)};
  }
  SourceResults results = TRY(run_sources(s, f, q, w, start, now));
  if (s.assemble_with.empty()) {
    results = dedup_by_hash(std::move(results));
  } else {
    results = dedup_across_sources(std::move(results),
                                   s.assemble_with.front().field.value_or("_hash"), s.priority);
  }
  auto overflow = apply_grain_cap(results, w);
  const std::uint32_t budget = s.budget ? s.budget->tokens : kDefaultBudget;
  std::uint64_t total_available = 0;
  for (const auto& r : results) total_available += r.second.size();

  std::set<std::string> pinned;
  for (const auto& src : *s.sources)
    if (src.pinned) pinned.insert(src.label);
  std::uint32_t pinned_tokens = 0;
  std::vector<std::string> pinned_found;
  for (const auto& [label, grains] : results) {
    if (!pinned.contains(label)) continue;
    pinned_found.push_back(label);
    for (const auto& g : grains) pinned_tokens = add32(pinned_tokens, tokens_of(g));
  }
  if (pinned_tokens > budget) {
    std::sort(pinned_found.begin(), pinned_found.end());
    return ombry::err(pinned_over_budget(pinned_found, pinned_tokens, budget).at(s.span));
  }
  std::vector<std::string_view> labels;
  for (const auto& r : results)
    if (!pinned.contains(r.first)) labels.push_back(r.first);
  auto shares = allocate_budget(labels, budget - pinned_tokens, s.priority);
  auto decider = f.decider();

  payload::Assembled out;
  std::uint32_t remaining = budget;
  std::size_t rejected_total = 0;
  std::size_t dropped_total = 0;
  std::size_t cut_by_budget = 0;
  std::vector<std::string> rejected_labels;
  std::vector<std::string> providers;
  std::vector<std::string> cut_labels;
  for (std::size_t si = 0; si < results.size(); ++si) {
    auto& [label, grains] = results[si];
    const NamedSource& src = (*s.sources)[si];
    const bool is_pinned = pinned.contains(label);
    std::uint32_t share = 0;
    if (is_pinned) {
      for (const auto& g : grains) share = add32(share, tokens_of(g));
    } else {
      auto it = shares.find(label);
      share = std::min(it == shares.end() ? 0U : it->second, remaining);
    }
    std::vector<CalGrainResult> rejected;
    std::vector<std::size_t> order(grains.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const RecallStmt* recall = src.query && src.query->kind == StatementKind::recall
                                   ? &src.query->as<RecallStmt>()
                                   : nullptr;
    bool judge = decider && !src.literal && recall && recall->about &&
                 !text::trim_unicode_space(recall->about->text).empty() && !grains.empty() &&
                 !is_pinned;
    if (judge) {
      std::vector<std::string> candidates;
      for (const auto& g : grains)
        candidates.push_back(
            render::render_grain_text_line(render::GrainView::of(g), std::nullopt));
      // The judge gets what is left of the overall limit, so a slow
      // back-end cannot hold the assembly past it; running out there means
      // "not judged".
      std::uint64_t spent = elapsed_ms(start, now());
      auto left = std::chrono::milliseconds(spent >= kOverallLimitMs ? 0 : kOverallLimitMs - spent);
      auto verdict = judge::judge_candidates(*decider, recall->about->text, candidates, left);
      if (verdict.ok() && verdict->judgments.size() == grains.size()) {
        std::vector<judge::Judgment> kept_j;
        std::vector<CalGrainResult> kept_g;
        for (std::size_t i = 0; i < grains.size(); ++i) {
          if (verdict->provenance.calibrated &&
              verdict->judgments[i].relevance < judge::kMinRelevance) {
            rejected.push_back(std::move(grains[i]));
          } else {
            kept_j.push_back(verdict->judgments[i]);
            kept_g.push_back(std::move(grains[i]));
          }
        }
        grains = std::move(kept_g);
        if (!rejected.empty()) {
          rejected_total += rejected.size();
          rejected_labels.push_back(label);
          std::string_view rest = verdict->provenance.providers;
          while (true) {
            auto comma = rest.find(',');
            std::string piece(rest.substr(0, comma));
            if (std::find(providers.begin(), providers.end(), piece) == providers.end())
              providers.push_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
          }
        }
        order = judge::by_relevance_desc(kept_j);
      }
    }
    // Selection: stop at the first grain that does not fit; the first one
    // is always taken.
    std::vector<bool> take(grains.size(), false);
    std::uint32_t used = 0;
    std::size_t selected = 0;
    for (std::size_t i : order) {
      std::uint32_t t = tokens_of(grains[i]);
      if (selected != 0 && static_cast<std::uint64_t>(used) + t > share) break;
      take[i] = true;
      used = add32(used, t);
      ++selected;
    }
    SourceMeta meta;
    meta.label = label;
    meta.tokens_allocated = share;
    meta.tokens_used = used;
    std::vector<CalGrainResult> cut;
    for (std::size_t i = 0; i < grains.size(); ++i) {
      if (take[i]) {
        out.grains.push_back(std::move(grains[i]));
        ++meta.grain_count;
      } else {
        cut.push_back(std::move(grains[i]));
      }
    }
    if (!cut.empty()) cut_labels.push_back(label);
    dropped_total += cut.size();
    cut_by_budget += cut.size();
    meta.dropped = std::move(rejected);
    for (auto& g : cut) meta.dropped.push_back(std::move(g));
    if (auto it = overflow.find(label); it != overflow.end()) {
      dropped_total += it->second.size();
      for (auto& g : it->second) meta.dropped.push_back(std::move(g));
    }
    remaining = used > remaining ? 0 : remaining - used;
    out.total_tokens = add32(out.total_tokens, used);
    out.sources.push_back(std::move(meta));
  }
  std::size_t capped = 0;
  for (const auto& [label, g] : overflow) capped += g.size();
  f.note_assembly_budget(cut_by_budget + capped != 0);
  if (rejected_total != 0) {
    w.push_back(judged_off_topic_warning(join(providers, ","), rejected_total, rejected_labels,
                                         judge::kMinRelevance)
                    .text());
  }
  if (!cut_labels.empty()) {
    w.push_back(
        assembly_window_warning(!s.budget, budget, dropped_total, total_available, cut_labels)
            .text());
  }
  out.budget_limit = budget;
  out.progressive = false;
  out.total_available = total_available;
  return CalResultPayload{std::move(out)};
}

}  // namespace ombry_cal::assemble
