// The assembly manifest: for a sampled ASSEMBLE, the digests of the
// statement and of what it rendered, the grains that went in and those left
// out, handed to the facade to keep. Sampling comes first so an unsampled
// statement costs one clamp, at most one atomic add and a multiplication.
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "cal/ast_json.h"
#include "cal/executor/executor.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;

std::atomic<std::uint64_t> g_sample_seq{0};

std::string sha256_hex(std::string_view bytes) {
  return facade::Hash::sha256(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()))
      .to_hex();
}

std::string rendered_digest(const CalResultPayload& p) {
  if (auto* f = std::get_if<payload::Formatted>(&p.body)) return sha256_hex(f->text);
  std::string text;
  if (auto* m = std::get_if<payload::MultiFormatted>(&p.body)) {
    json o = json::object();
    for (const auto& [k, v] : m->formats) o[k] = v;
    write_payload_json(o, text);
  } else {
    write_payload_text(p, text);
  }
  return sha256_hex(text);
}

}  // namespace

std::uint64_t assembly_sample_seq() { return g_sample_seq.load(); }

bool CalExecutor::sample_assembly_manifest(double rate) {
  if (std::isnan(rate)) return false;
  rate = std::clamp(rate, 0.0, 1.0);
  if (rate == 0.0) return false;
  if (rate == 1.0) return true;
  std::uint64_t seq = g_sample_seq.fetch_add(1);
  std::uint64_t h = (seq * 0x9E3779B97F4A7C15ULL) % 1000000ULL;
  auto t = static_cast<std::uint64_t>(rate * 1000000.0);
  return h < t;
}

void CalExecutor::record_assembly_manifest(const AssembleStmt& s, const CalStoreFacade& f,
                                           std::vector<std::string> candidates,
                                           std::vector<std::string> kept,
                                           const CalResultPayload& result, double rate, json budget,
                                           json sources) {
  if (!sample_assembly_manifest(rate)) return;
  std::unordered_set<std::string> kept_set(kept.begin(), kept.end());
  facade::AssemblyManifest m;
  for (auto& c : candidates)
    if (!kept_set.contains(c)) m.dropped_hashes.push_back(std::move(c));
  m.budget = std::move(budget);
  m.included_hashes = std::move(kept);
  m.query_sha256 = sha256_hex(to_json_text(s));
  m.rendered_sha256 = rendered_digest(result);
  m.sources = std::move(sources);
  f.note_assembly_manifest(m);
}

}  // namespace ombry_cal::executor
