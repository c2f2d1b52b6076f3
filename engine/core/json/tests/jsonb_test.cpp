#include "engine/core/json/jsonb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorda_core::json {
namespace {

std::string hex_of(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(JsonbHeader, NarrowestFormOnWriteAnyFormOnRead) {
  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {{11, "B7"}, {12, "C70C"}, {255, "C7FF"}, {256, "D70100"}, {65536, "E700010000"}};
  for (const auto& c : cases) {
    Bytes out;
    append_header(out, ElementType::Text, c.size);
    EXPECT_EQ(hex_of(out), c.header) << c.size;
  }
  const Bytes wide = {0xC3, 0x01, '1'};
  auto h = read_header(wide, 0);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value().type, ElementType::Int);
  EXPECT_EQ(h.value().payload, 1u);
  EXPECT_EQ(to_text(wide).value(), "1");
}

TEST(JsonbHeader, BrokenHeadersAreCodedErrors) {
  struct Case {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {{}, "Failed to read header byte"},           {{0x0D}, "Invalid element type: 13"},
      {{0x0F}, "Invalid element type: 15"},         {{0xC7}, "Failed to read 1-byte size"},
      {{0xD7, 0x00}, "Failed to read header size"},
  };
  for (const auto& c : cases) {
    auto h = read_header(c.bytes, 0);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().to_string().find(c.message), std::string::npos)
        << h.error().to_string() << " for " << hex_of(c.bytes);
  }
}

// The walkers' quick header reader accepts exactly the headers that decode
// (read_header) and whose element ends by `end`, with the same sizes: every
// first byte, size bytes that are small, just fitting or far past the end,
// and every end from the header on.
TEST(JsonbHeader, QuickReadAcceptsWhatDecodesAndFits) {
  const std::vector<std::vector<std::uint8_t>> tails = {
      {},
      {0x00},
      {0x03, 0, 0, 0},
      {0x00, 0x02, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0x04, 1, 2, 3, 4},
      {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (int first = 0; first < 256; ++first) {
    for (const auto& tail : tails) {
      Bytes b{static_cast<std::uint8_t>(first)};
      b.insert(b.end(), tail.begin(), tail.end());
      b.resize(b.size() + 4, 0x20);
      for (std::size_t end = 0; end <= b.size(); ++end) {
        JsonbHeader quick;
        const bool ok = peek_element(b, 0, end, quick);
        auto checked = read_header(View(b).first(end), 0);
        const bool fits = checked.ok() && checked.value().header_len <= end &&
                          checked.value().payload <= end - checked.value().header_len;
        ASSERT_EQ(ok, fits) << hex_of(b) << " end " << end;
        ASSERT_EQ(ok, read_element(b, 0, end).ok()) << hex_of(b) << " end " << end;
        if (!ok) continue;
        EXPECT_EQ(quick.type, checked.value().type) << hex_of(b);
        EXPECT_EQ(quick.payload, checked.value().payload) << hex_of(b);
        EXPECT_EQ(quick.header_len, checked.value().header_len) << hex_of(b);
      }
    }
  }
}

TEST(JsonText, ParsesJson5IntoTheJson5Types) {
  struct Case {
    std::string text;
    std::string jsonb;
  } cases[] = {
      {"0", "1330"},
      {"-0", "232D30"},
      {"0x1F", "4430783146"},
      {"+5", "1435"},
      {"+1.5", "36312E35"},
      {".5", "262E35"},
      {"5.", "26352E"},
      {"1.5e10", "65312E35653130"},
      {"-Infinity", "962D392E30652B393939"},
      {"NaN", "00"},
      {"'a\\x41'",
       "5961"
       "5C783431"},
      {"'a\\n'", "38615C6E"},
      {"{a:1,}", "4C17611331"},
      {"[1,2,]", "4B13311332"},
      {"/* c */ 1 // d", "1331"},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(hex_of(r.value()), c.jsonb) << c.text;
  }
}

TEST(JsonText, FaultsCarryTheirMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t position;
  } cases[] = {
      {"   ", "Unexpected end of input", 3},
      {"[,1]", "Unexpected character", 1},
      {"[1,,2]", "Two commas in a row", 3},
      {"[1 2]", "Unexpected character", 3},
      {"{'a':1 'b':2}", "Should be , or }", 7},
      {"{'a' 1}", "Expected : after object key", 5},
      {"'abc", "Unexpected end of input", 4},
      {"'\\q'", "Invalid escape sequence", 3},
      {"'\\u12'", "Incomplete unicode escape sequence", 3},
      {"01", "Leading zero is not allowed", 1},
      {"1e", "malformed JSON", 2},
      {"1.2.3", "Unexpected input after json", 3},
      {".", "Not a digit", 1},
      {"Infin", "incomplete infinity", 0},
      {"Infinite", "Invalid number", 0},
      {"0x", "Invalid hex digit", 2},
      {"NULL", "Expected null or nan", 0},
      {"1 /* open", "Unexpected input after json", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
  }
  auto empty = parse_text("");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().position.has_value());
}

TEST(JsonText, NestingStopsAt500Containers) {
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse_text(ok).ok());
  // Far deeper input fails at the 501st bracket instead of recursing on.
  auto deep = parse_text(std::string(1000000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "Too deep");
  EXPECT_EQ(deep.error().position, 501u);
}

// A JSONB blob of `levels` nested arrays around the integer 1, as an
// outside writer could lay it out: the sizes are worked out from the
// inside, then the headers written from the outside in.
Bytes nested_blob(int levels) {
  std::vector<std::size_t> sizes(static_cast<std::size_t>(levels) + 1);
  sizes[0] = 2;  // the integer element
  for (int i = 1; i <= levels; ++i) {
    const std::size_t inner = sizes[static_cast<std::size_t>(i) - 1];
    sizes[static_cast<std::size_t>(i)] = inner + header_width(inner);
  }
  Bytes b;
  b.reserve(sizes.back());
  for (int i = levels; i >= 1; --i) {
    append_header(b, ElementType::Array, sizes[static_cast<std::size_t>(i) - 1]);
  }
  b.push_back(0x13);
  b.push_back('1');
  return b;
}

TEST(JsonbBlob, DeepBlobsFromOutsideAreRefusedNotRecursedInto) {
  EXPECT_TRUE(validate(nested_blob(1000), 0, nested_blob(1000).size()).ok());
  const Bytes deep = nested_blob(200000);
  EXPECT_FALSE(validate(deep, 0, deep.size()).ok());
  auto text = to_text(deep);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().to_string().find("malformed JSON"), std::string::npos);
}

TEST(JsonbBlob, LengthsPastTheBlobAreMalformed) {
  // An array that fits its blob holding a text that claims 255 bytes.
  const Bytes blob = {0x8B, 0xC7, 0xFF, 'A', 'A', 'A', 'A', 'A', 'A'};
  EXPECT_FALSE(validate(blob, 0, blob.size()).ok());
  EXPECT_FALSE(to_text(blob).ok());
  EXPECT_EQ(array_length(blob, 0), 0u);
  auto path = parse_path("$[0]");
  ASSERT_TRUE(path.ok());
  auto at = find(blob, path.value());
  if (at) EXPECT_FALSE(to_text(blob, *at).ok());
  // A root whose size runs past the end.
  const Bytes root = {0x5B, 0x13, '1'};
  EXPECT_FALSE(to_text(root).ok());
}

TEST(JsonbBlob, ValidationNamesTheFault) {
  struct Case {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {{0x13, '1', 0x00}, "Size mismatch"},
      {{0x5C, 0x17, 'a', 0x00, 0x17, 'b'}, "Object must have even number of elements"},
      {{0x4C, 0x13, '1', 0x13, '2'}, "Object key must be text"},
      {{0x03}, "Empty number payload"},
      {{0x11, 'x'}, "Invalid payload for primitive"},
  };
  for (const auto& c : cases) {
    auto r = validate(c.bytes, 0, c.bytes.size());
    ASSERT_FALSE(r.ok()) << hex_of(c.bytes);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << r.error().to_string() << " for " << hex_of(c.bytes);
  }
}

TEST(JsonbRender, Json5FormsComeOutCanonical) {
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"0x1F", "31"},
      {"-0x10", "-16"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"0x10000000000000000", "9.0e999"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-.5", "-0.5"},
      {"'a\\x41'", "\"a\\u0041\""},
      {"'\\v'", "\"\\u000b\""},
      {"'it\\'s'", "\"it's\""},
      {"'a\\\nb'", "\"ab\""},
      {"\"\\u0001\"", "\"\\u0001\""},
      // A double quote inside single quotes, and an unquoted key that starts
      // with an escape: both must come out as valid JSON.
      {"'a\"b'", "\"a\\\"b\""},
      {"'\\\\\"'", "\"\\\\\\\"\""},
      {"{\\u0041:1}", "{\"\\u0041\":1}"},
  };
  for (const auto& c : cases) {
    auto doc = parse_text(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(to_text(doc.value()).value(), c.out) << c.text;
  }
  auto obj = parse_text("{\"a\":1}");
  EXPECT_EQ(to_text(obj.value(), 0, std::string_view("    ")).value(), "{\n    \"a\": 1\n}");
}

TEST(JsonPath, SyntaxAndErrors) {
  struct Case {
    std::string path;
    bool ok;
    std::size_t elements;
  } cases[] = {
      {"$", true, 1},         {"$.a.b[2]", true, 4}, {"$[0][1]", true, 3}, {"$.a b", true, 2},
      {"$.\"a.b\"", true, 2}, {"$[#]", true, 2},     {"$[#-1]", true, 2},  {"$['a']", true, 2},
      {"", false, 0},         {" $", false, 0},      {"$a", false, 0},     {"$.", false, 0},
      {"$.a.", false, 0},     {"$[-1]", false, 0},   {"$[1", false, 0},    {"$[#1]", false, 0},
      {"$[]", false, 0},      {"$['a'x", false, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_path(c.path);
    EXPECT_EQ(p.ok(), c.ok) << c.path;
    if (p.ok()) {
      EXPECT_EQ(p.value().elements.size(), c.elements) << c.path;
    } else {
      EXPECT_NE(p.error().to_string().find("Bad json path: " + c.path), std::string::npos);
    }
  }
  auto big = parse_path("$[4294967297]");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value().elements[1].index, 2147483647);
}

TEST(JsonEdit, ModesCreateFindAndRemove) {
  struct Case {
    std::string doc;
    std::string path;
    EditMode mode;
    std::string out;
  } cases[] = {
      {"{\"a\":1}", "$.b", EditMode::Insert, "{\"a\":1,\"b\":7}"},
      {"{\"a\":1}", "$.a", EditMode::Insert, "{\"a\":1}"},
      {"{\"a\":1}", "$.b", EditMode::Replace, "{\"a\":1}"},
      {"{}", "$.a.b", EditMode::Set, "{\"a\":{\"b\":7}}"},
      {"{}", "$.a[0]", EditMode::Set, "{\"a\":[7]}"},
      {"{}", "$.a[1]", EditMode::Set, "{}"},
      {"[1,2]", "$[#]", EditMode::Set, "[1,2,7]"},
      {"[1,2]", "$[5]", EditMode::Set, "[1,2]"},
      {"[1,2]", "$[#-2]", EditMode::Replace, "[7,2]"},
      {"[1,[2,3]]", "$[1][0]", EditMode::Remove, "[1,[3]]"},
      {"{\"a\":1,\"b\":2}", "$.a", EditMode::Remove, "{\"b\":2}"},
      {"[1]", "$", EditMode::Set, "7"},
  };
  const Bytes seven = {0x13, '7'};
  for (const auto& c : cases) {
    Bytes doc = parse_text(c.doc).value();
    auto path = parse_path(c.path);
    ASSERT_TRUE(path.ok()) << c.path;
    edit(doc, path.value(), c.mode, seven);
    EXPECT_EQ(to_text(doc).value(), c.out) << c.doc << " " << c.path;
  }
  // A long payload moves the headers of every enclosing container.
  Bytes doc = parse_text("{\"a\":[1]}").value();
  const Bytes long_text = parse_text("\"" + std::string(300, 'x') + "\"").value();
  ASSERT_TRUE(edit(doc, parse_path("$.a[0]").value(), EditMode::Set, long_text));
  EXPECT_TRUE(validate(doc, 0, doc.size()).ok());
  EXPECT_EQ(to_text(doc).value(), "{\"a\":[\"" + std::string(300, 'x') + "\"]}");
}

TEST(JsonPatch, MergesByTheMergePatchRules) {
  struct Case {
    std::string target;
    std::string patch;
    std::string out;
  } cases[] = {
      {"{\"a\":1,\"b\":2}", "{\"a\":null}", "{\"b\":2}"},
      {"{\"a\":{\"x\":1,\"y\":2}}", "{\"a\":{\"y\":null,\"z\":3}}", "{\"a\":{\"x\":1,\"z\":3}}"},
      {"{\"a\":1}", "{\"a\":{\"b\":null,\"c\":{\"d\":null,\"e\":1}}}", "{\"a\":{\"c\":{\"e\":1}}}"},
      {"{}", "{\"a\":{\"b\":{\"c\":1}},\"d\":2}", "{\"a\":{\"b\":{\"c\":1}},\"d\":2}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":null}", "{\"a\":2}"},
      {"{}", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"A\":1}", "{\"\\u0041\":2}", "{\"A\":2}"},
      {"{\"a\":1}", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    auto out = merge_patch(parse_text(c.target).value(), parse_text(c.patch).value());
    ASSERT_TRUE(out.ok()) << c.patch;
    EXPECT_EQ(to_text(out.value()).value(), c.out) << c.target << " " << c.patch;
  }
}

}  // namespace
}  // namespace qorda_core::json
