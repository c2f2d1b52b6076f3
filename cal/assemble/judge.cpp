#include "cal/assemble/judge.h"

#include <algorithm>
#include <cmath>

namespace ombry_cal::judge {

namespace {

using ombry_core::Json;
using ombry_core::decide::Answer;
using ombry_core::decide::Decision;
using ombry_core::decide::Question;
using ombry_core::decide::QuestionKind;

std::size_t json_bytes(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

Json item(std::size_t i, std::string_view text) {
  return Json{{"i", i}, {"text", std::string(cap_chars(text, kMaxCandidateChars))}};
}

DecideRequest make_request(std::string_view query, Json items) {
  DecideRequest r;
  std::size_t n = items.size();
  r.state = Json{{"candidates", std::move(items)}, {"query", std::string(query)}};
  for (std::size_t j = 0; j < n; ++j) {
    std::string k = std::to_string(j);
    r.questions.emplace(
        "rel_" + k,
        Question::score("How relevant is candidates[" + k + "] to `query` for answering it?",
                        {"off-topic", "tangential", "relevant", "directly answers"}));
    r.questions.emplace("verbatim_" + k, Question::noul("Would a one-line summary of candidates[" +
                                                        k + "] lose a detail `query` needs?"));
  }
  return r;
}

// A debugging notation of an answer for the malformed-answer messages.
std::string debug_answer(const Answer* a) {
  if (!a) return "no answer";
  switch (a->kind) {
    case QuestionKind::Score:
      return "Score(" + Json(a->score).dump() + ")";
    case QuestionKind::Noul:
      return "Noul(" + Json(a->p).dump() + ")";
    case QuestionKind::Choice:
      return "Choice(" + Json(a->choice).dump() + ")";
  }
  return "unknown";
}

void add_distinct(std::string& joined, std::vector<std::string>& seen, const std::string& v) {
  if (std::find(seen.begin(), seen.end(), v) != seen.end()) return;
  if (!seen.empty()) joined += ",";
  joined += v;
  seen.push_back(v);
}

}  // namespace

std::string_view cap_chars(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::vector<std::pair<std::size_t, DecideRequest>> disclosure_requests(
    std::string_view query, const std::vector<std::string>& candidates) {
  std::vector<std::pair<std::size_t, DecideRequest>> out;
  const std::size_t base =
      json_bytes(Json{{"candidates", Json::array()}, {"query", std::string(query)}});
  std::size_t first = 0;
  std::size_t size = base;
  Json items = Json::array();
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    Json it = item(items.size(), candidates[c]);
    std::size_t len = json_bytes(it);
    if (!items.empty() && size + len + 1 > kMaxStateBytes) {
      out.emplace_back(first, make_request(query, std::move(items)));
      items = Json::array();
      first = c;
      it = item(0, candidates[c]);
      len = json_bytes(it);
      size = base;
    }
    items.push_back(std::move(it));
    size += len + 1;
  }
  if (!items.empty()) out.emplace_back(first, make_request(query, std::move(items)));
  return out;
}

ombry::Result<Judgments, DecideError> judge_candidates(const DecisionBackend& decider,
                                                       std::string_view query,
                                                       const std::vector<std::string>& candidates,
                                                       std::optional<Duration> budget) {
  const auto start = ombry_core::decide::Clock::now();
  auto batches = disclosure_requests(query, candidates);
  Judgments out;
  out.judgments.reserve(candidates.size());
  std::vector<std::string> providers;
  for (auto& [first, request] : batches) {
    if (budget) {
      Duration elapsed = ombry_core::decide::Clock::now() - start;
      if (elapsed >= *budget) {
        return ombry::err(DecideError::deadline_exceeded(
            "the " + std::to_string(ombry_core::decide::whole_millis(*budget)) +
            " ms judgment budget was spent before every request was sent"));
      }
      request.timeout = *budget - elapsed;
    }
    Decision d = TRY(decider.decide(request));
    const std::size_t n = request.questions.size() / 2;
    for (std::size_t j = 0; j < n; ++j) {
      const std::string k = std::to_string(j);
      const std::string where = "candidate " + std::to_string(first + j) + ": ";
      auto rel = d.answers.find("rel_" + k);
      const Answer* r = rel == d.answers.end() ? nullptr : &rel->second;
      if (!r || r->kind != QuestionKind::Score || !std::isfinite(r->score) || r->score < 0 ||
          r->score > 3) {
        return ombry::err(DecideError::malformed_answer(
            where + "rel_" + k + " is not a score in 0..=3 (" + debug_answer(r) + ")"));
      }
      auto verb = d.answers.find("verbatim_" + k);
      const Answer* v = verb == d.answers.end() ? nullptr : &verb->second;
      if (!v || v->kind != QuestionKind::Noul || !std::isfinite(v->p) || v->p < 0 || v->p > 1) {
        return ombry::err(DecideError::malformed_answer(
            where + "verbatim_" + k + " is not a noul in 0..=1 (" + debug_answer(v) + ")"));
      }
      out.judgments.push_back({r->score / 3.0F, v->p});
    }
    auto& p = out.provenance;
    add_distinct(p.providers, providers, d.provider);
    // Decisions carry no mode yet, so `modes` stays empty until they do.
    p.latency_ms += d.latency_ms;
    p.decisions += 1;
    p.calibrated = p.calibrated && d.calibrated;
  }
  return out;
}

std::vector<std::size_t> by_relevance_desc(const std::vector<Judgment>& judgments) {
  std::vector<std::size_t> idx(judgments.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return judgments[a].relevance > judgments[b].relevance;
  });
  return idx;
}

}  // namespace ombry_cal::judge
