// Vector values: the blob format byte by byte, the text form, conversions,
// the SQL function bodies with their error texts, and the distances' values
// and edge rules. The vectorised kernels are checked against their scalar
// twin on random data within the tolerance stated in kernels.h.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/vector/operations/operations.h"
#include "engine/core/vector/vector.h"

namespace qorda_core::vector {
namespace {

using types::Value;
using types::ValueRef;

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Runs one SQL function; the result as "blob:HEX", "text:...", "real:...",
// "null" or "error:<display text>".
std::string call(std::string_view name, std::vector<Value> args) {
  auto f = resolve_vector_function(name);
  if (!f) return "no such function";
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  auto r = f->call(refs, {});
  if (!r.ok()) return "error:" + r.error().to_string();
  const Value& v = r.value();
  if (v.is_null()) return "null";
  if (v.is_blob()) return "blob:" + hex(v.as_blob());
  if (v.is_text()) return "text:" + std::string(v.as_text().value());
  if (v.is_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "real:%.17g", *v.as_float());
    return buf;
  }
  return "other";
}

Value t(const char* s) { return Value::text(s); }
Value b(std::string_view h) { return Value::blob(unhex(h)); }

TEST(VectorBlob, WrittenBlobsByteByByte) {
  struct Case {
    const char* fn;
    const char* text;
    const char* blob;
  };
  const Case cases[] = {
      {"vector32", "[3]", "00004040"},
      {"vector64", "[1.5]", "000000000000F83F02"},
      {"vector32_sparse", "[0,0,3]", "00004040020000000300000009"},
      {"vector1bit", "[1,-1,1]", "050D03"},
      {"vector8", "[0,255]", "00FF00000000803F00000000000204"},
      {"vector32", "[1,2,3]", "0000803F0000004000004040"},
      {"vector32", "[]", ""},
      {"vector8", "[]", "0000000000000000000004"},
      // 10 dimensions: 2 data bytes, 0x00, spare count 22, tag.
      {"vector1bit", "[1,1,1,1,1,1,1,1,1,1]", "FF03001603"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.fn, {t(c.text)}), std::string("blob:") + c.blob) << c.fn << c.text;
  }
  EXPECT_EQ(call("vector64", {t("[1,2,3]")}).size(), 5u + 50u);
}

TEST(VectorBlob, ReadingShapesAndErrors) {
  struct Case {
    const char* blob;
    const char* expect;  // vector_extract of it
  };
  const Case cases[] = {
      {"", "text:[]"},
      {"000000000000F83F02", "text:[1.5]"},
      {"0000803F00000040", "text:[1,2]"},
      {"0000C03F01", "text:[1.5]"},
      {"0000000009", "text:[]"},
      {"00004040020000000300000009", "text:[0,0,3]"},
      {"050D03", "text:[1,-1,1]"},
      {"001003",
       "error:Invalid argument supplied: f1bit vector data length mismatch: got 0 "
       "expected 0 for 0 dims"},
      {"0000000000000000000004",
       "error:Invalid argument supplied: f8 vector data length mismatch: got 8 expected 8 for 0 "
       "dims"},
      {"03", "error:Conversion error: float1bit vector blob length must be even and non-empty"},
      {"04",
       "error:Conversion error: float8 vector blob must have even length >= 2 (excluding "
       "type byte)"},
      {"0102", "error:Invalid argument supplied: f32 dense vector unexpected data length: 2"},
      {"01020304050609",
       "error:Invalid argument supplied: f32 sparse vector unexpected data length: 6"},
      {"01020304050607", "error:Conversion error: unknown vector type: 7"},
      {"01020304050600", "error:Conversion error: unknown vector type: 0"},
      {"000102", "error:Invalid argument supplied: f64 dense vector unexpected data length: 2"},
      // Blobs that claim more than they hold: a spare-bit count past the
      // blob, a padding count past the blob.
      {"05FF03",
       "error:Invalid argument supplied: f1bit vector data length mismatch: got 0 "
       "expected 0 for 0 dims"},
      {"00FF00000000803F0000000000FF04",
       "error:Invalid argument supplied: f8 vector data length mismatch: got 12 expected 8 for 0 "
       "dims"},
      // Sparse indices out of order or beyond dims are refused.
      {"0000803F0000803F01000000000000000300000009",
       "error:Invalid argument supplied: f32 sparse vector indices must be strictly increasing "
       "and below its dimensions"},
      {"0000803F0500000003000000"
       "09",
       "error:Invalid argument supplied: f32 sparse vector indices must be strictly increasing "
       "and below its dimensions"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("vector_extract", {b(c.blob)}), c.expect) << c.blob;
  EXPECT_EQ(call("vector_extract", {b("0000000000000000")}), "text:[0,0]");
}

// A sparse blob may claim any 32-bit dimension count in five bytes;
// spreading such a vector into dense elements is refused, not attempted.
TEST(VectorBlob, HugeSparseDimensionsAreRefusedWhenSpreadOut) {
  const Value huge = b("000000F809");  // no entries, 0xF8000000 dimensions
  EXPECT_EQ(call("vector_extract", {huge}), "error:Runtime error: string or blob too big");
  EXPECT_EQ(call("vector32", {huge}), "error:Runtime error: string or blob too big");
  EXPECT_EQ(call("vector1bit", {huge}), "error:Runtime error: string or blob too big");
  // Sparse operations stay sparse and work.
  EXPECT_EQ(call("vector32_sparse", {huge}), "blob:000000F809");
  EXPECT_EQ(call("vector_distance_l2", {huge, huge}), "real:0");
}

TEST(VectorBlob, TagOneIsReadAndDroppedOnWrite) {
  EXPECT_EQ(call("vector32", {b("0000C03F01")}), "blob:0000C03F");
  EXPECT_EQ(call("vector32", {b("0000C03F")}), "blob:0000C03F");
}

TEST(VectorText, ParsingAndPrinting) {
  struct Case {
    const char* fn;
    const char* text;
    const char* expect;  // vector_extract of the result
  };
  const Case cases[] = {
      {"vector32", "  [ 1 , 2.5 ,-3e2 ]  ", "[1,2.5,-300]"},
      {"vector32", "[.5, 5., +1]", "[0.5,5,1]"},
      {"vector32", "[0.1]", "[0.1]"},
      {"vector32", "[1e20]", "[100000000000000000000]"},
      {"vector32", "[1e-7]", "[0.0000001]"},
      {"vector32", "[-0]", "[-0]"},
      {"vector64", "[1e39]", "[1000000000000000000000000000000000000000]"},
      {"vector64", "[0.1]", "[0.1]"},
      {"vector32", "[ ]", "[]"},
      {"vector64", "[]", "[]"},
      {"vector32_sparse", "[]", "[]"},
      {"vector32", "\xc2\xa0[1]\xe3\x80\x80", "[1]"},
      {"vector32_sparse", "[0, 1.5, 0, -0, 2]", "[0,1.5,0,0,2]"},
      {"vector1bit", "[0.3, 0, -1, 2]", "[1,-1,-1,1]"},
      {"vector8", "[1, 1, 1]", "[1,1,1]"},
      {"vector8", "[0, 255]", "[0,255]"},
  };
  for (const auto& c : cases) {
    auto blob = call(c.fn, {t(c.text)});
    ASSERT_EQ(blob.rfind("blob:", 0), 0u) << c.fn << c.text << " " << blob;
    EXPECT_EQ(call("vector_extract", {b(blob.substr(5))}), std::string("text:") + c.expect)
        << c.fn << c.text;
  }
}

TEST(VectorText, RefusedTexts) {
  const char* bad[] = {"[", "1,2", "[1,2", "(1,2)", "[1,,2]", "[1,2,]", "[1 2]", "[0x10]", "[inf]",
                       "[nan]", "[1e39]", "", "[e5]", "[1e]", "[-]", "[.]", "[1.2.3]", "]",
                       // E2 80 then a byte that is no continuation: not a space.
                       "\xe2\x80\x05[1]", "[1]\xe2\x80\x05"};
  for (const char* s : bad) {
    EXPECT_EQ(call("vector32", {t(s)}), "error:Conversion error: Invalid vector value") << s;
  }
  EXPECT_EQ(call("vector1bit", {t("[]")}),
            "error:Conversion error: empty vector not supported for this type");
  EXPECT_EQ(call("vector8", {t("[1e39]")}), "error:Conversion error: Invalid vector value");
}

TEST(VectorText, SparseEntriesOneBitAndQuantisedBytes) {
  // Sparse from [0,1.5,0,-0,2]: dims 5, entries (1,1.5) and (4,2).
  EXPECT_EQ(call("vector32_sparse", {t("[0, 1.5, 0, -0, 2]")}),
            "blob:0000C03F00000040010000000400000005000000"
            "09");
  // 1-bit from [0.3,0,-1,2]: byte 0x09.
  EXPECT_EQ(call("vector1bit", {t("[0.3, 0, -1, 2]")}), "blob:090C03");
  // 8-bit from [1,1,1]: scale 0, bias 1, bytes 0.
  EXPECT_EQ(call("vector8", {t("[1,1,1]")}), "blob:00000000000000000000803F000104");
  // 8-bit from [0,1,2]: scale = 2/255 in single precision, bytes 0,127,255.
  float scale = 2.0f / 255.0f;
  std::vector<std::uint8_t> want = {0, 127, 255, 0};
  want.resize(12);
  std::memcpy(want.data() + 4, &scale, 4);
  want.insert(want.end(), {0, 1, 4});
  EXPECT_EQ(call("vector8", {t("[0,1,2]")}), "blob:" + hex(want));
}

TEST(VectorConvert, BetweenTypes) {
  struct Case {
    const char* inner_fn;
    const char* text;
    const char* outer_fn;
    const char* expect;  // vector_extract
  };
  const Case cases[] = {
      {"vector32", "[1,0,2]", "vector32_sparse", "[1,0,2]"},
      {"vector32_sparse", "[1,0,2]", "vector32", "[1,0,2]"},
      {"vector32_sparse", "[1,0,2]", "vector64", "[1,0,2]"},
      {"vector1bit", "[1,-1]", "vector32", "[1,-1]"},
      {"vector1bit", "[1,-1]", "vector64", "[1,-1]"},
      {"vector64", "[0.1,-2]", "vector32", "[0.1,-2]"},
      {"vector64", "[0.5,0,-1]", "vector1bit", "[1,-1,-1]"},
      {"vector64", "[0,0.25]", "vector32_sparse", "[0,0.25]"},
      {"vector8", "[0,255]", "vector64", "[0,255]"},
      {"vector8", "[0,255]", "vector1bit", "[-1,1]"},
      {"vector32_sparse", "[0,3]", "vector1bit", "[-1,1]"},
  };
  for (const auto& c : cases) {
    auto inner = call(c.inner_fn, {t(c.text)});
    ASSERT_EQ(inner.rfind("blob:", 0), 0u) << inner;
    auto outer = call(c.outer_fn, {b(inner.substr(5))});
    ASSERT_EQ(outer.rfind("blob:", 0), 0u) << outer;
    EXPECT_EQ(call("vector_extract", {b(outer.substr(5))}), std::string("text:") + c.expect)
        << c.inner_fn << c.text << " -> " << c.outer_fn;
  }
  // 1-bit to 8-bit: bytes 0 and 255, scale 2/255, bias -1.
  auto bits = call("vector1bit", {t("[-1,1]")}).substr(5);
  float scale = 2.0f / 255.0f, bias = -1.0f;
  std::vector<std::uint8_t> want = {0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(want.data() + 4, &scale, 4);
  std::memcpy(want.data() + 8, &bias, 4);
  want.insert(want.end(), {0, 2, 4});
  EXPECT_EQ(call("vector8", {b(bits)}), "blob:" + hex(want));
}

TEST(VectorFunctions, ArgumentErrors) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    const char* expect;
  };
  const std::string ce = "error:Conversion error: ", ia = "error:Invalid argument supplied: ";
  const Case cases[] = {
      {"vector32", {Value::null()}, "Invalid vector type"},
      {"vector32", {Value::integer(1)}, "Invalid vector type"},
      {"vector32", {Value::from_f64(1.5)}, "Invalid vector type"},
      {"vector", {t("[1]"), t("[2]")}, "vector32 requires exactly one argument"},
      {"vector32", {}, "vector32 requires exactly one argument"},
      {"vector32_sparse", {}, "vector32_sparse requires exactly one argument"},
      {"vector64", {}, "vector64 requires exactly one argument"},
      {"vector8", {}, "vector8 requires exactly one argument"},
      {"vector1bit", {}, "vector1bit requires exactly one argument"},
      {"vector_extract", {}, "vector_extract requires exactly one argument"},
      {"vector_extract", {t("[1]")}, "Expected blob value"},
      {"vector_extract", {Value::null()}, "Expected blob value"},
      {"vector_concat", {t("[1]")}, "concat requires exactly two arguments"},
      {"vector_concat", {t("[1]"), t("[1]"), t("[1]")}, "concat requires exactly two arguments"},
      {"vector_slice", {t("[1]")}, "vector_slice requires exactly three arguments"},
      {"vector_distance_cos", {t("[1]")}, "vector_distance_cos requires exactly two arguments"},
      {"vector_distance_l2", {t("[1]")}, "distance_l2 requires exactly two arguments"},
      {"vector_distance_dot", {t("[1]")}, "distance_dot requires exactly two arguments"},
      {"vector_distance_jaccard", {t("[1]")}, "distance_jaccard requires exactly two arguments"},
      {"vector_distance_cos", {Value::null(), t("[1]")}, "Invalid vector type"},
      {"vector_distance_cos", {t("[1,2]"), t("[1,2,3]")}, "Vectors must have the same dimensions"},
      {"vector_distance_cos",
       {b("000000000000F03F02"), t("[1]")},
       "Vectors must be of the same type"},
      {"vector_distance_cos",
       {b("000000000000F03F02"), t("[1,2]")},
       "Vectors must have the same dimensions"},
      {"vector_distance_l2",
       {b("010F03"), b("010F03")},
       "L2 distance is not supported for float1bit vectors"},
  };
  for (const auto& c : cases) {
    // Only the arity errors of concat and slice are invalid-argument errors.
    const std::string_view e = c.expect;
    const bool invalid_arg = e.starts_with("concat ") || e.starts_with("vector_slice requires");
    EXPECT_EQ(call(c.fn, c.args), (invalid_arg ? ia : ce) + c.expect) << c.fn;
  }
}

TEST(VectorFunctions, SliceAndConcat) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    const char* expect;  // extract of the blob, or the error
  };
  const std::string ce = "error:Conversion error: ", ia = "error:Invalid argument supplied: ";
  const Case cases[] = {
      {"vector_slice", {t("[1,2,3,4]"), Value::integer(1), Value::integer(3)}, "[2,3]"},
      {"vector_slice", {t("[1,2,3,4]"), Value::integer(2), Value::integer(2)}, "[]"},
      {"vector_concat", {t("[1]"), t("[2,3]")}, "[1,2,3]"},
  };
  for (const auto& c : cases) {
    auto got = call(c.fn, c.args);
    ASSERT_EQ(got.rfind("blob:", 0), 0u) << got;
    EXPECT_EQ(call("vector_extract", {b(got.substr(5))}), std::string("text:") + c.expect);
  }
  const Case errors[] = {
      {"vector_slice",
       {t("[1,2,3,4]"), Value::integer(1), Value::integer(5)},
       "C:vector_slice range out of bounds"},
      {"vector_slice",
       {t("[1,2,3,4]"), Value::integer(3), Value::integer(1)},
       "I:start index must not be greater than end index"},
      {"vector_slice",
       {t("[1,2,3,4]"), Value::integer(-1), Value::integer(2)},
       "I:start index and end_index must be non-negative"},
      {"vector_slice",
       {t("[1,2,3,4]"), Value::from_f64(1.0), Value::integer(2)},
       "I:start index must be an integer"},
      {"vector_slice",
       {t("[1,2,3,4]"), Value::integer(1), Value::text("2")},
       "I:end_index must be an integer"},
      {"vector_slice",
       {b("010F03"), Value::integer(0), Value::integer(1)},
       "C:vector_slice is not supported for float1bit/float8 vectors"},
      {"vector_slice",
       {b("010F03"), Value::integer(0), Value::integer(9)},
       "C:vector_slice range out of bounds"},
      {"vector_concat", {t("[1]"), b("000000000000F03F02")}, "C:Mismatched vector types"},
      {"vector_concat", {t("[]"), b("02")}, "C:Mismatched vector types"},
      {"vector_concat",
       {b("010F03"), b("010F03")},
       "C:vector_concat is not supported for float1bit/float8 vectors"},
  };
  for (const auto& c : errors) {
    const std::string e = c.expect;
    EXPECT_EQ(call(c.fn, c.args), (e[0] == 'C' ? ce : ia) + e.substr(2)) << c.expect;
  }
  // Sparse slice: [0,5,0,7][1,3) is dims 2 with the entry (0,5).
  auto sp = call("vector32_sparse", {t("[0,5,0,7]")}).substr(5);
  EXPECT_EQ(call("vector_slice", {b(sp), Value::integer(1), Value::integer(3)}),
            "blob:0000A040000000000200000009");
  // Sparse concat: dims 4, entries (1,1) and (2,2).
  auto x = call("vector32_sparse", {t("[0,1]")}).substr(5);
  auto y = call("vector32_sparse", {t("[2,0]")}).substr(5);
  auto joined = call("vector_concat", {b(x), b(y)});
  EXPECT_EQ(joined,
            "blob:0000803F00000040010000000200000004000000"
            "09");
  EXPECT_EQ(call("vector_extract", {b(joined.substr(5))}), "text:[0,1,2,0]");
}

TEST(VectorDistance, ValuesAndEdges) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    double expect;  // NaN: NULL
    double tolerance;
  };
  const double nul = std::nan("");
  auto sp = [](const char* s) { return b(call("vector32_sparse", {t(s)}).substr(5)); };
  auto bits = [](const char* s) { return b(call("vector1bit", {t(s)}).substr(5)); };
  auto q8 = [](const char* s) { return b(call("vector8", {t(s)}).substr(5)); };
  const Case cases[] = {
      {"vector_distance_cos", {t("[1,0]"), t("[0,1]")}, 1, 0},
      {"vector_distance_cos", {t("[1,2]"), t("[2,4]")}, 0, 1e-6},
      {"vector_distance_cos", {t("[1,0]"), t("[-1,0]")}, 2, 0},
      {"vector_distance_cos", {t("[0,0]"), t("[0,0]")}, 0, 0},
      {"vector_distance_cos", {t("[0,0]"), t("[1,1]")}, 1, 0},
      {"vector_distance_cos", {t("[]"), t("[]")}, 0, 0},
      {"vector_distance_cos", {sp("[0,0]"), sp("[0,0]")}, nul, 0},
      {"vector_distance_cos", {sp("[0,0]"), sp("[1,1]")}, nul, 0},
      {"vector_distance_cos", {sp("[1,0,2]"), sp("[0,3,4]")}, 1 - 8 / (std::sqrt(5.0) * 5), 1e-6},
      {"vector_distance_cos", {b("0F0803"), b("050803")}, 2, 0},
      {"vector_distance_cos", {q8("[0,255]"), q8("[0,255]")}, 0, 1e-12},
      {"vector_distance_cos", {q8("[0,0]"), q8("[0,255]")}, nul, 0},
      {"vector_distance_cos", {t("[1,2]"), t("[1,2]")}, 0, 1e-6},
      {"vector_distance_l2", {t("[0,0]"), t("[3,4]")}, 5, 1e-6},
      {"vector_distance_l2", {t("[]"), t("[]")}, 0, 0},
      {"vector_distance_l2", {sp("[0,3]"), sp("[4,0]")}, 5, 1e-6},
      {"vector_distance_l2", {b("000000000000000002"), b("000000000000F03F02")}, 1, 0},
      {"vector_distance_l2", {q8("[0,255]"), q8("[255,0]")}, std::sqrt(2.0) * 255, 1e-9},
      {"vector_distance_dot", {t("[1,2]"), t("[3,4]")}, -11, 0},
      {"vector_distance_dot", {sp("[1,2,0]"), sp("[3,0,5]")}, -3, 0},
      {"vector_distance_dot",
       {bits("[1,1,1,1,1,1,1,1,1,1]"), bits("[1,1,1,1,1,1,1,1,1,1]")},
       -10,
       0},
      {"vector_distance_dot",
       {bits("[1,1,1,1,1,1,1,1,1,1]"), bits("[-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]")},
       10,
       0},
      {"vector_distance_dot", {q8("[0,255]"), q8("[0,255]")}, -65025, 1e-6},
      {"vector_distance_jaccard", {t("[1,2]"), t("[2,1]")}, 0.5, 0},
      {"vector_distance_jaccard", {t("[0,0]"), t("[0,0]")}, nul, 0},
      {"vector_distance_jaccard", {sp("[1,0]"), sp("[0,-1]")}, 2, 0},
      {"vector_distance_jaccard", {b("000000000000F03F02"), b("000000000000004002")}, 0.5, 0},
      {"vector_distance_jaccard", {bits("[1,1,-1]"), bits("[1,-1,1]")}, 1 - 1.0 / 3, 1e-15},
      {"vector_distance_jaccard", {bits("[-1,-1]"), bits("[-1,-1]")}, nul, 0},
      {"vector_distance_jaccard", {q8("[0,255]"), q8("[255,255]")}, 0.5, 1e-12},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.fn, c.args);
    if (std::isnan(c.expect)) {
      EXPECT_EQ(got, "null") << c.fn;
      continue;
    }
    ASSERT_EQ(got.rfind("real:", 0), 0u) << c.fn << " " << got;
    EXPECT_NEAR(std::stod(got.substr(5)), c.expect, c.tolerance) << c.fn;
  }
  // The dot distance of two empty vectors is negative zero.
  auto e = Vector::from_f32({});
  double d = vector_distance_dot(e, e).value();
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(std::signbit(d));
}

// Random vectors of several lengths (tails of every size), compared between
// the chosen kernels and the scalar twin.
TEST(VectorDistance, VectorisedKernelsAgreeWithScalarTwin) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {1u, 7u, 15u, 16u, 17u, 33u, 384u, 1000u}) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<float> x(n), y(n);
      std::vector<double> xd(n), yd(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = u(rng), y[i] = u(rng), xd[i] = x[i], yd[i] = y[i];
      // The sum of the terms' magnitudes bounds the rounding of a dot product.
      double mag = 0;
      for (std::size_t i = 0; i < n; ++i) mag += std::fabs(xd[i] * yd[i]);
      for (auto [a, bv, rel] : {std::tuple{Vector::from_f32(x), Vector::from_f32(y), 1e-5},
                                std::tuple{Vector::from_f64(xd), Vector::from_f64(yd), 1e-12}}) {
        const double cos = vector_distance_cos(a, bv, Kernel::Scalar).value();
        EXPECT_NEAR(vector_distance_cos(a, bv).value(), cos, rel) << n;
        const double l2 = vector_distance_l2(a, bv, Kernel::Scalar).value();
        EXPECT_NEAR(vector_distance_l2(a, bv).value(), l2, rel * (1 + l2)) << n;
        EXPECT_NEAR(vector_distance_dot(a, bv).value(),
                    vector_distance_dot(a, bv, Kernel::Scalar).value(), rel * (1 + mag))
            << n;
      }
      // A vector against itself: 0 or a tiny positive number.
      const double self = vector_distance_cos(Vector::from_f32(x), Vector::from_f32(x)).value();
      EXPECT_GE(self, 0.0);
      EXPECT_LT(self, 1e-5);
    }
  }
  EXPECT_NE(std::string(best_kernel_name()), "");
}

TEST(VectorDistance, BorrowedBlobsAtAnyAlignment) {
  // A blob view may start at any byte of a record.
  std::vector<std::uint8_t> buf(1 + 4 * 20);
  for (int i = 0; i < 20; ++i) {
    float v = static_cast<float>(i + 1);
    std::memcpy(buf.data() + 1 + 4 * i, &v, 4);
  }
  auto a = Vector::from_blob(std::span(buf).subspan(1)).value();
  std::vector<float> same(20);
  for (int i = 0; i < 20; ++i) same[i] = static_cast<float>(i + 1);
  EXPECT_NEAR(vector_distance_l2(a, Vector::from_f32(same)).value(), 0.0, 1e-9);
  EXPECT_FALSE(a.is_owned());
}

}  // namespace
}  // namespace qorda_core::vector
