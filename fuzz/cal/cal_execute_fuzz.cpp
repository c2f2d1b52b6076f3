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
  static const ombry_cal::executor::CalExecutor executor({});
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
