#include <gtest/gtest.h>

#include "fulltext/document.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> enc(const OwnedValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(serialize_value(v, out).ok());
  return out;
}

TEST(Document, ValueEncodingsArePinned) {
  struct Case {
    OwnedValue v;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {OwnedValue{int64_t{-1}}, {2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {OwnedValue{1.0}, {6, 0, 0, 0, 0, 0, 0, 0xf0, 0xbf}},
      {OwnedValue{true}, {9, 1}},
      {OwnedValue{}, {0x0b}},
      {OwnedValue{OwnedArray{}}, {0x0c, 0x80}},
      {OwnedValue{OwnedObject{}}, {0x0d, 0x80}},
      {OwnedValue{OwnedObject{{"k", OwnedValue{true}}}}, {0x0d, 0x82, 0, 0x81, 'k', 9, 1}},
      {OwnedValue{std::string("hi")}, {0, 0x82, 'h', 'i'}},
      {OwnedValue{uint64_t{258}}, {1, 2, 1, 0, 0, 0, 0, 0, 0}},
      {OwnedValue{*Facet::from_text("/a/b")}, {3, 0x83, 'a', 0, 'b'}},
      {OwnedValue{BytesValue{{7, 8}}}, {4, 0x82, 7, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.v), c.bytes);
  IpV6 ip;
  ip.bytes[15] = 1;
  auto ipb = enc(OwnedValue{ip});
  EXPECT_EQ(ipb[0], 10);
  EXPECT_EQ(ipb[1], 1);  // the address as a little-endian 128-bit number
  PreTokenizedString p{"a b", {{0, 1, 0, "a", 1}}};
  EXPECT_EQ(
      pre_tokenized_to_json(p),
      R"({"text":"a b","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1}]})");
  auto pe = enc(OwnedValue{p});
  EXPECT_EQ(pe[0], 7);
  EXPECT_EQ(pe[1], 0);
  auto back = pre_tokenized_from_json(pre_tokenized_to_json(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->tokens, p.tokens);
  EXPECT_FALSE(pre_tokenized_from_json(R"({"text":"a","tokens":[{"offset_from":0}]})").ok());
}

TEST(Document, CompactDocNodesAndRecords) {
  CompactDoc doc;
  doc.add_text(3, "");
  EXPECT_EQ(std::vector<uint8_t>(doc.node_bytes().begin(), doc.node_bytes().end()),
            std::vector<uint8_t>{0x80});
  doc.add_i64(0, -2);
  doc.add_text(65535, std::string(200, 'x'));
  doc.add_value(5, OwnedValue{true});
  doc.add_value(6, OwnedValue{OwnedArray{OwnedValue{std::string("a")}, OwnedValue{int64_t{4}}}});
  doc.add_value(6, OwnedValue{OwnedObject{{"k", OwnedValue{2.5}}}});
  ASSERT_EQ(doc.num_entries(), 6u);
  EXPECT_EQ(std::get<std::string>(doc.value(0).v), "");
  EXPECT_EQ(std::get<int64_t>(doc.value(1).v), -2);
  EXPECT_EQ(std::get<std::string>(doc.value(2).v).size(), 200u);
  EXPECT_EQ(doc.field(2), 65535u);
  EXPECT_TRUE(std::get<bool>(doc.value(3).v));
  auto arr = std::get<OwnedArray>(doc.value(4).v);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(arr[1].v), 4);
  auto obj = std::get<OwnedObject>(doc.value(5).v);
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj[0].key, "k");
  EXPECT_EQ(std::get<double>(obj[0].value.v), 2.5);
  EXPECT_DEATH(doc.add_text(65536, "x"), "support only up to u16::MAX field ids");

  // The stored record keeps only stored fields, in order.
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  (void)b.add_field(
      *FieldEntry::create("id", FieldType::numeric(FieldType::Kind::I64, {true, true, true})));
  for (int i = 1; i <= 3; ++i)
    (void)b.add_field(*FieldEntry::create("f" + std::to_string(i),
                                          FieldType::text(i == 3 ? stored : TextOptions{})));
  Schema s = b.build();
  CompactDoc d2;
  d2.add_i64(0, 1);
  d2.add_text(3, "hi");
  d2.add_text(2, "not stored");
  std::vector<uint8_t> rec;
  ASSERT_TRUE(serialize_document(d2, s, rec).ok());
  EXPECT_EQ(rec, (std::vector<uint8_t>{0x81, 3, 0, 0, 0, 0, 0x82, 'h', 'i'}));
  CompactDoc none;
  rec.clear();
  ASSERT_TRUE(serialize_document(none, s, rec).ok());
  EXPECT_EQ(rec, std::vector<uint8_t>{0x80});
}

}  // namespace
}  // namespace ombry::fulltext
