// Range queries answered from fast-field columns of every kind: text and
// bytes through their dictionary ordinals, IP addresses, dates, and the
// paths of a JSON field. Expected rows are computed from the documents'
// own values with the range as written, never from the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "fulltext/index_writer.h"
#include "fulltext/query_parser.h"
#include "fulltext/ram_directory.h"
#include "fulltext/range_query.h"
#include "fulltext/searcher.h"
#include "fulltext/segment_reader.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {
namespace {

constexpr Field kRow = 0, kTag = 1, kBlob = 2, kIp = 3, kAttrs = 4, kFlag = 5, kWhen = 6;
using Rows = std::vector<int64_t>;

Schema fast_schema() {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create(
      "rowid", FieldType::numeric(FieldType::Kind::I64, {true, false, true, true})));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
  tag.fast.enabled = true;
  (void)b.add_field(*FieldEntry::create("tag", FieldType::text(tag)));
  (void)b.add_field(*FieldEntry::create("blob", FieldType::bytes({false, false, true, false})));
  (void)b.add_field(*FieldEntry::create("ip", FieldType::ip_addr({true, false, false, false})));
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  attrs.fast.enabled = true;
  (void)b.add_field(*FieldEntry::create("attrs", FieldType::json_object(attrs)));
  (void)b.add_field(*FieldEntry::create(
      "flag", FieldType::numeric(FieldType::Kind::Bool, {false, false, true, false})));
  DateOptions when;
  when.fast = true;
  when.precision = DateTimePrecision::Milliseconds;
  (void)b.add_field(*FieldEntry::create("when", FieldType::date(when)));
  JsonObjectOptions slow;
  slow.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
  (void)b.add_field(*FieldEntry::create("slow", FieldType::json_object(slow)));
  return b.build();
}

IpV6 ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpV6 ip;
  ip.bytes[10] = ip.bytes[11] = 0xFF;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

bool ip_less(const IpV6& a, const IpV6& b) { return a.bytes < b.bytes; }

// What one document holds; absent values are left out of the document.
struct Doc {
  int64_t row = 0;
  std::vector<std::string> tags;
  std::optional<std::vector<uint8_t>> blob;
  std::optional<IpV6> ip;
  std::optional<int64_t> n;   // attrs.n, an i64 column
  std::optional<uint64_t> u;  // attrs.u, a u64 column (one value above the i64 range)
  std::optional<double> f;    // attrs.f, an f64 column, only in the first segment
  std::optional<std::string> s;
  std::optional<int64_t> d;  // attrs.d, nanoseconds
  bool flag = false;
  int64_t when = 0;  // nanoseconds, stored to the millisecond
};

constexpr int64_t kDay = 86400LL * 1000000000LL;
constexpr int64_t k2020 = 1577836800LL * 1000000000LL;  // 2020-01-01T00:00:00Z

std::vector<Doc> make_docs() {
  static const char* tags[] = {"apple", "banana", "cherry", "date", "elder", "fig", "grape"};
  std::vector<Doc> docs;
  for (int i = 0; i < 420; ++i) {
    Doc d;
    d.row = i;
    const bool second = i >= 260;
    // The second segment lacks some tags, so its dictionary numbers the
    // others differently.
    if (i % 11 != 0) d.tags.push_back(tags[second ? (i * 2) % 7 : (i * 3) % 7]);
    if (i % 13 == 0) d.tags.push_back(second ? "banana" : "cherry");
    if (i % 5 != 0) d.blob = std::vector<uint8_t>{static_cast<uint8_t>(i % 9), 0x10};
    if (i % 4 == 0) {
      d.ip = ip4(10, 0, static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 17));
    } else if (i % 4 == 1) {
      IpV6 v6;
      v6.bytes[0] = 0x20;
      v6.bytes[1] = 0x01;
      v6.bytes[15] = static_cast<uint8_t>(i);
      d.ip = v6;
    }
    if (i % 3 != 2) d.n = (i % 9) - 4;
    if (i % 2 == 0) d.u = i == 100 ? (uint64_t{1} << 63) + 5 : static_cast<uint64_t>(i % 6);
    if (!second && i % 7 != 3) d.f = (i % 8) * 0.75 - 1.0;
    if (i % 6 != 1) d.s = std::string(1, static_cast<char>('a' + i % 5));
    if (i % 10 != 9) d.d = k2020 + (i % 4) * kDay;
    d.flag = i % 2 == 0;
    d.when = k2020 + (i % 10) * int64_t{250000000};  // quarter seconds
    docs.push_back(std::move(d));
  }
  return docs;
}

class FastIndex {
 public:
  explicit FastIndex(const std::vector<Doc>& docs)
      : index_(
            IndexBuilder().schema(fast_schema()).create(std::make_unique<RamDirectory>()).value()) {
    auto w = std::move(IndexWriter::open(index_, WriterOptions{}).value());
    w->set_merge_policy(std::make_shared<NoMergePolicy>());
    for (const Doc& d : docs) {
      CompactDoc c;
      c.add_i64(kRow, d.row);
      for (const auto& t : d.tags) c.add_text(kTag, t);
      if (d.blob) c.add_value(kBlob, OwnedValue{BytesValue{*d.blob}});
      if (d.ip) c.add_value(kIp, OwnedValue{*d.ip});
      OwnedObject obj;
      if (d.n) obj.push_back({"n", OwnedValue{*d.n}});
      if (d.u) obj.push_back({"u", OwnedValue{*d.u}});
      if (d.f) obj.push_back({"f", OwnedValue{*d.f}});
      if (d.s) obj.push_back({"s", OwnedValue{*d.s}});
      if (d.d) obj.push_back({"d", OwnedValue{DateTime{*d.d}}});
      obj.push_back({"b", OwnedValue{d.flag}});
      c.add_value(kAttrs, OwnedValue{std::move(obj)});
      c.add_value(kFlag, OwnedValue{d.flag});
      c.add_value(kWhen, OwnedValue{DateTime{d.when}});
      if (!w->add_document(std::move(c)).ok()) fatal("test document refused");
      if (d.row == 259 && !w->commit().ok()) fatal("test commit failed");
    }
    if (!w->commit().ok()) fatal("test commit failed");
  }

  Searcher searcher() const {
    return IndexReaderBuilder(index_)
        .reload_policy(ReloadMode::Manual)
        .try_into()
        .value()
        .searcher();
  }

  Result<std::unique_ptr<Query>, QueryParserError> parse(std::string_view text) const {
    QueryParser p(index_.schema(), {kAttrs}, index_.tokenizers());
    return p.parse_query(text);
  }

  static int64_t row_of(const Searcher& s, DocAddress a) {
    const auto col = s.segment_reader(a.segment_ord).fast_fields().i64("rowid").value();
    for (int64_t v : col.values_for_doc(a.doc_id)) return v;
    fatal("hit without a row id");
  }

  // The rows of a query three ways: the no-score walk, a top-k search and
  // the count; all three must agree.
  Result<Rows, TindrelError> rows(const Query& q) const {
    Searcher s = searcher();
    auto w = TRY(q.weight(EnableScoring::disabled_from_schema(s.schema())));
    Rows walked;
    for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      const SegmentReader& r = *s.segment_readers()[ord];
      TRY(w->for_each_no_score(r, [&](std::span<const uint32_t> docs) {
        for (uint32_t d : docs) walked.push_back(row_of(s, DocAddress{ord, d}));
      }));
    }
    std::sort(walked.begin(), walked.end());
    auto hits = TRY(s.search(q, TopDocs::with_limit(1000)));
    Rows found;
    for (const auto& [score, addr] : hits) {
      EXPECT_EQ(score, 1.0f);
      found.push_back(row_of(s, addr));
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, walked);
    EXPECT_EQ(TRY(q.count(s)), walked.size());
    return walked;
  }

 private:
  Index index_;
};

const std::vector<Doc>& docs() {
  static const std::vector<Doc> d = make_docs();
  return d;
}

const FastIndex& fast_index() {
  static const FastIndex ix(docs());
  return ix;
}

Rows expected(const std::function<bool(const Doc&)>& pred) {
  Rows out;
  for (const Doc& d : docs())
    if (pred(d)) out.push_back(d.row);
  return out;
}

struct Case {
  const char* query;
  std::function<bool(const Doc&)> pred;
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto q = fast_index().parse(c.query);
    ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().display();
    auto got = fast_index().rows(**q);
    ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().display();
    const Rows want = expected(c.pred);
    EXPECT_EQ(*got, want) << c.query << " (" << got->size() << " rows, want " << want.size() << ")";
  }
}

auto any_tag(const std::function<bool(const std::string&)>& p) {
  return [p](const Doc& d) { return std::any_of(d.tags.begin(), d.tags.end(), p); };
}

TEST(FastFieldRange, TextColumnsCompareByDictionaryOrder) {
  using S = const std::string&;
  check_cases({
      {"tag:[banana TO date]", any_tag([](S t) { return t >= "banana" && t <= "date"; })},
      {"tag:{banana TO date}", any_tag([](S t) { return t > "banana" && t < "date"; })},
      {"tag:>cherry", any_tag([](S t) { return t > "cherry"; })},
      {"tag:<=banana", any_tag([](S t) { return t <= "banana"; })},
      // Bounds that are no term of either dictionary.
      {"tag:[b TO d]", any_tag([](S t) { return t >= "b" && t <= "d"; })},
      {"tag:{cherryx TO figs}", any_tag([](S t) { return t > "cherryx" && t < "figs"; })},
      {"tag:>zzz", any_tag([](S) { return false; })},
      {"tag:<a", any_tag([](S) { return false; })},
      {"tag:[a TO zzz]", any_tag([](S) { return true; })},
      {"tag:[* TO *]", [](const Doc&) { return true; }},
      {"tag:{date TO date}", any_tag([](S) { return false; })},
      {"tag:[date TO date]", any_tag([](S t) { return t == "date"; })},
  });
}

TEST(FastFieldRange, BytesColumnsCompareByteWise) {
  auto blob = [](const std::function<bool(uint8_t)>& p) {
    return [p](const Doc& d) { return d.blob && p((*d.blob)[0]); };
  };
  // Base64 of {3, 0x10} is "AxA=", of {6} is "Bg==", of {6, 0x10} "BhA=".
  check_cases({
      {"blob:[AxA= TO Bg==]", blob([](uint8_t b) { return b >= 3 && b < 6; })},
      {"blob:[AxA= TO BhA=]", blob([](uint8_t b) { return b >= 3 && b <= 6; })},
      {"blob:>BhA=", blob([](uint8_t b) { return b > 6; })},
  });
}

TEST(FastFieldRange, IpColumnsCompareAsIpv6) {
  auto ip = [](const std::function<bool(const IpV6&)>& p) {
    return [p](const Doc& d) { return d.ip && p(*d.ip); };
  };
  const IpV6 lo = ip4(10, 0, 1, 0), hi = ip4(10, 0, 1, 9);
  IpV6 v6_5;
  v6_5.bytes[0] = 0x20;
  v6_5.bytes[1] = 0x01;
  v6_5.bytes[15] = 5;
  check_cases({
      {"ip:[10.0.1.0 TO 10.0.1.9]",
       ip([&](const IpV6& a) { return !ip_less(a, lo) && !ip_less(hi, a); })},
      // An IPv4 bound is its mapped IPv6 address.
      {"ip:[::ffff:10.0.1.0 TO ::ffff:10.0.1.9]",
       ip([&](const IpV6& a) { return !ip_less(a, lo) && !ip_less(hi, a); })},
      {"ip:>2001::5", ip([&](const IpV6& a) { return ip_less(v6_5, a); })},
      {"ip:<10.0.0.3", ip([&](const IpV6& a) { return ip_less(a, ip4(10, 0, 0, 3)); })},
      {"ip:{ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff TO *]", [](const Doc&) { return false; }},
      {"ip:[* TO ::}", [](const Doc&) { return false; }},
      {"ip:[:: TO *]", [](const Doc& d) { return d.ip.has_value(); }},
  });
}

TEST(FastFieldRange, DateBoundsKeepTheirFraction) {
  auto when = [](int64_t lo, int64_t hi) {
    return [lo, hi](const Doc& d) { return d.when >= lo && d.when <= hi; };
  };
  const int64_t q = 250000000;
  check_cases({
      {"when:[2020-01-01T00:00:00.5Z TO 2020-01-01T00:00:01.25Z]",
       when(k2020 + 2 * q, k2020 + 5 * q)},
      {"when:{2020-01-01T00:00:00.5Z TO *]", when(k2020 + 3 * q, INT64_MAX)},
      {"when:<2020-01-01T00:00:00.3Z", when(INT64_MIN, k2020 + q)},
  });
}

TEST(FastFieldRange, JsonPathsByBoundType) {
  auto n = [](const std::function<bool(int64_t)>& p) {
    return [p](const Doc& d) { return d.n && p(*d.n); };
  };
  auto u = [](const std::function<bool(uint64_t)>& p) {
    return [p](const Doc& d) { return d.u && p(*d.u); };
  };
  auto f = [](const std::function<bool(double)>& p) {
    return [p](const Doc& d) { return d.f && p(*d.f); };
  };
  auto none = [](const Doc&) { return false; };
  check_cases({
      // Same kind as the column.
      {"attrs.n:[-2 TO 2]", n([](int64_t v) { return v >= -2 && v <= 2; })},
      {"attrs.n:{-2 TO 2}", n([](int64_t v) { return v > -2 && v < 2; })},
      {"attrs.f:[0.5 TO 2.0]", f([](double v) { return v >= 0.5 && v <= 2.0; })},
      // Whole-number bounds on the f64 column.
      {"attrs.f:[-1 TO 2]", f([](double v) { return v >= -1 && v <= 2; })},
      {"attrs.f:>0", f([](double v) { return v > 0; })},
      // f64 bounds on an i64 column.
      {"attrs.n:[-1.5 TO 2.5]", n([](int64_t v) { return v >= -1.5 && v <= 2.5; })},
      {"attrs.n:{-0.5 TO 3.0}", n([](int64_t v) { return v > -0.5 && v < 3; })},
      {"attrs.n:>1e300", none},
      {"attrs.n:<1e300", n([](int64_t) { return true; })},
      {"attrs.n:<-4.5", none},
      {"attrs.n:<=-3.5", n([](int64_t v) { return v <= -4; })},
      // u64 bounds on an i64 column.
      {"attrs.n:[0 TO 18446744073709551615]", n([](int64_t v) { return v >= 0; })},
      {"attrs.n:>=9223372036854775808", none},
      // i64 and f64 bounds on a u64 column.
      {"attrs.u:[-5 TO 3]", u([](uint64_t v) { return v <= 3; })},
      {"attrs.u:<-1", none},
      {"attrs.u:<0", none},
      {"attrs.u:<=0", u([](uint64_t v) { return v == 0; })},
      {"attrs.u:>4", u([](uint64_t v) { return v > 4; })},
      {"attrs.u:>9223372036854775807", u([](uint64_t v) { return v > uint64_t{INT64_MAX}; })},
      {"attrs.u:[0.5 TO 2.5]", u([](uint64_t v) { return v >= 1 && v <= 2; })},
      {"attrs.u:<-0.5", none},
      {"attrs.u:>-0.5", u([](uint64_t) { return true; })},
      // Strings and dates.
      {"attrs.s:[b TO d]", [](const Doc& d) { return d.s && *d.s >= "b" && *d.s <= "d"; }},
      {"attrs.s:>c", [](const Doc& d) { return d.s && *d.s > "c"; }},
      {"attrs.d:[2020-01-02T00:00:00Z TO *]",
       [](const Doc& d) { return d.d && *d.d >= k2020 + kDay; }},
      {"attrs.d:{2020-01-02T00:00:00Z TO 2020-01-04T00:00:00Z}",
       [](const Doc& d) { return d.d && *d.d > k2020 + kDay && *d.d < k2020 + 3 * kDay; }},
      // A path that no document of the index holds.
      {"attrs.nope:[1 TO 5]", none},
  });
}

TEST(FastFieldRange, RefusedBounds) {
  struct Refusal {
    const char* query;
    const char* error;  // a prefix of the display form
  } cases[] = {
      {"flag:[false TO true]",
       "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got "
       "Term(field=5, type=Bool"},
      {"attrs.b:[false TO true]",
       "An invalid argument was passed: 'unsupported value bytes type in json term value_bytes "
       "Json'"},
      {"attrs.n:[1 TO abc]",
       "An invalid argument was passed: 'Range bounds on a json path must be of one value type'"},
      {"slow.x:[a TO b]",
       "An invalid argument was passed: 'RangeQuery on JSON is only supported for fast fields "
       "currently'"},
  };
  for (const auto& c : cases) {
    auto q = fast_index().parse(c.query);
    ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().display();
    auto got = fast_index().rows(**q);
    ASSERT_FALSE(got.ok()) << c.query;
    EXPECT_EQ(got.error().display().rfind(c.error, 0), 0u)
        << c.query << ": " << got.error().display();
  }
}

TEST(FastFieldRange, RegexLeavesRefuseJsonPaths) {
  const FastIndex& ix = fast_index();
  QueryParser p(ix.searcher().schema(), {kTag}, TokenizerManager::default_manager());
  p.set_allow_regexes();
  EXPECT_EQ(p.parse_query("attrs.s:/a/").error().display(),
            "Unsupported query: Regex query does not support json paths.");
  EXPECT_EQ(p.parse_query("attrs:/a/").error().display(),
            "Unsupported query: Regex query only supported on text fields");
  auto q = p.parse_query("tag:/[bc].*/").value();
  EXPECT_EQ(ix.rows(*q).value(),
            expected(any_tag([](const std::string& t) { return t[0] == 'b' || t[0] == 'c'; })));
}

// Without scores, a term on a field that is only fast is the range of its
// one value; this now holds for bytes and IP columns too.
TEST(FastFieldRange, UnscoredTermsOnColumnOnlyFields) {
  const FastIndex& ix = fast_index();
  Searcher s = ix.searcher();
  const std::vector<uint8_t> three{3, 0x10};
  const IpV6 addr = ip4(10, 0, 1, 4);
  struct Case {
    Term term;
    std::function<bool(const Doc&)> pred;
  } cases[] = {
      {Term::with_bytes_and_field_and_payload(Type::Bytes, kBlob, three),
       [&](const Doc& d) { return d.blob == three; }},
      {Term::from_field_ip_addr(kIp, addr.bytes), [&](const Doc& d) { return d.ip == addr; }},
  };
  for (const auto& c : cases) {
    TermQuery q(c.term, IndexRecordOption::Basic);
    auto w = q.weight(EnableScoring::disabled_from_schema(s.schema()));
    ASSERT_TRUE(w.ok()) << w.error().display();
    Rows got;
    for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
      ASSERT_TRUE(
          (*w)->for_each_no_score(*s.segment_readers()[ord],
                                  [&](std::span<const uint32_t> docs) {
                                    for (uint32_t d : docs)
                                      got.push_back(FastIndex::row_of(s, DocAddress{ord, d}));
                                  })
              .ok());
    }
    std::sort(got.begin(), got.end());
    const Rows want = expected(c.pred);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want) << c.term.debug();
  }
}

// A document whose two values both lie in the range comes back once, also
// when the scan windows split the column between them.
TEST(FastFieldRange, MultivaluedDocumentsComeBackOnce) {
  std::vector<Doc> many;
  for (int i = 0; i < 700; ++i) {
    Doc d;
    d.row = i;
    d.tags = {"m" + std::to_string(i % 3), "m" + std::to_string(i % 3 + 1)};
    if (i % 50 == 0) d.tags.emplace_back("m2");
    many.push_back(std::move(d));
  }
  FastIndex ix(many);
  auto q = ix.parse("tag:[m1 TO m2]").value();
  auto got = ix.rows(*q);
  ASSERT_TRUE(got.ok()) << got.error().display();
  Rows want;
  for (const Doc& d : many)
    if (std::any_of(d.tags.begin(), d.tags.end(),
                    [](const auto& t) { return t == "m1" || t == "m2"; }))
      want.push_back(d.row);
  EXPECT_EQ(*got, want);
}

// Seeking a fast-field range lands on the first match at or after the
// target, however far it jumps, and a target behind the current doc does
// not move it.
TEST(FastFieldRange, SeeksLandOnTheNextMatch) {
  const FastIndex& ix = fast_index();
  Searcher s = ix.searcher();
  auto q = ix.parse("attrs.n:[1 TO 2]").value();
  auto w = q->weight(EnableScoring::disabled_from_schema(s.schema())).value();
  const SegmentReader& r = *s.segment_readers()[0];
  std::vector<uint32_t> matches;
  for (const Doc& d : docs())
    if (d.row < 260 && d.n && *d.n >= 1 && *d.n <= 2)
      matches.push_back(static_cast<uint32_t>(d.row));
  auto next_match = [&](uint32_t t) {
    auto it = std::lower_bound(matches.begin(), matches.end(), t);
    return it == matches.end() ? kTerminated : *it;
  };
  auto sc = w->scorer(r, 1.0f).value();
  uint32_t at = sc->doc();
  EXPECT_EQ(at, matches[0]);
  for (uint32_t target : {3u, 5u, 200u, 201u, 250u, 259u}) {
    const uint32_t want = std::max(at, next_match(target));
    at = sc->seek(target);
    EXPECT_EQ(at, want) << target;
  }
  EXPECT_EQ(sc->seek(10), at);
  EXPECT_EQ(sc->seek(300), kTerminated);
}

}  // namespace
}  // namespace ombry::fulltext
