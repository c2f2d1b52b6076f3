// Arbitrary bytes as a database file: every page read, plain and through
// the page cipher, ends in a count or a coded error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/io/sim.h"
#include "engine/core/storage/database.h"

using namespace qorda_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t page_size = std::size_t{512} << (data[0] % 8);  // 512 .. 65536
  auto sim =
      std::make_shared<io::SimIO>(io::SimOptions{.seed = size, .defer = (data[0] & 0x80) != 0});
  sim->set_file("fuzz.db", std::vector<std::uint8_t>(data + 1, data + size));
  auto file = sim->open_file("fuzz.db", io::OpenFlags::None, false);
  if (!file.ok()) std::abort();
  storage::DatabaseFile db(file.value());
  std::vector<std::uint8_t> key(16, 0x24);
  auto enc = io::EncryptionContext::create(io::CipherMode::Aes128Gcm, key, page_size);
  if (!enc.ok()) std::abort();
  const storage::IOContext contexts[] = {storage::IOContext::none(),
                                         storage::IOContext::encryption(enc.value()),
                                         storage::IOContext::checksums()};
  const std::uint64_t pages = (size - 1 + page_size - 1) / page_size + 1;
  for (const auto& ctx : contexts) {
    for (std::uint64_t p = 1; p <= pages; ++p) {
      auto buf = io::Buffer::new_temporary(page_size);
      auto c = db.read_page(p, ctx, io::Completion::new_read(buf, nullptr));
      if (!c.ok()) std::abort();
      (void)sim->wait_for_completion(c.value());  // a decryption or checksum error is fine
      if (!c.value().finished()) std::abort();
    }
  }
  return 0;
}
