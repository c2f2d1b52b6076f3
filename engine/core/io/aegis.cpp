#include "engine/core/io/aegis.h"

namespace qorda_core::io::aegis {

namespace {

const BackendTable& table(Backend b) {
  if (b == Backend::AesNi && aesni_available()) return *aesni_backend();
  return portable_backend();
}

}  // namespace

std::size_t key_size(Variant v) {
  switch (v) {
    case Variant::A128L:
    case Variant::A128X2:
    case Variant::A128X4:
      return 16;
    case Variant::A256:
    case Variant::A256X2:
    case Variant::A256X4:
      return 32;
  }
  return 0;
}

std::size_t state_size(Variant v) {
  switch (v) {
    case Variant::A128L:
      return 8 * 16;
    case Variant::A128X2:
      return 8 * 2 * 16;
    case Variant::A128X4:
      return 8 * 4 * 16;
    case Variant::A256:
      return 6 * 16;
    case Variant::A256X2:
      return 6 * 2 * 16;
    case Variant::A256X4:
      return 6 * 4 * 16;
  }
  return 0;
}

bool aesni_available() {
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
  // Once per process: the answer does not change.
  static const bool has = aesni_backend() != nullptr && __builtin_cpu_supports("aes") &&
                          __builtin_cpu_supports("sse4.1");
  return has;
#else
  return false;
#endif
}

Backend default_backend() { return aesni_available() ? Backend::AesNi : Backend::Portable; }

void encrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
             std::size_t ad_len, const std::uint8_t* msg, std::size_t msg_len, std::uint8_t* ct,
             std::uint8_t* tag, std::size_t tag_len, Backend b) {
  table(b).encrypt(v, key, nonce, ad, ad_len, msg, msg_len, ct, tag, tag_len);
}

bool decrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
             std::size_t ad_len, const std::uint8_t* ct, std::size_t ct_len,
             const std::uint8_t* tag, std::size_t tag_len, std::uint8_t* msg, Backend b) {
  return table(b).decrypt(v, key, nonce, ad, ad_len, ct, ct_len, tag, tag_len, msg);
}

void mac(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* data,
         std::size_t len, std::uint8_t* tag, std::size_t tag_len, Backend b) {
  table(b).mac(v, key, nonce, data, len, tag, tag_len);
}

void aes_round(const std::uint8_t in[16], const std::uint8_t rk[16], std::uint8_t out[16],
               Backend b) {
  table(b).aes_round(in, rk, out);
}

void init_state(Variant v, const std::uint8_t* key, const std::uint8_t* nonce, std::uint8_t* state,
                Backend b) {
  table(b).init_state(v, key, nonce, state);
}

void update_state(Variant v, std::uint8_t* state, const std::uint8_t* m, Backend b) {
  table(b).update_state(v, state, m);
}

}  // namespace qorda_core::io::aegis
