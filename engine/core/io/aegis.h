// The AEGIS authenticated ciphers: AEGIS-128L, -128X2, -128X4, -256,
// -256X2 and -256X4, with 128- or 256-bit tags, and the AEGIS MAC. Four
// back-ends compute the same bytes: the processor's 128-bit AES round
// instruction (x86-64 AES-NI), the 256- and 512-bit vector AES rounds
// (VAES with AVX2, VAES with AVX-512F: several lanes of the parallel
// variants per instruction), and a portable one (S-box lookups, so not
// constant-time: only for processors without the instruction). The widest
// the processor has is used, detected once. Stateless: any thread may call
// anything at once. Buffers may not overlap except `msg`/`ct` of one call,
// which may be equal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorda_core::io::aegis {

enum class Variant : std::uint8_t { A128L, A128X2, A128X4, A256, A256X2, A256X4 };

// Key and nonce bytes: 16 for the 128 family, 32 for the 256 family.
std::size_t key_size(Variant v);
inline std::size_t nonce_size(Variant v) { return key_size(v); }

// In order of width: a back-end needs what every one before it needs.
enum class Backend : std::uint8_t { Portable, AesNi, Vaes256, Vaes512 };

// Whether this build and this processor can run the back-end.
bool available(Backend b);
inline bool aesni_available() { return available(Backend::AesNi); }
// The widest available back-end. A call naming one that is not available
// runs on this one instead.
Backend default_backend();
// "portable", "aes-ni", "vaes-256", "vaes-512".
const char* backend_name(Backend b);

// `ct` gets msg_len bytes, `tag` tag_len (16 or 32) bytes.
void encrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
             std::size_t ad_len, const std::uint8_t* msg, std::size_t msg_len, std::uint8_t* ct,
             std::uint8_t* tag, std::size_t tag_len, Backend b = default_backend());
// True when the tag verifies (compared in constant time); `msg` then holds
// the ct_len plaintext bytes. On false `msg` is all zero.
bool decrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
             std::size_t ad_len, const std::uint8_t* ct, std::size_t ct_len,
             const std::uint8_t* tag, std::size_t tag_len, std::uint8_t* msg,
             Backend b = default_backend());
void mac(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* data,
         std::size_t len, std::uint8_t* tag, std::size_t tag_len, Backend b = default_backend());

// The building blocks, for checking a back-end against published states.
// A state is its words V[j][i] (word j of lane i), 16 bytes each, at
// (j * lanes + i) * 16: 8 words for the 128 family, 6 for the 256 family.
std::size_t state_size(Variant v);
void aes_round(const std::uint8_t in[16], const std::uint8_t rk[16], std::uint8_t out[16],
               Backend b);
void init_state(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, std::uint8_t* state,
                Backend b);
// One Update with one rate-sized message block (32 bytes per lane for the
// 128 family, 16 for the 256 family).
void update_state(Variant v, std::uint8_t* state, const std::uint8_t* m, Backend b);

// One back-end's entry points (aegis.cpp dispatches to them).
struct BackendTable {
  void (*encrypt)(Variant, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                  std::size_t, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                  std::size_t);
  bool (*decrypt)(Variant, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                  std::size_t, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                  std::uint8_t*);
  void (*mac)(Variant, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
              std::uint8_t*, std::size_t);
  void (*aes_round)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
  void (*init_state)(Variant, const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
  void (*update_state)(Variant, std::uint8_t*, const std::uint8_t*);
};
const BackendTable& portable_backend();
// Null when the build has no such path (not x86-64).
const BackendTable* aesni_backend();
const BackendTable* vaes256_backend();
const BackendTable* vaes512_backend();

}  // namespace qorda_core::io::aegis
