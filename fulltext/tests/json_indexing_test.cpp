#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "fulltext/json_indexing.h"

namespace ombry::fulltext {
namespace {

OwnedValue text(std::string s) { return OwnedValue{std::move(s)}; }
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> kv) {
  OwnedObject o;
  for (auto& [k, v] : kv) o.push_back(ObjectEntry{k, std::move(v)});
  return OwnedValue{std::move(o)};
}
OwnedValue arr(std::vector<OwnedValue> a) { return OwnedValue{OwnedArray(std::move(a))}; }

// Records what the indexer hands the postings writer: (path, key tail, position).
class Recording final : public PostingsWriter {
 public:
  explicit Recording(const IndexingContext& ctx) : ctx_(&ctx) {}
  void subscribe(uint32_t, uint32_t position, const IndexingTerm& term, IndexingContext&) override {
    const auto b = term.serialized();
    const uint32_t id =
        (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    const auto order = ctx_->path_to_unordered_id.unordered_id_to_ordered_id();
    const std::string path = ctx_->path_to_unordered_id.ordered_id_to_path()[order[id]];
    seen.push_back({path, std::string(b.begin() + 8, b.end()), position});
  }
  Result<void, IoError> serialize(std::span<const TermEntry>, const std::vector<std::string>&,
                                  const IndexingContext&, FieldSerializer&) override {
    return {};
  }
  uint64_t total_num_tokens() const override { return 0; }

  struct Seen {
    std::string path, tail;
    uint32_t position;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;

 private:
  const IndexingContext* ctx_;
};

struct Indexer {
  IndexingContext ctx;
  Recording rec{ctx};
  IndexingPositionsPerPath positions;
  TextAnalyzer analyzer{simple_tokenizer()};
  void index(const OwnedValue& v, bool expand_dots = false, uint32_t doc = 0) {
    IndexingTerm term;
    term.set_field(2);
    JsonPathWriter path(expand_dots);
    index_json_value(doc, v, analyzer, term, path, rec, ctx, positions);
  }
};

std::string be8(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string i64_tail(int64_t v) { return "i" + be8(i64_to_u64(v)); }

TEST(JsonIndexing, NestedKeysAndExpandedDotsGiveOnePath) {
  const auto nested = obj({{"a", obj({{"b", text("x")}})}});
  const auto dotted = obj({{"a.b", text("x")}});
  Indexer n, d_on, d_off;
  n.index(nested);
  d_on.index(dotted, true);
  d_off.index(dotted, false);
  const Recording::Seen want{
      "a\x01"
      "b",
      "sx", 0};
  EXPECT_EQ(n.rec.seen, std::vector<Recording::Seen>{want});
  EXPECT_EQ(d_on.rec.seen, std::vector<Recording::Seen>{want});
  EXPECT_EQ(d_off.rec.seen, (std::vector<Recording::Seen>{{"a.b", "sx", 0}}));
}

TEST(JsonIndexing, LeavesTakeTheirCanonicalType) {
  struct Case {
    OwnedValue leaf;
    std::string tail;  // empty: nothing indexed
  };
  const std::vector<Case> cases = {
      {OwnedValue{int64_t{1}}, i64_tail(1)},
      {OwnedValue{1.0}, i64_tail(1)},
      {OwnedValue{uint64_t{9223372036854775807ull}}, i64_tail(INT64_MAX)},
      {OwnedValue{uint64_t{18446744073709551615ull}}, "u" + be8(UINT64_MAX)},
      {OwnedValue{1.5}, "f" + be8(f64_to_u64(1.5))},
      {OwnedValue{-0.0}, i64_tail(0)},
      {OwnedValue{9223372036854775808.0}, i64_tail(INT64_MAX)},
      {OwnedValue{true}, "o" + be8(1)},
      {OwnedValue{DateTime{1900000000}}, "d" + be8(i64_to_u64(1000000000))},
      {OwnedValue{}, ""},
      {OwnedValue{std::nan("")}, ""},
      {OwnedValue{HUGE_VAL}, ""},
      {arr({}), ""},
  };
  for (const auto& c : cases) {
    Indexer ix;
    ix.index(obj({{"n", c.leaf}}));
    if (c.tail.empty()) {
      EXPECT_TRUE(ix.rec.seen.empty()) << c.tail;
      EXPECT_EQ(ix.ctx.path_to_unordered_id.len(), 0u);
    } else {
      ASSERT_EQ(ix.rec.seen.size(), 1u);
      EXPECT_EQ(ix.rec.seen[0], (Recording::Seen{"n", c.tail, 0}));
    }
  }
}

TEST(JsonIndexing, TextPositionsRunOnPerPathWithAGap) {
  Indexer ix;
  ix.index(obj({{"t", arr({text("hello world"), text("again")})}, {"u", text("solo")}}));
  ix.index(obj({{"t", text("more")}}));
  const std::vector<Recording::Seen> want = {{"t", "shello", 0},
                                             {"t", "sworld", 1},
                                             {"t", "sagain", 3},
                                             {"u", "ssolo", 0},
                                             {"t", "smore", 5}};
  EXPECT_EQ(ix.rec.seen, want);
}

TEST(JsonIndexing, KeysWithAZeroByteAreSkippedWithTheirSubtree) {
  Indexer ix;
  ix.index(obj({{std::string("a\0b", 3), obj({{"c", text("x")}})}, {"d", text("y")}}));
  EXPECT_EQ(ix.rec.seen, (std::vector<Recording::Seen>{{"d", "sy", 0}}));
}

TEST(JsonIndexing, PathWriterPushesAndPops) {
  JsonPathWriter w;
  w.pop();
  w.push("a");
  w.push("b.c");
  EXPECT_EQ(w.as_str(),
            "a\x01"
            "b.c");
  w.pop();
  EXPECT_EQ(w.as_str(), "a");
  w.set_expand_dots(true);
  w.push("x.y");
  EXPECT_EQ(w.as_str(), "a\x01x\x01y");
  w.set_end();
  EXPECT_EQ(w.as_str(), std::string("a\x01x\x01y\0", 6));
}

TEST(JsonIndexing, QueryTextsConvertLikeIndexedLeaves) {
  const Term base = Term::from_field_json_path(2, "n", false);
  auto tail = [&](std::string_view text, bool truncate = true) -> std::string {
    auto t = convert_to_fast_value_and_append_to_json_term(base, text, truncate);
    if (!t) return "<none>";
    const auto b = t->serialized_value_bytes();
    return std::string(b.begin() + 3, b.end());  // type 'j', "n", 0x00
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", i64_tail(1)},
      {"+1", i64_tail(1)},
      {"-7", i64_tail(-7)},
      {"1.0", i64_tail(1)},
      {"1.5", "f" + be8(f64_to_u64(1.5))},
      {"18446744073709551615", "u" + be8(UINT64_MAX)},
      {"1e3", i64_tail(1000)},
      {"true", "o" + be8(1)},
      {"false", "o" + be8(0)},
      {"True", "<none>"},
      {"TRUE", "<none>"},
      {"abc", "<none>"},
      {"", "<none>"},
      {"0x10", "<none>"},
      {"1970-01-01T00:00:01.9Z", "d" + be8(i64_to_u64(1000000000))},
      {"1970-01-01T00:00:01Z", "d" + be8(i64_to_u64(1000000000))},
      {"1970-01-01T02:00:00+02:00", "d" + be8(i64_to_u64(0))},
      {"1970-02-30T00:00:00Z", "<none>"},
      {"1970-01-01T00:00:00", "<none>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tail(in), want) << in;
  EXPECT_EQ(tail("1970-01-01T00:00:01.9Z", false), "d" + be8(i64_to_u64(1900000000)));
  // Infinity and NaN are floats; they stay floats.
  EXPECT_EQ(tail("inf")[0], 'f');
  EXPECT_EQ(tail("NaN")[0], 'f');
}

TEST(JsonIndexing, SplitPathHonoursEscapes) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a.b", {"a", "b"}}, {"a\\.b", {"a.b"}},   {"a..b", {"a", "", "b"}}, {"", {""}},
      {"a.", {"a", ""}},   {"a\\\\b", {"a\\b"}}, {"a\\", {"a"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_json_path(in), want) << in;
}

}  // namespace
}  // namespace ombry::fulltext
