#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fulltext/facet.h"
#include "fulltext/term.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> v(std::initializer_list<int> l) { return {l.begin(), l.end()}; }
std::vector<uint8_t> bytes(const Term& t) {
  auto s = t.serialized_value_bytes();
  return {s.begin(), s.end()};
}

TEST(Facet, TextFormsAndEncoding) {
  struct Case {
    std::string text;
    std::string encoded;
    std::string back;
  } cases[] = {
      {"/", "", "/"},
      {"/a/b/c", std::string("a\0b\0c", 5), "/a/b/c"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a//b", std::string("a\0\0b", 4), "/a//b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"/a\\\\b", "a\\b", "/a\\\\b"},
      {"/a\\", "a", "/a"},
      {"/\\\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto f = Facet::from_text(c.text);
    ASSERT_TRUE(f.ok()) << c.text;
    EXPECT_EQ(f->encoded(), c.encoded) << c.text;
    EXPECT_EQ(f->to_string(), c.back) << c.text;
    EXPECT_EQ(Facet::from_text(f->to_string())->encoded(), c.encoded);
  }
  EXPECT_EQ(Facet::from_text("a/b").error().display(), "Failed to parse the facet string: 'a/b'");
  EXPECT_EQ(Facet::from_text("").error().display(), "Failed to parse the facet string: ''");
  EXPECT_EQ(Facet::from_text("/a/b")->debug(), "Facet(/a/b)");
}

TEST(Term, ByteLayoutsArePinned) {
  struct Case {
    Term term;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {Term::from_field_i64(0, 0), v({'i', 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Term::from_field_i64(0, -1), v({'i', 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {Term::from_field_i64(0, INT64_MIN), v({'i', 0, 0, 0, 0, 0, 0, 0, 0})},
      {Term::from_field_bool(0, true), v({'o', 0, 0, 0, 0, 0, 0, 0, 1})},
      {Term::from_field_f64(0, 1.0), v({'f', 0xbf, 0xf0, 0, 0, 0, 0, 0, 0})},
      {Term::from_field_f64(0, -1.0), v({'f', 0x40, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {Term::from_field_f64(0, -0.0), v({'f', 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {Term::from_field_f64(0, 0.0), v({'f', 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Term::from_field_u64(0, 258), v({'u', 0, 0, 0, 0, 0, 0, 1, 2})},
      {Term::from_field_text(0, "ab"), v({'s', 'a', 'b'})},
      {Term::from_field_json_path(0, "a.b", false), v({'j', 'a', 1, 'b', 0})},
      {Term::from_field_json_path(0, "k\\.v", false), v({'j', 'k', '.', 'v', 0})},
      {Term::from_field_json_path(0, "k\\.v", true), v({'j', 'k', 1, 'v', 0})},
      {Term::with_bytes_and_field_and_payload(Type::Bytes, 0, {}), v({'b'})},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.term), c.bytes) << c.term.debug();
  EXPECT_EQ(Term::from_field_date_for_search(0, DateTime{1700000000999999999}),
            Term::from_field_date_for_search(0, DateTime{1700000000000000000}));
  EXPECT_EQ(Term::from_field_date_for_search(0, DateTime{-500000000}),
            Term::from_field_date_for_search(0, DateTime{0}));
}

TEST(Term, OrderFollowsValues) {
  std::vector<double> fs = {-1e300, -2.5, -1.0, -0.0, 0.0, 1e-300, 1.0, 3.5, INFINITY};
  for (size_t i = 1; i < fs.size(); ++i) {
    EXPECT_LT(Term::from_field_f64(0, fs[i - 1]), Term::from_field_f64(0, fs[i]));
    EXPECT_EQ(u64_to_f64(f64_to_u64(fs[i])), fs[i]);
  }
  std::vector<int64_t> is = {INT64_MIN, -5, -1, 0, 1, 7, INT64_MAX};
  for (size_t i = 1; i < is.size(); ++i)
    EXPECT_LT(Term::from_field_i64(0, is[i - 1]), Term::from_field_i64(0, is[i]));
  EXPECT_LT(Term::from_field_i64(0, INT64_MAX), Term::from_field_i64(1, INT64_MIN));
}

TEST(Term, PathsAndDebugForms) {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create("attrs", FieldType::json_object({})));
  Schema s = b.build();
  auto j = Term::from_field_json_path(0, "a.b", false);
  EXPECT_EQ(j.get_full_path(s), std::string("attrs.a\x01"
                                            "b"));
  EXPECT_EQ(Term::from_field_text(0, "x").get_full_path(s), "attrs");
  auto bare = Term::with_bytes_and_field_and_payload(Type::Json, 0, {});
  EXPECT_FALSE(bare.get_json_path().has_value());
  EXPECT_EQ(bare.debug(), "Term(field=0, type=Json, )");
  std::vector<uint8_t> leaf = {'i', 0x80, 0, 0, 0, 0, 0, 0, 5};
  j.append_bytes(leaf);
  EXPECT_EQ(j.debug(), "Term(field=0, type=Json, path=a.b, type=I64, 5)");
  EXPECT_EQ(Term::from_field_text(3, "hé\"").debug(), "Term(field=3, type=Str, \"hé\\\"\")");
  EXPECT_EQ(Term::from_field_f64(0, 0.1).debug(), "Term(field=0, type=F64, 0.1)");
  EXPECT_EQ(Term::from_field_bool(0, false).debug(), "Term(field=0, type=Bool, false)");
  EXPECT_EQ(Term::from_field_date_for_search(0, DateTime{1500000000}).debug(),
            "Term(field=0, type=Date, 1970-01-01T00:00:01Z)");
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  EXPECT_EQ(Term::from_field_ip_addr(0, ip).debug(), "Term(field=0, type=IpAddr, ::1)");
  std::vector<uint8_t> bb = {1, 2};
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::Bytes, 0, bb).debug(),
            "Term(field=0, type=Bytes, [1, 2])");
  EXPECT_EQ(
      Term::with_bytes_and_field_and_payload(Type::Facet, 0, std::vector<uint8_t>{'a', 0, 'b'})
          .debug(),
      "Term(field=0, type=Facet, Facet(/a/b))");
  EXPECT_EQ(split_json_path("a\\.b.c"), (std::vector<std::string>{"a.b", "c"}));
}

}  // namespace
}  // namespace ombry::fulltext
