// The AEGIS ciphers against their published test vectors (tests/data/aegis,
// one JSON file per variant, the MAC's and the AES round's), on every
// back-end this machine has: the portable one always, AES-NI and the 256-
// and 512-bit vector AES ones when present.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/io/aegis.h"

namespace qorda_core::io::aegis {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

std::string data_dir() {
  const char* env = std::getenv("OMBRY_SOURCE_DIR");
  return std::string(env ? env : OMBRY_SOURCE_DIR) + "/engine/core/io/tests/data/aegis/";
}

json load(const std::string& file) {
  std::ifstream in(data_dir() + file);
  EXPECT_TRUE(in.good()) << "missing " << data_dir() + file;
  if (!in.good()) return json::array();
  return json::parse(in);
}

Bytes hex(const json& v) {
  const std::string s = v.get<std::string>();
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Backend> backends() {
  std::vector<Backend> b;
  for (Backend x : {Backend::Portable, Backend::AesNi, Backend::Vaes256, Backend::Vaes512}) {
    if (available(x)) b.push_back(x);
  }
  return b;
}

const char* name(Backend b) { return backend_name(b); }

struct VariantFile {
  Variant v;
  const char* file;
  int lanes;
  int words;
};
constexpr VariantFile kFiles[] = {
    {Variant::A128L, "aegis-128l-test-vectors.json", 1, 8},
    {Variant::A128X2, "aegis-128x2-test-vectors.json", 2, 8},
    {Variant::A128X4, "aegis-128x4-test-vectors.json", 4, 8},
    {Variant::A256, "aegis-256-test-vectors.json", 1, 6},
    {Variant::A256X2, "aegis-256x2-test-vectors.json", 2, 6},
    {Variant::A256X4, "aegis-256x4-test-vectors.json", 4, 6},
};

TEST(Aegis, AesRoundVector) {
  const json cases = load("aesround-test-vector.json");
  ASSERT_FALSE(cases.empty());
  for (Backend b : backends()) {
    for (const json& c : cases) {
      const Bytes in = hex(c["in"]), rk = hex(c["rk"]), want = hex(c["out"]);
      std::uint8_t out[16];
      aes_round(in.data(), rk.data(), out, b);
      EXPECT_EQ(Bytes(out, out + 16), want) << name(b);
    }
  }
}

// Encryption, decryption and both tag lengths of every vector; the
// vectors marked with an error must fail to verify and leave no plaintext.
TEST(Aegis, EveryVariantVector) {
  int checked = 0;
  for (const VariantFile& f : kFiles) {
    const json cases = load(f.file);
    ASSERT_FALSE(cases.empty()) << f.file;
    for (Backend b : backends()) {
      for (const json& c : cases) {
        const std::string label =
            std::string(f.file) + " / " + c["name"].get<std::string>() + " / " + name(b);
        if (!c.contains("tag128")) continue;  // a state vector: below
        const Bytes key = hex(c["key"]), nonce = hex(c["nonce"]), ad = hex(c["ad"]);
        const Bytes ct = hex(c["ct"]);
        for (const char* tag_name : {"tag128", "tag256"}) {
          const Bytes tag = hex(c[tag_name]);
          Bytes msg(ct.size(), 0xAA);
          const bool ok = decrypt(f.v, key.data(), nonce.data(), ad.data(), ad.size(), ct.data(),
                                  ct.size(), tag.data(), tag.size(), msg.data(), b);
          if (c.contains("error")) {
            EXPECT_FALSE(ok) << label << " " << tag_name;
            EXPECT_EQ(msg, Bytes(ct.size(), 0)) << label;
            ++checked;
            continue;
          }
          const Bytes want = hex(c["msg"]);
          EXPECT_TRUE(ok) << label << " " << tag_name;
          EXPECT_EQ(msg, want) << label;
          Bytes out(want.size()), out_tag(tag.size());
          encrypt(f.v, key.data(), nonce.data(), ad.data(), ad.size(), want.data(), want.size(),
                  out.data(), out_tag.data(), out_tag.size(), b);
          EXPECT_EQ(out, ct) << label;
          EXPECT_EQ(out_tag, tag) << label << " " << tag_name;
          ++checked;
        }
      }
    }
  }
  EXPECT_GE(checked, 40);
}

// The published states: one Update of the plain variants, and the state
// after Init of the parallel ones.
TEST(Aegis, StateVectors) {
  for (const VariantFile& f : kFiles) {
    const json cases = load(f.file);
    for (Backend b : backends()) {
      Bytes key, nonce;
      for (const json& c : cases) {
        const std::string label =
            std::string(f.file) + " / " + c["name"].get<std::string>() + " / " + name(b);
        if (c["name"] == "Update Test Vector") {
          Bytes state, m;
          for (int j = 0; j < f.words; ++j) {
            const Bytes w = hex(c["S" + std::to_string(j)]);
            state.insert(state.end(), w.begin(), w.end());
          }
          if (f.words == 8) {
            m = hex(c["M0"]);
            const Bytes m1 = hex(c["M1"]);
            m.insert(m.end(), m1.begin(), m1.end());
          } else {
            m = hex(c["M"]);
          }
          update_state(f.v, state.data(), m.data(), b);
          for (int j = 0; j < f.words; ++j) {
            EXPECT_EQ(Bytes(state.begin() + 16 * j, state.begin() + 16 * (j + 1)),
                      hex(c["S" + std::to_string(j) + "_2"]))
                << label << " word " << j;
          }
        } else if (c["name"] == "Initial State") {
          key = hex(c["key"]);
          nonce = hex(c["nonce"]);
        } else if (c["name"] == "Initial State (after initialization)") {
          ASSERT_FALSE(key.empty()) << label;
          Bytes state(state_size(f.v));
          init_state(f.v, key.data(), nonce.data(), state.data(), b);
          for (int j = 0; j < f.words; ++j) {
            for (int i = 0; i < f.lanes; ++i) {
              const std::size_t at = static_cast<std::size_t>(j * f.lanes + i) * 16;
              const std::string word = "V[" + std::to_string(j) + "," + std::to_string(i) + "]";
              EXPECT_EQ(Bytes(state.begin() + at, state.begin() + at + 16), hex(c[word]))
                  << label << " " << word;
            }
          }
        }
      }
    }
  }
}

TEST(Aegis, MacVectors) {
  const json cases = load("aegismac-test-vectors.json");
  ASSERT_EQ(cases.size(), 6u);
  const Variant order[] = {Variant::A128L, Variant::A128X2, Variant::A128X4,
                           Variant::A256,  Variant::A256X2, Variant::A256X4};
  for (Backend b : backends()) {
    for (const json& c : cases) {
      const std::string n = c["name"].get<std::string>();
      const std::string suffix = n.substr(9, n.find(' ') - 9);  // "128L", "256X2", ...
      const char* names[] = {"128L", "128X2", "128X4", "256", "256X2", "256X4"};
      Variant v = Variant::A128L;
      bool found = false;
      for (int i = 0; i < 6; ++i) {
        if (suffix == names[i]) v = order[i], found = true;
      }
      ASSERT_TRUE(found) << n;
      const Bytes key = hex(c["key"]), nonce = hex(c["nonce"]), data = hex(c["data"]);
      for (const char* tag_name : {"tag128", "tag256"}) {
        const Bytes want = hex(c[tag_name]);
        Bytes tag(want.size());
        mac(v, key.data(), nonce.data(), data.data(), data.size(), tag.data(), tag.size(), b);
        EXPECT_EQ(tag, want) << n << " " << tag_name << " " << name(b);
      }
    }
  }
}

// Every back-end agrees with the portable one on every length around the
// rate boundaries (32 to 128 bytes a block, 16 to 64 for the 256 family),
// in place too, and opens what the portable one sealed.
TEST(Aegis, BackendsAgreeOnEveryLength) {
  if (!aesni_available()) GTEST_SKIP() << "no AES round instruction on this processor";
  const Variant all[] = {Variant::A128L, Variant::A128X2, Variant::A128X4,
                         Variant::A256,  Variant::A256X2, Variant::A256X4};
  Bytes key(32), nonce(32), data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i), nonce[i] = ~key[i];
  for (Backend be : backends()) {
    if (be == Backend::Portable) continue;
    for (Variant v : all) {
      for (std::size_t len : {0u,  1u,   15u,  16u,  17u,  31u,  32u,  33u,  63u,  64u,
                              65u, 127u, 128u, 129u, 255u, 256u, 257u, 300u, 511u, 600u}) {
        const std::string label = std::string(name(be)) + " variant " +
                                  std::to_string(static_cast<int>(v)) + " length " +
                                  std::to_string(len);
        const Bytes msg(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
        for (std::size_t tag_len : {16u, 32u}) {
          Bytes a(len), b = msg;
          std::uint8_t ta[32], tb[32];
          encrypt(v, key.data(), nonce.data(), data.data(), len / 2, msg.data(), len, a.data(), ta,
                  tag_len, Backend::Portable);
          encrypt(v, key.data(), nonce.data(), data.data(), len / 2, b.data(), len, b.data(), tb,
                  tag_len, be);
          EXPECT_EQ(a, b) << label;
          EXPECT_EQ(Bytes(ta, ta + tag_len), Bytes(tb, tb + tag_len)) << label;
          Bytes back(len);
          EXPECT_TRUE(decrypt(v, key.data(), nonce.data(), data.data(), len / 2, a.data(), len, ta,
                              tag_len, back.data(), be))
              << label;
          EXPECT_EQ(back, msg) << label;
          std::uint8_t ma[32], mb[32];
          mac(v, key.data(), nonce.data(), msg.data(), len, ma, tag_len, Backend::Portable);
          mac(v, key.data(), nonce.data(), msg.data(), len, mb, tag_len, be);
          EXPECT_EQ(Bytes(ma, ma + tag_len), Bytes(mb, mb + tag_len)) << label << " mac";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qorda_core::io::aegis
