// The entry-point table of one AEGIS back-end, generated from the kernel
// for the back-end's Ops: `Ops` for the one-lane variants (and the AES
// round), `Ops2` for the two-lane ones, `Ops4` for the four-lane ones (a
// wide back-end gives Ops whose Blocks hold several lanes). Included once
// by each back-end file, after it has defined its Ops.
#pragma once

#include "engine/core/io/aegis_kernel.h"

namespace qorda_core::io::aegis::kernel {

template <class Ops, class Ops2 = Ops, class Ops4 = Ops2>
struct Table {
  template <class F>
  static void with(Variant v, F&& f) {
    switch (v) {
      case Variant::A128L:
        return f(Driver<State128<Ops, 1>>{});
      case Variant::A128X2:
        return f(Driver<State128<Ops2, 2>>{});
      case Variant::A128X4:
        return f(Driver<State128<Ops4, 4>>{});
      case Variant::A256:
        return f(Driver<State256<Ops, 1>>{});
      case Variant::A256X2:
        return f(Driver<State256<Ops2, 2>>{});
      case Variant::A256X4:
        return f(Driver<State256<Ops4, 4>>{});
    }
  }
  static void encrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce,
                      const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* msg,
                      std::size_t msg_len, std::uint8_t* ct, std::uint8_t* tag,
                      std::size_t tag_len) {
    with(v, [&](auto d) { d.encrypt(key, nonce, ad, ad_len, msg, msg_len, ct, tag, tag_len); });
  }
  static bool decrypt(Variant v, const std::uint8_t* key, const std::uint8_t* nonce,
                      const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ct,
                      std::size_t ct_len, const std::uint8_t* tag, std::size_t tag_len,
                      std::uint8_t* msg) {
    bool ok = false;
    with(v, [&](auto d) { ok = d.decrypt(key, nonce, ad, ad_len, ct, ct_len, tag, tag_len, msg); });
    return ok;
  }
  static void mac(Variant v, const std::uint8_t* key, const std::uint8_t* nonce,
                  const std::uint8_t* data, std::size_t len, std::uint8_t* tag,
                  std::size_t tag_len) {
    with(v, [&](auto d) { d.mac(key, nonce, data, len, tag, tag_len); });
  }
  static void aes_round(const std::uint8_t* in, const std::uint8_t* rk, std::uint8_t* out) {
    Ops::store(out, Ops::round(Ops::load(in), Ops::load(rk)));
  }
  static void init_state(Variant v, const std::uint8_t* key, const std::uint8_t* nonce,
                         std::uint8_t* state) {
    with(v, [&](auto d) { d.init_state(key, nonce, state); });
  }
  static void update_state(Variant v, std::uint8_t* state, const std::uint8_t* m) {
    with(v, [&](auto d) { d.update_state(state, m); });
  }
  static constexpr BackendTable kTable = {&encrypt,   &decrypt,    &mac,
                                          &aes_round, &init_state, &update_state};
};

}  // namespace qorda_core::io::aegis::kernel
