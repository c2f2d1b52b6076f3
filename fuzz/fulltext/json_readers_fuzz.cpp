// Arbitrary bytes as the engine's JSON records: "meta.json" (with its
// schema) and ".managed.json". Each loads or gives an error value.
#include <cstddef>
#include <cstdint>

#include "fulltext/index_meta.h"
#include "fulltext/managed_directory.h"
#include "fulltext/ram_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  std::span<const uint8_t> bytes(data, size);
  RamDirectory dir;
  (void)dir.atomic_write("meta.json", bytes);
  (void)dir.atomic_write(".managed.json", bytes);
  SegmentMetaInventory inv;
  auto meta = load_metas(dir, inv);
  if (meta.ok()) {
    // What loads writes back and loads again.
    std::string again = meta->to_json();
    (void)dir.atomic_write(
        "meta.json",
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!load_metas(dir, inv).ok()) __builtin_trap();
  }
  (void)ManagedDirectory::wrap(dir.box_clone());
  (void)Schema::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
