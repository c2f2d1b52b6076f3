// Arbitrary CAL text through parse and execute against the recording fake
// facade: no crash and no stack overflow; every refusal is a coded error
// ("CAL-E" and three digits) and every answer serialises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace {

ombry_cal::testing::FakeFacade make_facade() {
  using nlohmann::json;
  ombry_cal::testing::FakeFacade f;
  const char* subjects[] = {"alice", "bob", "alice"};
  for (int i = 0; i < 3; ++i) {
    ombry_cal::facade::SearchHit h;
    h.hash = *ombry_cal::facade::Hash::from_hex(std::string(64, static_cast<char>('a' + i)));
    h.grain_kind = static_cast<std::uint8_t>(i);
    h.score = 0.5 * i;
    h.grain["subject"] = subjects[i];
    h.grain["relation"] = "likes";
    h.grain["confidence"] = 0.3 * i;
    h.grain["meta"] = R"({"k":[1,{"x":"y"}]})";
    f.hits.push_back(std::move(h));
  }
  f.forks = {{"shared", "alice", "likes", {std::string(64, 'a'), std::string(64, 'c')}}};
  f.known_hashes = {std::string(64, 'a')};
  // Grains to diff and versions to list, and templates of every shape, so
  // HISTORY, DIFF and template formats run their whole paths.
  f.grains[std::string(64, 'a')] = {{"namespace", "shared"},
                                    {"subject", "alice"},
                                    {"relation", "likes"},
                                    {"n", {1, {{"x", 2.5}}}}};
  f.grains[std::string(64, 'b')] = {{"subject", "bob"}, {"n", {1, {{"x", 2}}}}};
  ombry_cal::facade::VersionEntry v;
  v.hash = *ombry_cal::facade::Hash::from_hex(std::string(64, 'a'));
  v.object = "tea";
  f.histories["shared|alice|likes"] = {v, v};
  f.histories["|alice|likes"] = {v};
  f.templates["readable"] = {"readable", "", "ELEMENT {- {{grain.subject}}}", true, std::nullopt};
  f.templates["list"] = {"list", "", "{{#each}}{{grain.subject}};{{/each}}", false, std::nullopt};
  f.templates["kid"] = {"kid", "", "HEADER {h}", false, std::string("readable")};
  f.templates["orphan"] = {"orphan", "", "FOOTER {f}", false, std::string("gone")};
  f.grant_rows = {{std::string(64, 'c'), "p", "read ON *", std::nullopt}};
  f.queries["q"] = ombry_cal::facade::QueryEntry{"RECALL facts WHERE subject = $s",
                                                 {ombry_cal::QueryParam{"s", std::nullopt}},
                                                 "",
                                                 false,
                                                 {},
                                                 {}};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ombry_cal::executor::CalExecutor executor([] {
    ombry_cal::executor::CalExecutorConfig cfg;
    cfg.manifest_sample_rate = 0.5;
    return cfg;
  }());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = make_facade();
  auto r = executor.execute(text, f);
  if (!r.ok()) {
    std::string e = r.error().text();
    if (e.size() < 9 || e.compare(0, 5, "CAL-E") != 0) std::abort();
    return 0;
  }
  (void)ombry_cal::executor::payload_json(*r).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
  return 0;
}
