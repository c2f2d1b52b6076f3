// A script of writes, vectored writes, truncates, hole punches and reads on
// an in-memory file must behave exactly like a plain byte vector: same
// sizes, same bytes, zeros where nothing was written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/io/memory.h"

using namespace qorda_core::io;

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t take(std::uint32_t bound) {
    std::uint32_t v = 0;
    for (int i = 0; i < 3 && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return bound ? v % bound : v;
  }
};

constexpr std::uint32_t kSpan = 40000;  // offsets stay within ten chunks

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryIO io;
  FileRef f = io.open_file("f", OpenFlags::Create, false).value();
  std::vector<std::uint8_t> model;
  Reader in{data, size};
  std::uint8_t fill = 1;
  while (in.n > 0) {
    switch (in.take(5)) {
      case 0: {
        std::uint32_t pos = in.take(kSpan), len = in.take(9000);
        std::vector<std::uint8_t> bytes(len, fill++);
        if (len && model.size() < pos + len) model.resize(pos + len);
        if (len) std::memcpy(model.data() + pos, bytes.data(), len);
        if (!f->pwrite(pos, Buffer::create(std::move(bytes)), Completion::new_write(nullptr)).ok())
          std::abort();
        break;
      }
      case 1: {
        std::uint32_t pos = in.take(kSpan);
        std::vector<BufferRef> bufs;
        std::uint32_t at = pos;
        for (std::uint32_t k = in.take(4); k > 0; --k) {
          std::uint32_t len = in.take(3000);
          std::vector<std::uint8_t> bytes(len, fill++);
          if (len && model.size() < at + len) model.resize(at + len);
          if (len) std::memcpy(model.data() + at, bytes.data(), len);
          at += len;
          bufs.push_back(Buffer::create(std::move(bytes)));
        }
        if (!f->pwritev(pos, std::move(bufs), Completion::new_write(nullptr)).ok()) std::abort();
        break;
      }
      case 2: {
        std::uint32_t len = in.take(kSpan);
        model.resize(len);  // growing reads as zeros
        if (!f->truncate(len, Completion::new_trunc(nullptr)).ok()) std::abort();
        break;
      }
      case 3: {
        std::uint32_t chunk = in.take(10), count = in.take(3);
        std::uint64_t pos = std::uint64_t{chunk} * 4096, len = std::uint64_t{count} * 4096;
        if (!f->punch_hole(pos, len).ok()) std::abort();
        std::uint64_t end = pos + (len == 0 ? 4096 : len);
        for (std::uint64_t i = pos; i < end && i < model.size(); ++i) model[i] = 0;
        if (!f->has_hole(pos, len).value()) std::abort();
        break;
      }
      case 4: {
        std::uint32_t pos = in.take(kSpan + 100), len = in.take(9000);
        auto buf = Buffer::create(std::vector<std::uint8_t>(len, 0xEE));
        std::int32_t got = -1;
        auto r = f->pread(
            pos, Completion::new_read(
                     buf, [&](ReadResult res) -> std::optional<qorda_core::CompletionError> {
                       got = res.value().bytes;
                       return std::nullopt;
                     }));
        if (!r.ok()) std::abort();
        std::size_t want = pos >= model.size() ? 0 : std::min<std::size_t>(len, model.size() - pos);
        if (got != static_cast<std::int32_t>(want)) std::abort();
        if (want && std::memcmp(buf->data(), model.data() + pos, want) != 0) std::abort();
        break;
      }
    }
    if (f->size().value() != model.size()) std::abort();
  }
  return 0;
}
