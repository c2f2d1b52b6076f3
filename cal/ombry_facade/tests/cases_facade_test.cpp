// Every statement of the CAL case files (cal/tests/cases) that parses runs
// through the executor twice: against the recording fake and against the
// real facade over a memory holding nothing, as the fake holds nothing. The real facade never
// crashes and refuses only with coded errors; reads that both answer give the same payload.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "cal/ast_json.h"
#include "cal/executor/executor.h"
#include "cal/ombry_facade/ombry_facade.h"
#include "cal/parser.h"
#include "cal/tests/fake_facade.h"
#include "common/testing/case_file.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;

std::string source_dir() {
  if (const char* env = std::getenv("OMBRY_SOURCE_DIR")) return env;
  return OMBRY_SOURCE_DIR;
}

struct Answer {
  bool ok = false;
  std::string text;  // compact payload JSON, or the error text
};

Answer run(const executor::CalExecutor& ex, const std::string& cal,
           const facade::CalStoreFacade& f) {
  auto r = ex.execute(cal, f);
  if (!r.ok()) return {false, r.error().text()};
  return {true, payload_to_json(r->payload).dump()};
}

// Statements whose answer depends only on what the memory holds, and
// both memories hold nothing.
bool is_plain_read(const std::string& kind) {
  return kind == "recall" || kind == "exists" || kind == "history" || kind == "coalesce";
}

TEST(CaseFilesThroughBothFacades, SameReadsAndOnlyCodedRefusals) {
  std::vector<ombry::testing::CaseFile> files;
  auto cases = ombry::testing::load_cases(fs::path(source_dir()) / "cal" / "tests" / "cases", files,
                                          [](const std::string&) {});
  ASSERT_FALSE(cases.empty());
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("ombry-cases-" + std::to_string(rd()));
  fs::create_directories(dir);
  const std::regex coded("^[A-Z]{3}-[EW][0-9]{3}: ");
  executor::CalExecutor ex{executor::CalExecutorConfig{}};
  auto open = [&](const char* name) {
    auto store = ombry_store::Ombry::open_internal((dir / name).string(), std::nullopt,
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return OmbryFacade::with_session(std::move(*store), "shared", std::nullopt);
  };
  // Reads write nothing, so one memory stays empty for all of them; every
  // other statement runs on a second one.
  auto pristine = open("reads.db");
  auto scratch = open("writes.db");
  std::size_t compared = 0;
  std::size_t ran = 0;
  for (const auto& c : cases) {
    bool lexer_only = std::any_of(c.expect.begin(), c.expect.end(),
                                  [](const std::string& l) { return l.starts_with("tok "); });
    if (lexer_only) continue;
    auto parsed = parse_with_params(c.input);
    if (!parsed.ok()) continue;
    std::string kind = to_json_value(parsed->statement).value("kind", "");
    const bool read = is_plain_read(kind);
    testing::FakeFacade fake;
    Answer want = run(ex, c.input, fake);
    Answer got = run(ex, c.input, read ? *pristine : *scratch);
    ++ran;
    if (!got.ok) {
      EXPECT_TRUE(std::regex_search(got.text, coded))
          << c.file << ":" << c.line << " " << c.title << ": " << got.text;
    }
    if (read && want.ok && got.ok) {
      ++compared;
      EXPECT_EQ(want.text, got.text) << c.file << ":" << c.line << " " << c.title;
    }
  }
  EXPECT_EQ(*pristine->count(), 0u);
  pristine.reset();
  scratch.reset();
  fs::remove_all(dir);
  EXPECT_GT(ran, 100u) << compared;
  EXPECT_GT(compared, 20u) << ran;
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
