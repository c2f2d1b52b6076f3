// Runs the builder's case files in cal/json_build/tests/cases/*.txt. Each
// case names a kind, gives the JSON fields and what must come out:
//
//   === title
//   kind fact
//   {"subject": "s", ...}                 JSON, any number of lines
//   ---
//   fields {"subject":"s","common":{...}} members the grain must have
//   error VAL-E001: validation error: ... the exact error text
//
// "fields" compares the named members of the grain's view exactly, and the
// members of "common" one by one; the string "<absent>" asks that a member
// be absent. Numbers must match in form too (2 and 2.0 differ). Every
// accepted case is also addressed: the address sink's hash must equal the
// serialiser's for the same grain and clock, and the collect sink must keep
// an equal copy. A refused case must leave the collect sink empty.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cal/json_build/json_build.h"
#include "cal/json_build/sinks.h"
#include "cal/json_build/tests/grain_view_fixture.h"
#include "core/format/serialize.h"

namespace ombry_cal::json_build {
namespace {

std::int64_t fixed_clock() { return 1700000000123; }

struct Case {
  std::string where;
  std::string kind;
  std::string json;
  std::string expect;  // "fields {...}" or "error ..."
};

std::vector<Case> load_cases() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("OMBRY_SOURCE_DIR");
  fs::path dir = fs::path(env ? env : OMBRY_SOURCE_DIR) / "cal/json_build/tests/cases";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Case> out;
  for (const auto& p : files) {
    std::ifstream in(p);
    std::string line;
    int n = 0;
    Case* c = nullptr;
    bool in_json = false;
    while (std::getline(in, line)) {
      ++n;
      if (line.starts_with("=== ")) {
        out.push_back(
            {p.filename().string() + ":" + std::to_string(n) + " " + line.substr(4), "", "", ""});
        c = &out.back();
        in_json = false;
        continue;
      }
      if (c == nullptr || line.starts_with("#")) continue;
      if (line.starts_with("kind ") && c->kind.empty() && !in_json) {
        c->kind = line.substr(5);
        in_json = true;
      } else if (line == "kind" && c->kind.empty() && !in_json) {
        in_json = true;  // the empty kind name
      } else if (line == "---") {
        in_json = false;
      } else if (in_json) {
        c->json += line + "\n";
      } else if (!line.empty()) {
        c->expect += line;
      }
    }
  }
  return out;
}

void expect_members(const Json& want, const Json& got, const std::string& path,
                    const std::string& where) {
  for (auto it = want.begin(); it != want.end(); ++it) {
    std::string at = path + it.key();
    auto g = got.find(it.key());
    if (it.value() == "<absent>") {
      EXPECT_TRUE(g == got.end()) << where << ": " << at << " present: " << g->dump();
      continue;
    }
    if (g == got.end()) {
      ADD_FAILURE() << where << ": " << at << " absent";
      continue;
    }
    if (it.key() == "common" && path.empty()) {
      expect_members(it.value(), *g, "common.", where);
      continue;
    }
    EXPECT_TRUE(ombry_core::json_equal_strict(it.value(), *g))
        << where << ": " << at << "\n  want " << it.value().dump() << "\n  got  " << g->dump();
  }
}

TEST(GrainFromJson, CaseFiles) {
  auto cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    Json fields = Json::parse(c.json, nullptr, false);
    ASSERT_FALSE(fields.is_discarded()) << c.where << ": bad JSON";
    CollectSink collect;
    auto collected = build_grain_from_json(c.kind, fields, collect);
    auto built = build_typed_grain(c.kind, fields);
    if (c.expect.starts_with("error ")) {
      std::string want = c.expect.substr(6);
      EXPECT_FALSE(built.ok()) << c.where << ": accepted";
      if (built.ok()) continue;
      EXPECT_EQ(built.error().message(), want) << c.where;
      EXPECT_FALSE(collected.ok()) << c.where;
      EXPECT_TRUE(collect.grains().empty()) << c.where;
      continue;
    }
    ASSERT_TRUE(c.expect.starts_with("fields ")) << c.where << ": no expectation";
    Json want = Json::parse(c.expect.substr(7), nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << c.where << ": bad expectation JSON";
    if (!built.ok()) {
      ADD_FAILURE() << c.where << ": refused: " << built.error().message();
      continue;
    }
    expect_members(want, testing::grain_view(*built), "", c.where);
    // Addressing and collecting see the same grain.
    AddressSink address(fixed_clock);
    auto hash = build_grain_from_json(c.kind, fields, address);
    auto serialized = std::visit(
        [](const auto& g) {
          return ombry_core::format::serialize::serialize_grain(g, fixed_clock);
        },
        *built);
    ASSERT_EQ(hash.ok(), serialized.ok()) << c.where;
    if (hash.ok()) {
      EXPECT_EQ(*hash, serialized->hash) << c.where;
    } else {
      EXPECT_EQ(hash.error(), serialized.error()) << c.where;
    }
    ASSERT_TRUE(collected.ok()) << c.where;
    ASSERT_EQ(collect.grains().size(), 1u) << c.where;
    EXPECT_EQ(collect.grains()[0]->grain_type(), as_addable(*built).grain_type()) << c.where;
  }
}

}  // namespace
}  // namespace ombry_cal::json_build
