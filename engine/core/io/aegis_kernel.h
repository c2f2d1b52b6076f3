// The AEGIS family as one template over the AES-round back-end (`Ops`) and
// the degree of parallelism D: AEGIS-128L and AEGIS-256 are the D = 1 cases
// of AEGIS-128X and AEGIS-256X (their context separators are all zero).
// Included only by the back-end files (aegis_portable.cpp, aegis_aesni.cpp,
// aegis_vaes256.cpp, aegis_vaes512.cpp), each of which instantiates it with
// Ops of its own, so no two share an instantiation (each is compiled for
// its own instruction set).
//
// `Ops` gives: kLanes, the 16-byte lanes one Block holds (1, or 2 and 4 for
// the wide vector back-ends); Block; zero; load and store (kLanes * 16
// bytes); bcast (16 bytes into every lane); first (16 bytes into lane 0,
// the other lanes zero); keep_first (lane 0 kept, the others zeroed); xor_;
// and_; round (one AES encryption round per lane: SubBytes, ShiftRows,
// MixColumns, then the round key XORed in). A state of D lanes keeps each
// of its words as D / kLanes Blocks, lanes in order, so a message block's
// bytes load straight into them.
//
// Invariant: a decryption that fails its tag leaves the output zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/io/aegis.h"

namespace qorda_core::io::aegis::kernel {

inline constexpr std::uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr std::uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

inline void le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The separator of lane i among D: Byte(i) || Byte(D - 1), zero padded.
inline void context_block(std::uint8_t out[16], int i, int d) {
  std::memset(out, 0, 16);
  out[0] = static_cast<std::uint8_t>(i);
  out[1] = static_cast<std::uint8_t>(d - 1);
}

// The separators of the L lanes of Block w, lanes w * L .. w * L + L - 1.
template <class Ops, int D>
typename Ops::Block context_blocks(int w) {
  constexpr int L = Ops::kLanes;
  std::uint8_t c[16 * L];
  for (int l = 0; l < L; ++l) context_block(c + 16 * l, w * L + l, D);
  return Ops::load(c);
}

// Every lane's tag of a state whose tag words are `a` (and `b` for 256-bit
// tags), lane i's at out + i * tag_len. Lanes are split out through memory:
// the tags are made once per message.
template <class Ops, int W>
void split_tags(const typename Ops::Block* a, const typename Ops::Block* b, std::uint8_t* out,
                std::size_t tag_len) {
  constexpr int L = Ops::kLanes;
  std::uint8_t ta[16 * L], tb[16 * L];
  for (int w = 0; w < W; ++w) {
    Ops::store(ta, a[w]);
    if (tag_len == 32) Ops::store(tb, b[w]);
    for (int l = 0; l < L; ++l) {
      std::uint8_t* lane = out + static_cast<std::size_t>(w * L + l) * tag_len;
      std::memcpy(lane, ta + 16 * l, 16);
      if (tag_len == 32) std::memcpy(lane + 16, tb + 16 * l, 16);
    }
  }
}

// AEGIS-128X with D lanes (D = 1: AEGIS-128L). Rate: 32 * D bytes.
template <class Ops, int D>
struct State128 {
  using B = typename Ops::Block;
  using OpsT = Ops;
  static constexpr int L = Ops::kLanes;
  static constexpr int W = D / L;  // Blocks per word
  static_assert(W * L == D, "the lanes of a Block divide the state's");
  static constexpr std::size_t kRate = 32 * D;
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::size_t kLanes = D;
  static constexpr std::size_t kKey = 16;
  static constexpr std::size_t kNonce = 16;
  B v[8][W];

  void update(const B* m0, const B* m1) {
    for (int i = 0; i < W; ++i) {
      const B t = v[7][i];
      v[7][i] = Ops::round(v[6][i], v[7][i]);
      v[6][i] = Ops::round(v[5][i], v[6][i]);
      v[5][i] = Ops::round(v[4][i], v[5][i]);
      v[4][i] = Ops::round(v[3][i], Ops::xor_(v[4][i], m1[i]));
      v[3][i] = Ops::round(v[2][i], v[3][i]);
      v[2][i] = Ops::round(v[1][i], v[2][i]);
      v[1][i] = Ops::round(v[0][i], v[1][i]);
      v[0][i] = Ops::round(t, Ops::xor_(v[0][i], m0[i]));
    }
  }
  // One rate-sized block of bytes: the first half feeds word 0 of every
  // lane, the second half word 4.
  void update_bytes(const std::uint8_t* p) {
    B m0[W], m1[W];
    for (int i = 0; i < W; ++i) {
      m0[i] = Ops::load(p + 16 * L * i);
      m1[i] = Ops::load(p + 16 * D + 16 * L * i);
    }
    update(m0, m1);
  }
  void init(const std::uint8_t* key, const std::uint8_t* nonce) {
    const B k = Ops::bcast(key), n = Ops::bcast(nonce);
    const B c0 = Ops::bcast(kC0), c1 = Ops::bcast(kC1);
    B ctx[W];
    for (int i = 0; i < W; ++i) {
      ctx[i] = context_blocks<Ops, D>(i);
      v[0][i] = Ops::xor_(k, n);
      v[1][i] = c1;
      v[2][i] = c0;
      v[3][i] = c1;
      v[4][i] = Ops::xor_(k, n);
      v[5][i] = Ops::xor_(k, c0);
      v[6][i] = Ops::xor_(k, c1);
      v[7][i] = Ops::xor_(k, c0);
    }
    B nv[W], kv[W];
    for (int i = 0; i < W; ++i) nv[i] = n, kv[i] = k;
    for (int r = 0; r < 10; ++r) {
      for (int i = 0; i < W; ++i) {
        v[3][i] = Ops::xor_(v[3][i], ctx[i]);
        v[7][i] = Ops::xor_(v[7][i], ctx[i]);
      }
      update(nv, kv);
    }
  }
  void keystream(B* z0, B* z1) const {
    for (int i = 0; i < W; ++i) {
      z0[i] = Ops::xor_(Ops::xor_(v[6][i], v[1][i]), Ops::and_(v[2][i], v[3][i]));
      z1[i] = Ops::xor_(Ops::xor_(v[2][i], v[5][i]), Ops::and_(v[6][i], v[7][i]));
    }
  }
  void enc(std::uint8_t* out, const std::uint8_t* in) {
    B z0[W], z1[W], t0[W], t1[W];
    keystream(z0, z1);
    for (int i = 0; i < W; ++i) {
      t0[i] = Ops::load(in + 16 * L * i);
      t1[i] = Ops::load(in + 16 * D + 16 * L * i);
    }
    for (int i = 0; i < W; ++i) {
      Ops::store(out + 16 * L * i, Ops::xor_(t0[i], z0[i]));
      Ops::store(out + 16 * D + 16 * L * i, Ops::xor_(t1[i], z1[i]));
    }
    update(t0, t1);
  }
  void dec(std::uint8_t* out, const std::uint8_t* in) {
    B z0[W], z1[W], t0[W], t1[W];
    keystream(z0, z1);
    for (int i = 0; i < W; ++i) {
      t0[i] = Ops::xor_(Ops::load(in + 16 * L * i), z0[i]);
      t1[i] = Ops::xor_(Ops::load(in + 16 * D + 16 * L * i), z1[i]);
    }
    for (int i = 0; i < W; ++i) {
      Ops::store(out + 16 * L * i, t0[i]);
      Ops::store(out + 16 * D + 16 * L * i, t1[i]);
    }
    update(t0, t1);
  }
  // The tag from the state after Repeat(7, Update(t, t)) with t = V[2] ^ u.
  void squeeze(const std::uint8_t u[16]) {
    const B ub = Ops::bcast(u);
    B t[W];
    for (int i = 0; i < W; ++i) t[i] = Ops::xor_(v[2][i], ub);
    for (int r = 0; r < 7; ++r) update(t, t);
  }
  // Every lane's tag: 16 bytes (words 0..6) or 32 (0..3, then 4..7).
  void lane_tags(std::uint8_t* out, std::size_t tag_len) const {
    B a[W], b[W];
    for (int i = 0; i < W; ++i) {
      if (tag_len == 16) {
        a[i] = v[0][i];
        for (int j = 1; j < 7; ++j) a[i] = Ops::xor_(a[i], v[j][i]);
      } else {
        a[i] = v[0][i], b[i] = v[4][i];
        for (int j = 1; j < 4; ++j)
          a[i] = Ops::xor_(a[i], v[j][i]), b[i] = Ops::xor_(b[i], v[j + 4][i]);
      }
    }
    split_tags<Ops, W>(a, b, out, tag_len);
  }
  void finalize(std::uint64_t ad_bits, std::uint64_t msg_bits, std::uint8_t* tag,
                std::size_t tag_len) {
    std::uint8_t u[16];
    le64(u, ad_bits);
    le64(u + 8, msg_bits);
    squeeze(u);
    std::uint8_t all[32 * D], acc[32] = {};
    lane_tags(all, tag_len);
    for (int i = 0; i < D; ++i) {
      for (std::size_t b = 0; b < tag_len; ++b) acc[b] ^= all[i * tag_len + b];
    }
    std::memcpy(tag, acc, tag_len);
  }
  void finalize_mac(std::uint64_t data_bits, std::uint8_t* tag, std::size_t tag_len) {
    std::uint8_t u[16];
    le64(u, data_bits);
    le64(u + 8, tag_len * 8);
    squeeze(u);
    std::uint8_t all[32 * D];
    lane_tags(all, tag_len);
    if (D > 1) {
      // Every lane's tag (lane 0's too for 128-bit tags, as the MAC
      // defines it) is absorbed into lane 0, 32 bytes per update.
      const std::size_t from = tag_len == 16 ? 0 : tag_len;
      const std::size_t len = D * tag_len - from;
      for (std::size_t off = 0; off < len; off += 32) {
        B m0[W], m1[W];
        for (int i = 0; i < W; ++i) m0[i] = m1[i] = Ops::zero();
        m0[0] = Ops::first(all + from + off);
        m1[0] = Ops::first(all + from + off + 16);
        update(m0, m1);
      }
      std::uint8_t w[16];
      le64(w, D);
      le64(w + 8, tag_len * 8);
      B t[W];
      for (int i = 0; i < W; ++i) t[i] = Ops::zero();
      t[0] = Ops::keep_first(Ops::xor_(v[2][0], Ops::bcast(w)));
      for (int r = 0; r < 7; ++r) update(t, t);
      lane_tags(all, tag_len);
    }
    std::memcpy(tag, all, tag_len);
  }
};

// AEGIS-256X with D lanes (D = 1: AEGIS-256). Rate: 16 * D bytes.
template <class Ops, int D>
struct State256 {
  using B = typename Ops::Block;
  using OpsT = Ops;
  static constexpr int L = Ops::kLanes;
  static constexpr int W = D / L;  // Blocks per word
  static_assert(W * L == D, "the lanes of a Block divide the state's");
  static constexpr std::size_t kRate = 16 * D;
  static constexpr std::size_t kBlocks = 6;
  static constexpr std::size_t kLanes = D;
  static constexpr std::size_t kKey = 32;
  static constexpr std::size_t kNonce = 32;
  B v[6][W];

  void update(const B* m) {
    for (int i = 0; i < W; ++i) {
      const B t = v[5][i];
      v[5][i] = Ops::round(v[4][i], v[5][i]);
      v[4][i] = Ops::round(v[3][i], v[4][i]);
      v[3][i] = Ops::round(v[2][i], v[3][i]);
      v[2][i] = Ops::round(v[1][i], v[2][i]);
      v[1][i] = Ops::round(v[0][i], v[1][i]);
      v[0][i] = Ops::round(t, Ops::xor_(v[0][i], m[i]));
    }
  }
  void update_bytes(const std::uint8_t* p) {
    B m[W];
    for (int i = 0; i < W; ++i) m[i] = Ops::load(p + 16 * L * i);
    update(m);
  }
  void init(const std::uint8_t* key, const std::uint8_t* nonce) {
    const B k0 = Ops::bcast(key), k1 = Ops::bcast(key + 16);
    const B n0 = Ops::bcast(nonce), n1 = Ops::bcast(nonce + 16);
    const B c0 = Ops::bcast(kC0), c1 = Ops::bcast(kC1);
    B ctx[W];
    for (int i = 0; i < W; ++i) {
      ctx[i] = context_blocks<Ops, D>(i);
      v[0][i] = Ops::xor_(k0, n0);
      v[1][i] = Ops::xor_(k1, n1);
      v[2][i] = c1;
      v[3][i] = c0;
      v[4][i] = Ops::xor_(k0, c0);
      v[5][i] = Ops::xor_(k1, c1);
    }
    B seq[4][W];
    for (int i = 0; i < W; ++i) {
      seq[0][i] = k0;
      seq[1][i] = k1;
      seq[2][i] = Ops::xor_(k0, n0);
      seq[3][i] = Ops::xor_(k1, n1);
    }
    for (int r = 0; r < 4; ++r) {
      for (const B* m : seq) {
        for (int i = 0; i < W; ++i) {
          v[3][i] = Ops::xor_(v[3][i], ctx[i]);
          v[5][i] = Ops::xor_(v[5][i], ctx[i]);
        }
        update(m);
      }
    }
  }
  void keystream(B* z) const {
    for (int i = 0; i < W; ++i)
      z[i] =
          Ops::xor_(Ops::xor_(Ops::xor_(v[1][i], v[4][i]), v[5][i]), Ops::and_(v[2][i], v[3][i]));
  }
  void enc(std::uint8_t* out, const std::uint8_t* in) {
    B z[W], x[W];
    keystream(z);
    for (int i = 0; i < W; ++i) x[i] = Ops::load(in + 16 * L * i);
    for (int i = 0; i < W; ++i) Ops::store(out + 16 * L * i, Ops::xor_(x[i], z[i]));
    update(x);
  }
  void dec(std::uint8_t* out, const std::uint8_t* in) {
    B z[W], x[W];
    keystream(z);
    for (int i = 0; i < W; ++i) x[i] = Ops::xor_(Ops::load(in + 16 * L * i), z[i]);
    for (int i = 0; i < W; ++i) Ops::store(out + 16 * L * i, x[i]);
    update(x);
  }
  void squeeze(const std::uint8_t u[16]) {
    const B ub = Ops::bcast(u);
    B t[W];
    for (int i = 0; i < W; ++i) t[i] = Ops::xor_(v[3][i], ub);
    for (int r = 0; r < 7; ++r) update(t);
  }
  void lane_tags(std::uint8_t* out, std::size_t tag_len) const {
    B a[W], b[W];
    for (int i = 0; i < W; ++i) {
      if (tag_len == 16) {
        a[i] = v[0][i];
        for (int j = 1; j < 6; ++j) a[i] = Ops::xor_(a[i], v[j][i]);
      } else {
        a[i] = Ops::xor_(Ops::xor_(v[0][i], v[1][i]), v[2][i]);
        b[i] = Ops::xor_(Ops::xor_(v[3][i], v[4][i]), v[5][i]);
      }
    }
    split_tags<Ops, W>(a, b, out, tag_len);
  }
  void finalize(std::uint64_t ad_bits, std::uint64_t msg_bits, std::uint8_t* tag,
                std::size_t tag_len) {
    std::uint8_t u[16];
    le64(u, ad_bits);
    le64(u + 8, msg_bits);
    squeeze(u);
    std::uint8_t all[32 * D], acc[32] = {};
    lane_tags(all, tag_len);
    for (int i = 0; i < D; ++i) {
      for (std::size_t b = 0; b < tag_len; ++b) acc[b] ^= all[i * tag_len + b];
    }
    std::memcpy(tag, acc, tag_len);
  }
  void finalize_mac(std::uint64_t data_bits, std::uint8_t* tag, std::size_t tag_len) {
    std::uint8_t u[16];
    le64(u, data_bits);
    le64(u + 8, tag_len * 8);
    squeeze(u);
    std::uint8_t all[32 * D];
    lane_tags(all, tag_len);
    if (D > 1) {
      // The other lanes' tags go into lane 0, 16 bytes per update.
      const std::size_t len = (D - 1) * tag_len;
      for (std::size_t off = 0; off < len; off += 16) {
        B m[W];
        for (int i = 0; i < W; ++i) m[i] = Ops::zero();
        m[0] = Ops::first(all + tag_len + off);
        update(m);
      }
      std::uint8_t w[16];
      le64(w, D);
      le64(w + 8, tag_len * 8);
      B t[W];
      for (int i = 0; i < W; ++i) t[i] = Ops::zero();
      t[0] = Ops::keep_first(Ops::xor_(v[3][0], Ops::bcast(w)));
      for (int r = 0; r < 7; ++r) update(t);
      lane_tags(all, tag_len);
    }
    std::memcpy(tag, all, tag_len);
  }
};
// The whole-message operations over one state kind.
template <class S>
struct Driver {
  static void absorb_all(S& s, const std::uint8_t* p, std::size_t n) {
    std::size_t off = 0;
    for (; off + S::kRate <= n; off += S::kRate) s.update_bytes(p + off);
    if (off < n) {
      std::uint8_t pad[S::kRate] = {};
      std::memcpy(pad, p + off, n - off);
      s.update_bytes(pad);
    }
  }
  static void encrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
                      std::size_t ad_len, const std::uint8_t* msg, std::size_t msg_len,
                      std::uint8_t* ct, std::uint8_t* tag, std::size_t tag_len) {
    S s;
    s.init(key, nonce);
    absorb_all(s, ad, ad_len);
    std::size_t off = 0;
    for (; off + S::kRate <= msg_len; off += S::kRate) s.enc(ct + off, msg + off);
    if (off < msg_len) {
      std::uint8_t pad[S::kRate] = {}, out[S::kRate];
      std::memcpy(pad, msg + off, msg_len - off);
      s.enc(out, pad);
      std::memcpy(ct + off, out, msg_len - off);
    }
    s.finalize(std::uint64_t{ad_len} * 8, std::uint64_t{msg_len} * 8, tag, tag_len);
  }
  static bool decrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
                      std::size_t ad_len, const std::uint8_t* ct, std::size_t ct_len,
                      const std::uint8_t* tag, std::size_t tag_len, std::uint8_t* msg) {
    S s;
    s.init(key, nonce);
    absorb_all(s, ad, ad_len);
    std::size_t off = 0;
    for (; off + S::kRate <= ct_len; off += S::kRate) s.dec(msg + off, ct + off);
    if (off < ct_len) {
      // DecPartial: the padded ciphertext's keystream XOR, truncated, is
      // the plaintext tail; the state absorbs that tail zero padded.
      const std::size_t rest = ct_len - off;
      std::uint8_t pad[S::kRate] = {}, out[S::kRate];
      std::memcpy(pad, ct + off, rest);
      S probe = s;
      probe.enc(out, pad);  // out = pad ^ keystream
      std::memset(out + rest, 0, S::kRate - rest);
      std::memcpy(msg + off, out, rest);
      s.update_bytes(out);
    }
    std::uint8_t expected[32];
    s.finalize(std::uint64_t{ad_len} * 8, std::uint64_t{ct_len} * 8, expected, tag_len);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < tag_len; ++i) diff |= expected[i] ^ tag[i];
    if (diff != 0) {
      if (ct_len != 0) std::memset(msg, 0, ct_len);
      return false;
    }
    return true;
  }
  static void mac(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* data,
                  std::size_t len, std::uint8_t* tag, std::size_t tag_len) {
    S s;
    s.init(key, nonce);
    absorb_all(s, data, len);
    s.finalize_mac(std::uint64_t{len} * 8, tag, tag_len);
  }
  // The state as bytes, V[j][i] at (j * D + i) * 16.
  static void init_state(const std::uint8_t* key, const std::uint8_t* nonce, std::uint8_t* out) {
    S s;
    s.init(key, nonce);
    save(s, out);
  }
  static void update_state(std::uint8_t* state, const std::uint8_t* m) {
    S s;
    constexpr std::size_t lanes = S::kLanes, per = S::L;
    for (std::size_t j = 0; j < S::kBlocks; ++j)
      for (std::size_t i = 0; i < lanes / per; ++i)
        s.v[j][i] = S::OpsT::load(state + (j * lanes + i * per) * 16);
    s.update_bytes(m);
    save(s, state);
  }
  static void save(const S& s, std::uint8_t* out) {
    constexpr std::size_t lanes = S::kLanes, per = S::L;
    for (std::size_t j = 0; j < S::kBlocks; ++j)
      for (std::size_t i = 0; i < lanes / per; ++i)
        S::OpsT::store(out + (j * lanes + i * per) * 16, s.v[j][i]);
  }
};

}  // namespace qorda_core::io::aegis::kernel
