#include "engine/core/io/aegis.h"

#include <initializer_list>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <cpuid.h>
#endif

namespace qorda_core::io::aegis {

namespace {

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
// CPUID leaf 7's VAES bit (ECX bit 9); the compiler's feature query does
// not know it on every version.
bool cpu_has_vaes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (c & (1u << 9)) != 0;
}
#endif

// What the processor has, asked once: the answer does not change. The
// compiler's queries of AVX2 and AVX-512F include the operating system's
// saving of the wide registers.
struct Features {
  bool aesni = false, vaes256 = false, vaes512 = false;
  Features() {
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
    aesni = aesni_backend() != nullptr && __builtin_cpu_supports("aes") &&
            __builtin_cpu_supports("sse4.1");
    vaes256 =
        aesni && vaes256_backend() != nullptr && __builtin_cpu_supports("avx2") && cpu_has_vaes();
    vaes512 = vaes256 && vaes512_backend() != nullptr && __builtin_cpu_supports("avx512f");
#endif
  }
};

const Features& features() {
  static const Features f;
  return f;
}

const BackendTable& table(Backend b) {
  if (!available(b)) b = default_backend();
  switch (b) {
    case Backend::Vaes512:
      return *vaes512_backend();
    case Backend::Vaes256:
      return *vaes256_backend();
    case Backend::AesNi:
      return *aesni_backend();
    case Backend::Portable:
      break;
  }
  return portable_backend();
}

}  // namespace

bool available(Backend b) {
  const Features& f = features();
  switch (b) {
    case Backend::Portable:
      return true;
    case Backend::AesNi:
      return f.aesni;
    case Backend::Vaes256:
      return f.vaes256;
    case Backend::Vaes512:
      return f.vaes512;
  }
  return false;
}

Backend default_backend() {
  for (Backend b : {Backend::Vaes512, Backend::Vaes256, Backend::AesNi}) {
    if (available(b)) return b;
  }
  return Backend::Portable;
}

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Portable:
      return "portable";
    case Backend::AesNi:
      return "aes-ni";
    case Backend::Vaes256:
      return "vaes-256";
    case Backend::Vaes512:
      return "vaes-512";
  }
  return "?";
}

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
