// The tokenizer, the projected text, LIKE escaping, integer lists and
// version texts: pure functions, tables of cases.
#include <gtest/gtest.h>

#include "core/format/serialize.h"
#include "store/text.h"
#include "store/version.h"

namespace ombry_store {
namespace {

TEST(StoreText, Tokenize) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::string l64(64, 'a');
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"don't", {"don", "t"}},
      {"rc2.0 release 2024", {"rc2", "0", "release", "2024"}},
      {"Ärger naïve", {"ärger", "naïve"}},
      {"Привет мир 東京タワー", {"привет", "мир", "東京タワー"}},
      {l64 + " " + l64 + "a x", {l64, "x"}},
      {"", {}},
      {" ,;! ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
  const TokenFreqs f = token_freqs("a a b");
  EXPECT_EQ(f.total, 3u);
  EXPECT_EQ(f.freqs, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(token_freqs("").total, 0u);
}

DeserializedGrain decoded(const ombry_core::types::AddableDyn& g) {
  auto s = g.serialize_dyn();
  EXPECT_TRUE(s.ok());
  auto d = ombry_core::format::deserialize::deserialize_blob(s.value().blob);
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

TEST(StoreText, ProjectedTextAndView) {
  ombry_core::types::Fact f("alice", "works_at", "acme");
  f.common.embedding_text = "   ";
  f.common.created_at = 7;
  f.common.extra_fields["content"] = "Joined in May";
  EXPECT_EQ(projected_text(decoded(f)), "alice works_at acme Joined in May");
  f.common.embedding_text = "own text";
  EXPECT_EQ(projected_text(decoded(f)), "own text");
  ombry_core::types::Event e("");
  e.common.created_at = 1;
  EXPECT_EQ(projected_text(decoded(e)), std::optional<std::string>(""));

  ombry_core::types::Observation o("obs", "agent");
  o.common.context = ombry_core::Json{{"corpus_export", true}};
  o.common.related_to = {{"ab", "cites", std::nullopt}};
  o.common.created_at = 5;
  const GrainView v = extract_view(decoded(o), 99);
  EXPECT_EQ(v.namespace_, "shared");
  EXPECT_EQ(v.created_at, 5);
  EXPECT_TRUE(v.corpus_export);
  EXPECT_EQ(v.related, (std::vector<std::pair<std::string, std::string>>{{"cites", "ab"}}));
  EXPECT_EQ(projected_text(decoded(o)), std::nullopt);
}

TEST(StoreText, LikeEscapeSeqCsvAndVersions) {
  EXPECT_EQ(like_escape("50%_a\\b"), "50\\%\\_a\\\\b");
  EXPECT_EQ(seq_csv({3, -1, 10}), "3,-1,10");
  EXPECT_EQ(seq_csv({}), "");
  struct Case {
    const char* a;
    const char* b;
    bool lt;
  };
  const Case cases[] = {
      {"1.12.1", "1.12.2", true},         {"1.12.1", "1.13", true},  {"1.12.1", "1.12.1.0", false},
      {"1.12.1", "1.12.1-rc", false},     {"1.12.1", "1.12", false}, {"1.12.1", "1.13.0", true},
      {"1.12.1", "x.99999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(version_lt(c.a, c.b), c.lt) << c.a << " " << c.b;
}

}  // namespace
}  // namespace ombry_store
