// The command and decision rerankers, the reranker slot of the store handle
// and the step of hybrid recall that reorders the fused head.
#include "store/rerank.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "common/utf8.h"
#include "store/embed.h"
#include "store/json_read.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The longest prefix of at most `max` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  return ombry::utf8::prefix_within(s, max);
}

constexpr std::size_t kRequestBudget = 112000;

}  // namespace

// -- Command reranker ---------------------------------------------------------

StoreResult<CommandRerank> CommandRerank::create(std::string_view command,
                                                 const std::optional<std::string>& model) {
  std::vector<std::string> argv = split_command(command);
  if (argv.empty()) return ombry::err(OmbryError::validation("rerank command is empty"));
  return CommandRerank(std::move(argv), model.value_or("command"));
}

std::string CommandRerank::request_text(std::string_view query,
                                        const std::vector<std::string_view>& passages) {
  ombry_core::Json docs = ombry_core::Json::array();
  for (std::string_view p : passages) docs.push_back(std::string(p));
  ombry_core::Json req = ombry_core::Json::object();
  req["docs"] = std::move(docs);
  req["query"] = std::string(query);
  return ombry_core::json_text(req);
}

StoreResult<std::vector<float>> CommandRerank::rerank(
    std::string_view query, const std::vector<std::string_view>& passages) {
  const std::string label = "rerank command '" + argv_.front() + "'";
  auto out = ombry_core::proc::run(argv_, request_text(query, passages), {}, helper_spawn_policy());
  if (!out.ok()) return ombry::err(db_err_text(label + ": " + out.error().message));
  if (auto why = out.value().failure(label)) return ombry::err(db_err_text(*why));
  auto scores = json_read::float_array(out.value().stdout);
  if (!scores.ok()) {
    return ombry::err(OmbryError::validation(
        "rerank command output must be a JSON array of numbers: " + scores.error()));
  }
  if (scores.value().size() != passages.size()) {
    return ombry::err(
        OmbryError::validation("rerank command returned " + std::to_string(scores.value().size()) +
                               " scores, expected " + std::to_string(passages.size())));
  }
  return std::move(scores).value();
}

// -- Decision reranker --------------------------------------------------------

std::size_t DecisionRerank::KeyHash::operator()(const Key& k) const {
  std::size_t h = seed;
  for (std::size_t i = 0; i < k.size(); i += 8) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v = (v << 8) | k[i + j];
    h ^= static_cast<std::size_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

DecisionRerank::DecisionRerank(std::shared_ptr<const ombry_core::decide::DecisionBackend> backend)
    : model_(backend->describe()),
      levels_{"off-topic", "tangential", "relevant", "directly answers"},
      backend_(std::move(backend)),
      cache_(0, KeyHash{static_cast<std::size_t>(std::random_device{}())}) {
  std::string material = "ombry.decision-rerank.v1";
  for (const std::string& l : levels_) {
    material += '\x1f';
    material += l;
  }
  template_digest_ = Hash::sha256(bytes_of(material)).bytes();
}

std::size_t DecisionRerank::cache_size() const {
  std::lock_guard<std::mutex> g(lock_);
  return cache_.size();
}

OmbryError DecisionRerank::fail(std::string_view reason) const {
  return db_err_text("decision rerank via " + model_ + ": " + std::string(reason));
}

void DecisionRerank::store_locked(const Key& key, float score) {
  if (!cache_.contains(key) && cache_.size() >= kCacheCapacity) {
    const std::size_t m = cache_.size();
    const std::size_t keep = kCacheCapacity * 9 / 10;
    std::vector<std::uint64_t> stamps;
    stamps.reserve(m);
    for (const auto& [_, e] : cache_) stamps.push_back(e.stamp);
    std::sort(stamps.begin(), stamps.end());
    const std::uint64_t cutoff = stamps[m - 1 - keep];
    std::erase_if(cache_, [cutoff](const auto& kv) { return kv.second.stamp <= cutoff; });
  }
  ++clock_;
  cache_[key] = Entry{score, clock_};
}

StoreResult<std::vector<float>> DecisionRerank::rerank(
    std::string_view query, const std::vector<std::string_view>& passages) {
  using namespace ombry_core::decide;
  const std::size_t n = passages.size();
  std::vector<Key> keys(n);
  const auto qd = Hash::sha256(bytes_of(query)).bytes();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(template_digest_.begin(), template_digest_.end(), keys[i].begin());
    std::copy(qd.begin(), qd.end(), keys[i].begin() + 32);
    const auto pd = Hash::sha256(bytes_of(passages[i])).bytes();
    std::copy(pd.begin(), pd.end(), keys[i].begin() + 64);
  }
  std::vector<std::optional<float>> slots(n);
  std::vector<std::size_t> misses;
  std::unordered_map<Key, std::size_t, KeyHash> first_of(0, KeyHash{0});
  {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < n; ++i) {
      ++clock_;
      if (auto it = cache_.find(keys[i]); it != cache_.end()) {
        it->second.stamp = clock_;
        slots[i] = it->second.score;
        continue;
      }
      if (first_of.contains(keys[i])) continue;
      first_of.emplace(keys[i], i);
      misses.push_back(i);
    }
  }
  const std::size_t head = query.size() + 48;
  const std::size_t budget =
      std::max<std::size_t>(256, head > kRequestBudget ? 0 : kRequestBudget - head);
  std::vector<std::vector<std::size_t>> batches;
  std::size_t running = 0;
  for (std::size_t i : misses) {
    const std::size_t len = utf8_prefix(passages[i], budget).size() + 24;
    if (!batches.empty() && !batches.back().empty() &&
        (batches.back().size() >= kBatchMax || running + len > kRequestBudget)) {
      batches.emplace_back();
      running = head;
    }
    if (batches.empty()) {
      batches.emplace_back();
      running = head;
    }
    batches.back().push_back(i);
    running += len;
  }
  for (const auto& batch : batches) {
    DecideRequest req;
    ombry_core::Json candidates = ombry_core::Json::array();
    for (std::size_t j = 0; j < batch.size(); ++j) {
      ombry_core::Json c = ombry_core::Json::object();
      c["i"] = j;
      c["text"] = std::string(utf8_prefix(passages[batch[j]], budget));
      candidates.push_back(std::move(c));
      req.questions["c" + std::to_string(j)] = Question::score(
          "How relevant is candidates[" + std::to_string(j) + "] to `query` for answering it?",
          levels_);
    }
    req.state = ombry_core::Json::object();
    req.state["query"] = std::string(query);
    req.state["candidates"] = std::move(candidates);
    auto decided = backend_->decide(req);
    if (!decided.ok()) return ombry::err(fail(decided.error().text()));
    std::vector<float> scores;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::string id = "c" + std::to_string(j);
      const auto& answers = decided.value().answers;
      auto it = answers.find(id);
      if (it == answers.end() || it->second.kind != QuestionKind::Score ||
          !std::isfinite(it->second.score)) {
        const std::string shown =
            it == answers.end() ? std::string("None") : ombry_core::json_text(it->second.to_wire());
        return ombry::err(fail(id + ": expected a score answer, got " + shown));
      }
      scores.push_back(std::clamp(it->second.score / 3.0f, 0.0f, 1.0f));
    }
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t j = 0; j < batch.size(); ++j) {
      store_locked(keys[batch[j]], scores[j]);
      slots[batch[j]] = scores[j];
    }
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) {
      if (auto it = first_of.find(keys[i]); it != first_of.end()) slots[i] = slots[it->second];
    }
    if (!slots[i]) return ombry::err(fail("candidate " + std::to_string(i) + " was never scored"));
    out[i] = *slots[i];
  }
  return out;
}

// -- The reranker slot and the reordered head ---------------------------------

void Ombry::set_reranker(std::unique_ptr<RerankBackend> reranker) {
  reranker_.reset();
  reranker_ = std::move(reranker);
}

StoreResult<std::optional<std::vector<std::pair<std::int64_t, float>>>> Ombry::rerank_pool(
    std::string_view query, const std::vector<std::pair<std::int64_t, double>>& fused,
    std::uint64_t k) {
  using Out = std::optional<std::vector<std::pair<std::int64_t, float>>>;
  if (!reranker_) return Out();
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(k, 64), fused.size()));
  std::vector<std::string> texts;
  texts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto blob = TRY(blob_by_seq(*db_, fused[i].first));
    if (!blob) {
      texts.emplace_back();
      continue;
    }
    const auto g = TRY(ombry_core::format::deserialize::deserialize_blob(*blob));
    texts.push_back(projected_text(g).value_or(""));
  }
  std::vector<std::string_view> passages(texts.begin(), texts.end());
  auto scored = reranker_->rerank(query, passages);
  if (!scored.ok() || scored.value().size() != n) return Out();
  const std::vector<float>& raw = scored.value();
  std::vector<std::pair<std::int64_t, float>> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(fused[i].first, raw[i]);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  float lo = 0;
  float hi = 0;
  bool any = false;
  for (float s : raw) {
    if (!std::isfinite(s)) continue;
    if (!any || s < lo) lo = s;
    if (!any || s > hi) hi = s;
    any = true;
  }
  const float span = hi - lo;
  for (auto& [_, s] : pairs) {
    if (!any) {
      s = 1.0f;
    } else if (std::isfinite(span) && span > 0) {
      s = std::isfinite(s) ? std::clamp((s - lo) / span, 0.0f, 1.0f) : 0.0f;
    } else {
      s = std::isfinite(s) ? 1.0f : 0.0f;
    }
  }
  if (pairs.size() > k) pairs.resize(static_cast<std::size_t>(k));
  return Out(std::move(pairs));
}

}  // namespace ombry_store
