// The page cipher layer: cipher names, keys from hexadecimal, the sealed
// page layouts, the encryption header of page 1, damaged pages and the raw
// pair with associated data, for all eight ciphers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/io/encryption.h"

namespace qorda_core::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr CipherMode kAll[] = {
    CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis256,   CipherMode::Aegis128L,
    CipherMode::Aegis128X2, CipherMode::Aegis128X4, CipherMode::Aegis256X2, CipherMode::Aegis256X4};

Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

EncryptionContext ctx_for(CipherMode m, std::size_t page = 4096, std::uint8_t fill = 0x5a) {
  Bytes key(key_size(m), fill);
  auto c = EncryptionContext::create(m, key, page);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.value();
}

// A page-sized image; page 1 begins with the SQLite header.
Bytes page_image(std::size_t size, std::uint64_t page_no) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + page_no);
  if (page_no == 1) std::memcpy(p.data(), "SQLite format 3", 16);
  return p;
}

Bytes as_bytes(const BufferRef& b) { return Bytes(b->data(), b->data() + b->len()); }

std::string err_of(const VarloError& e) { return e.to_string(); }

TEST(CipherMode, TheTable) {
  struct Row {
    CipherMode m;
    const char* debug;
    const char* display;
    const char* algorithm;
    std::size_t key, nonce, reserved;
    std::uint8_t id;
  };
  const Row rows[] = {
      {CipherMode::Aes128Gcm, "Aes128Gcm", "aes128gcm", "AES-128-GCM", 16, 12, 28, 1},
      {CipherMode::Aes256Gcm, "Aes256Gcm", "aes256gcm", "AES-256-GCM", 32, 12, 28, 2},
      {CipherMode::Aegis256, "Aegis256", "aegis256", "AEGIS-256", 32, 32, 48, 3},
      {CipherMode::Aegis128L, "Aegis128L", "aegis128l", "AEGIS-128L", 16, 16, 32, 6},
      {CipherMode::Aegis128X2, "Aegis128X2", "aegis128x2", "AEGIS-128X2", 16, 16, 32, 7},
      {CipherMode::Aegis128X4, "Aegis128X4", "aegis128x4", "AEGIS-128X4", 16, 16, 32, 8},
      {CipherMode::Aegis256X2, "Aegis256X2", "aegis256x2", "AEGIS-256X2", 32, 32, 48, 4},
      {CipherMode::Aegis256X4, "Aegis256X4", "aegis256x4", "AEGIS-256X4", 32, 32, 48, 5},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cipher_debug_name(r.m), r.debug);
    EXPECT_EQ(cipher_display_name(r.m), r.display);
    EXPECT_EQ(cipher_algorithm_name(r.m), r.algorithm);
    EXPECT_EQ(key_size(r.m), r.key) << r.debug;
    EXPECT_EQ(nonce_size(r.m), r.nonce) << r.debug;
    EXPECT_EQ(tag_size(r.m), 16u) << r.debug;
    EXPECT_EQ(reserved_bytes(r.m), r.reserved) << r.debug;
    EXPECT_EQ(cipher_id(r.m), r.id) << r.debug;
    EXPECT_EQ(mode_from_cipher_id(r.id), r.m) << r.debug;
    // The display form parses back to the same mode.
    EXPECT_EQ(cipher_mode_from_name(r.display).value(), r.m);
  }
  EXPECT_EQ(mode_from_cipher_id(0), CipherMode::None);
  EXPECT_EQ(mode_from_cipher_id(9), CipherMode::None);
  EXPECT_EQ(reserved_bytes(CipherMode::None), 0u);
}

TEST(CipherMode, Names) {
  struct Case {
    const char* text;
    CipherMode m;  // None: refused
  };
  const Case cases[] = {
      {"AEGIS_128L", CipherMode::Aegis128L},
      {"AES-128-GCM", CipherMode::Aes128Gcm},
      {"aegis128L", CipherMode::Aegis128L},
      {"AEGIS-256X4", CipherMode::Aegis256X4},
      {"aes_256_gcm", CipherMode::Aes256Gcm},
      {"aegis-128x2", CipherMode::Aegis128X2},
      {"aes-128_gcm", CipherMode::None},
      {"aes128-gcm", CipherMode::None},
      {"aegis-256-x4", CipherMode::None},
      {" aes128gcm", CipherMode::None},
      {"aes-192-gcm", CipherMode::None},
      {"none", CipherMode::None},
      {"", CipherMode::None},
      {"aegis128gcm", CipherMode::None},
  };
  for (const Case& c : cases) {
    auto r = cipher_mode_from_name(c.text);
    if (c.m == CipherMode::None) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(err_of(r.error()),
                std::string("Invalid argument supplied: Unknown cipher name: ") + c.text);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), c.m) << c.text;
    }
  }
}

TEST(EncryptionKey, FromHex) {
  const std::string k32(32, 'a'), k64 = std::string(32, 'F') + std::string(32, '0');
  auto a = EncryptionKey::from_hex_string(" \t" + k32 + "\n");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().size(), 16u);
  auto b = EncryptionKey::from_hex_string(k64 + "\r\n");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().size(), 32u);
  EXPECT_EQ(b.value().bytes()[0], 0xff);
  struct Bad {
    std::string text;
    std::string error;
  };
  std::string g = k32;
  g[3] = 'g';
  const Bad bad[] = {
      {std::string(31, '1'), "Invalid hex string: Odd number of digits"},
      {std::string(40, '1'), "Hex string must decode to exactly 16 or 32 bytes, got 20"},
      {std::string(30, '1'), "Hex string must decode to exactly 16 or 32 bytes, got 15"},
      {g, "Invalid hex string: Invalid character 'g' at position 3"},
      {"", "Hex string must decode to exactly 16 or 32 bytes, got 0"},
  };
  for (const Bad& c : bad) {
    auto r = EncryptionKey::from_hex_string(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(err_of(r.error()), "Invalid argument supplied: " + c.error) << c.text;
  }
}

TEST(EncryptionContext, KeySizes) {
  const Bytes k16(16, 1), k32(32, 1);
  auto a = EncryptionContext::create(CipherMode::Aes256Gcm, k16, 4096);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(err_of(a.error()),
            "Invalid argument supplied: Invalid key size for Aes256Gcm: expected 32 bytes, got 16");
  for (const Bytes* k : {&k16, &k32}) {
    auto n = EncryptionContext::create(CipherMode::None, *k, 4096);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(err_of(n.error()),
              "Invalid argument supplied: Invalid key size for None: expected 0 bytes, got " +
                  std::to_string(k->size()));
  }
  for (CipherMode m : kAll) {
    EXPECT_TRUE(EncryptionContext::create(m, key_size(m) == 16 ? k16 : k32, 4096).ok());
    EXPECT_FALSE(EncryptionContext::create(m, key_size(m) == 16 ? k32 : k16, 4096).ok());
  }
}

// Layout, fresh nonces, the zeroed reserved tail and the clear header, for
// every cipher and a few page sizes.
TEST(EncryptionContext, PageRoundTripAndLayout) {
  for (CipherMode m : kAll) {
    for (std::size_t size : {512u, 4096u, 65536u}) {
      const EncryptionContext c = ctx_for(m, size);
      const std::size_t r = reserved_bytes(m);
      for (std::uint64_t no : {1u, 2u, 77u}) {
        const Bytes plain = page_image(size, no);
        const Bytes s1 = as_bytes(c.encrypt_page(plain, no).value());
        const Bytes s2 = as_bytes(c.encrypt_page(plain, no).value());
        ASSERT_EQ(s1.size(), size);
        EXPECT_NE(s1, s2) << "fresh nonce per seal";
        EXPECT_NE(Bytes(s1.end() - nonce_size(m), s1.end()),
                  Bytes(s2.end() - nonce_size(m), s2.end()));
        for (const Bytes& stored : {s1, s2}) {
          const Bytes back = as_bytes(c.decrypt_page(stored, no).value());
          EXPECT_TRUE(std::equal(plain.begin(), plain.end() - r, back.begin()))
              << cipher_debug_name(m) << " page " << no;
          EXPECT_EQ(Bytes(back.end() - r, back.end()), Bytes(r, 0));
        }
        if (no == 1) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(s1.data()), 5), "Qorda");
          EXPECT_EQ(s1[5], 0);
          EXPECT_EQ(s1[6], cipher_id(m));
          EXPECT_EQ(Bytes(s1.begin() + 7, s1.begin() + 16), Bytes(9, 0));
          EXPECT_EQ(Bytes(s1.begin() + 16, s1.begin() + 100),
                    Bytes(plain.begin() + 16, plain.begin() + 100));
        }
      }
    }
  }
  // The tag and nonce offsets of a 4096-byte page.
  struct Offsets {
    CipherMode m;
    std::size_t tag, nonce;
  };
  for (const Offsets& o :
       {Offsets{CipherMode::Aes256Gcm, 4068, 4084}, Offsets{CipherMode::Aegis256, 4048, 4064},
        Offsets{CipherMode::Aegis128L, 4064, 4080}}) {
    EXPECT_EQ(4096 - reserved_bytes(o.m), o.tag);
    EXPECT_EQ(4096 - nonce_size(o.m), o.nonce);
  }
}

// A changed byte anywhere (ciphertext, tag, nonce, the clear header of page
// 1), another key, and a page read under another page number all fail
// authentication; nothing of the page is handed out.
TEST(EncryptionContext, DamagedPagesFailAuthentication) {
  for (CipherMode m : kAll) {
    const EncryptionContext c = ctx_for(m, 1024);
    const EncryptionContext other = ctx_for(m, 1024, 0x5b);
    const std::string fail =
        std::string(cipher_algorithm_name(m)) + " decryption failed: invalid tag";
    for (std::uint64_t no : {1u, 9u}) {
      const Bytes stored = as_bytes(c.encrypt_page(page_image(1024, no), no).value());
      std::vector<std::size_t> spots = {no == 1 ? 100u : 0u, 500, 1024 - reserved_bytes(m),
                                        1024 - nonce_size(m), 1023};
      if (no == 1) spots.insert(spots.end(), {16, 20, 56, 99});
      for (std::size_t at : spots) {
        Bytes bad = stored;
        bad[at] ^= 0x01;
        auto r = c.decrypt_page(bad, no);
        ASSERT_FALSE(r.ok()) << cipher_debug_name(m) << " byte " << at;
        EXPECT_EQ(err_of(r.error()), "Internal error: " + fail);
      }
      auto wrong = other.decrypt_page(stored, no);
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(err_of(wrong.error()), "Internal error: " + fail);
    }
    const Bytes p5 = as_bytes(c.encrypt_page(page_image(1024, 5), 5).value());
    auto swapped = c.decrypt_page(p5, 6);
    ASSERT_FALSE(swapped.ok()) << cipher_debug_name(m);
    EXPECT_EQ(err_of(swapped.error()), "Internal error: " + fail);
    // Page 1's image elsewhere, and another page's image as page 1.
    const Bytes p1 = as_bytes(c.encrypt_page(page_image(1024, 1), 1).value());
    EXPECT_FALSE(c.decrypt_page(p1, 2).ok());
    EXPECT_EQ(err_of(c.decrypt_page(p5, 1).error()),
              "Internal error: Invalid Qorda header: prefix mismatch");
  }
}

TEST(EncryptionContext, PageOneHeaderChecks) {
  const EncryptionContext c = ctx_for(CipherMode::Aes256Gcm);
  const Bytes stored = as_bytes(c.encrypt_page(page_image(4096, 1), 1).value());
  struct Case {
    std::size_t at;
    std::uint8_t value;
    std::string error;
  };
  const Case cases[] = {
      {0, 'S', "Internal error: Invalid Qorda header: prefix mismatch"},
      {5, 1, "Internal error: Unsupported Qorda header version: expected 0, got 1"},
      {6, 0, "Invalid argument supplied: Unknown cipher ID: 0"},
      {6, 9, "Invalid argument supplied: Unknown cipher ID: 9"},
      {6, 3,
       "Internal error: Cipher mode mismatch: expected Aes256Gcm (ID 2), got Aegis256 (ID 3)"},
      {10, 1, "Internal error: Invalid Qorda header: unused bytes must be zero"},
  };
  for (const Case& k : cases) {
    Bytes bad = stored;
    bad[k.at] = k.value;
    auto r = c.decrypt_page(bad, 1);
    ASSERT_FALSE(r.ok()) << k.at;
    EXPECT_EQ(err_of(r.error()), k.error);
  }
  // An AEGIS-256 page 1 read under AES-256-GCM: refused before decrypting.
  const Bytes aegis =
      as_bytes(ctx_for(CipherMode::Aegis256).encrypt_page(page_image(4096, 1), 1).value());
  EXPECT_EQ(err_of(c.decrypt_page(aegis, 1).error()),
            "Internal error: Cipher mode mismatch: expected Aes256Gcm (ID 2), got Aegis256 (ID 3)");
  // A plain page 1.
  EXPECT_EQ(err_of(c.decrypt_page(page_image(4096, 1), 1).error()),
            "Internal error: Invalid Qorda header: prefix mismatch");
  // Preconditions.
  EXPECT_EQ(err_of(c.encrypt_page(Bytes(4095), 2).error()),
            "Internal error: Page data must be exactly 4096 bytes");
  EXPECT_EQ(err_of(c.encrypt_page(Bytes(4096), 1).error()),
            "Internal error: Page 1 must start with SQLite header");
  EXPECT_EQ(err_of(c.decrypt_page(Bytes(100), 2).error()),
            "Internal error: Encrypted page data must be exactly 4096 bytes");
}

TEST(EncryptionContext, RawPair) {
  const Bytes ad = {1, 2, 3}, other_ad = {1, 2, 4};
  for (CipherMode m : kAll) {
    const EncryptionContext c = ctx_for(m);
    auto empty = c.encrypt_raw_with_ad({}, ad).value();
    EXPECT_EQ(empty.first.size(), 16u);
    EXPECT_EQ(empty.second.size(), nonce_size(m));
    EXPECT_TRUE(c.decrypt_raw_with_ad(empty.first, empty.second, ad).value().empty());
    EXPECT_FALSE(c.decrypt_raw_with_ad(empty.first, empty.second, other_ad).ok());
    const Bytes msg = page_image(1000, 3);
    auto sealed = c.encrypt_raw_with_ad(msg, ad).value();
    Bytes out = {9, 9, 9};
    ASSERT_TRUE(c.decrypt_raw_with_ad_into(sealed.first, sealed.second, ad, out).ok());
    EXPECT_EQ(out, msg);
    sealed.first[10] ^= 4;
    EXPECT_FALSE(c.decrypt_raw_with_ad_into(sealed.first, sealed.second, ad, out).ok());
    EXPECT_TRUE(out.empty()) << "no plaintext of a failed message";
  }
  const EncryptionContext a256 = ctx_for(CipherMode::Aegis256);
  EXPECT_EQ(err_of(a256.decrypt_raw_with_ad(Bytes(40), Bytes(12), {}).error()),
            "Internal error: Invalid nonce size for AEGIS-256: expected 32, got 12");
  EXPECT_EQ(err_of(a256.decrypt_raw_with_ad(Bytes(15), Bytes(32), {}).error()),
            "Internal error: Ciphertext too short for AEGIS-256");
  const EncryptionContext g128 = ctx_for(CipherMode::Aes128Gcm);
  EXPECT_EQ(err_of(g128.decrypt_raw_with_ad(Bytes(15), Bytes(12), {}).error()),
            "Internal error: AES-128-GCM decryption failed: invalid tag");
}

// Known answers: AES-GCM test cases 1 and 2 of the GCM definition (zero key
// and IV), and an AEGIS-128L vector, through the raw decryption.
TEST(EncryptionContext, KnownAnswers) {
  const EncryptionContext g =
      EncryptionContext::create(CipherMode::Aes128Gcm, Bytes(16), 4096).value();
  EXPECT_TRUE(g.decrypt_raw_with_ad(hex("58e2fccefa7e3061367f1d57a4e7455a"), Bytes(12), {})
                  .value()
                  .empty());
  EXPECT_EQ(
      g.decrypt_raw_with_ad(hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"),
                            Bytes(12), {})
          .value(),
      Bytes(16, 0));
  const EncryptionContext a =
      EncryptionContext::create(CipherMode::Aegis128L, hex("10010000000000000000000000000000"),
                                4096)
          .value();
  EXPECT_EQ(
      a.decrypt_raw_with_ad(hex("79d94593d8c2119d7e8fd9b8fc775c04b3dba849b2701effbe32c7f0fab7"),
                            hex("10000200000000000000000000000000"), hex("0001020304050607"))
          .value(),
      hex("000102030405060708090a0b0c0d"));
}

TEST(EncryptionContext, SameKey) {
  for (CipherMode m : kAll) {
    EXPECT_TRUE(ctx_for(m).same_key(ctx_for(m, 8192)));
    EXPECT_FALSE(ctx_for(m).same_key(ctx_for(m, 4096, 0x11)));
  }
  EXPECT_FALSE(ctx_for(CipherMode::Aegis128L).same_key(ctx_for(CipherMode::Aegis128X2)));
}

}  // namespace
}  // namespace qorda_core::io
