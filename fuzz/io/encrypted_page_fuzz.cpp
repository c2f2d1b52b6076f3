// The page decoder fed damaged pages: a sealed page of every cipher with
// the input XORed over it (the first bytes choose cipher, page size and
// page number), and the input itself as a stored page and as a raw sealed
// message. Decoding ends in the page or a coded error, never a crash; an
// undamaged page opens to its plaintext and a damaged one never opens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/io/encryption.h"

using namespace qorda_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto mode = static_cast<io::CipherMode>(1 + data[0] % 8);
  const std::size_t page_size = std::size_t{512} << (data[1] % 4);  // 512 .. 4096
  const std::uint64_t page_no = data[2] % 4 == 0 ? 1 : 2 + data[2];
  data += 3;
  size -= 3;
  const std::vector<std::uint8_t> key(io::key_size(mode), 0x3c);
  auto made = io::EncryptionContext::create(mode, key, page_size);
  if (!made.ok()) std::abort();
  const io::EncryptionContext& ctx = made.value();
  const std::size_t r = io::reserved_bytes(mode);

  std::vector<std::uint8_t> plain(page_size);
  for (std::size_t i = 0; i < page_size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  std::memcpy(plain.data(), "SQLite format 3", 16);
  auto sealed = ctx.encrypt_page(plain, page_no);
  if (!sealed.ok()) std::abort();
  std::vector<std::uint8_t> damaged(sealed.value()->data(), sealed.value()->data() + page_size);
  bool changed = false;
  for (std::size_t i = 0; i < size && i < page_size; ++i) {
    damaged[i] ^= data[i];
    changed |= data[i] != 0;
  }
  auto opened = ctx.decrypt_page(damaged, page_no);
  if (changed && opened.ok()) std::abort();  // a forgery
  if (!changed) {
    if (!opened.ok()) std::abort();
    const std::uint8_t* o = opened.value()->data();
    if (std::memcmp(o, plain.data(), page_size - r) != 0) std::abort();
    for (std::size_t i = page_size - r; i < page_size; ++i) {
      if (o[i] != 0) std::abort();
    }
  }

  // The input as it stands: a stored page (padded or cut) and raw sealed
  // bytes with a nonce taken from its front.
  std::vector<std::uint8_t> stored(data, data + std::min(size, page_size));
  stored.resize(page_size);
  auto any = ctx.decrypt_page(stored, page_no);
  if (any.ok() && any.value()->len() != page_size) std::abort();
  (void)ctx.decrypt_page(std::vector<std::uint8_t>(data, data + size), page_no);
  const std::size_t n = std::min(size, io::nonce_size(mode));
  std::vector<std::uint8_t> out;
  auto raw = ctx.decrypt_raw_with_ad_into({data + n, size - n}, {data, n}, {data, size / 2}, out);
  if (!raw.ok() && !out.empty()) std::abort();  // no plaintext of a failed message
  return 0;
}
