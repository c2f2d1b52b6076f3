#include "engine/core/io/io.h"

#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "engine/core/io/memory.h"

namespace qorda_core::io {

// ---- File defaults ----

VResult<Completion> File::pwritev(std::uint64_t pos, std::vector<BufferRef> bufs, Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  if (bufs.empty()) {
    c.complete(0);
    return c;
  }
  if (bufs.size() == 1) return pwrite(pos, std::move(bufs[0]), std::move(c));

  struct Shared {
    std::atomic<std::size_t> remaining;
    std::atomic<std::int64_t> total{0};
    Completion outer;
  };
  auto st = std::make_shared<Shared>();
  st->remaining.store(bufs.size());
  st->outer = c;
  for (auto& b : bufs) {
    std::uint64_t len = b->len();
    Completion piece = Completion::new_write([st](CompletionResult r) {
      if (!r.ok()) {
        st->outer.callback(ombry::err(r.error()));  // first error wins
        return;
      }
      st->total.fetch_add(r.value());
      if (st->remaining.fetch_sub(1) == 1)
        st->outer.complete(static_cast<std::int32_t>(st->total.load()));
    });
    auto issued = pwrite(pos, std::move(b), std::move(piece));
    if (!issued.ok()) {
      c.abort();
      return ombry::err(std::move(issued).error());
    }
    pos += len;
  }
  return c;
}

VResult<bool> File::has_hole(std::uint64_t, std::uint64_t) {
  fatal("has_hole is not supported for the given IO implementation");
}
VResult<void> File::punch_hole(std::uint64_t, std::uint64_t) {
  fatal("punch_hole is not supported for the given IO implementation");
}
VResult<void> File::shared_wal_lock_byte(std::uint64_t, bool, SharedWalOwnershipMode) {
  return ombry::err(
      VarloError::internal("shared WAL coordination byte locking is not supported for this file"));
}
VResult<bool> File::shared_wal_try_lock_byte(std::uint64_t, bool, SharedWalOwnershipMode) {
  return ombry::err(
      VarloError::internal("shared WAL coordination byte locking is not supported for this file"));
}
VResult<void> File::shared_wal_unlock_byte(std::uint64_t, SharedWalOwnershipMode) {
  return ombry::err(VarloError::internal(
      "shared WAL coordination byte unlocking is not supported for this file"));
}
VResult<void> File::shared_wal_set_len(std::uint64_t) {
  return ombry::err(
      VarloError::internal("shared WAL coordination resizing is not supported for this file"));
}
VResult<std::unique_ptr<SharedWalMappedRegion>> File::shared_wal_map(std::uint64_t, std::uint64_t) {
  return ombry::err(VarloError::internal(
      "shared WAL coordination memory mapping is not supported for this file"));
}

// ---- IO defaults ----

VResult<FileRef> IO::open_shared_wal_file(std::string_view path) {
  return open_file(path, OpenFlags::Create | OpenFlags::NoLock, false);
}

VResult<void> IO::cancel(std::span<const Completion> completions) {
  for (const auto& c : completions) {
    if (!c.is_null()) c.abort();
  }
  return {};
}

VResult<void> IO::drain_completions(std::span<const Completion> completions) {
  for (;;) {
    bool all = true;
    for (const auto& c : completions) {
      if (!c.finished()) {
        all = false;
        break;
      }
    }
    if (all) return {};
    TRY(step());
  }
}

VResult<void> IO::wait_for_completion(Completion c) {
  if (c.is_null()) return {};
  while (!c.finished()) TRY(step());
  if (auto e = c.get_error()) return ombry::err(VarloError::completion(*e));
  return {};
}

namespace {

// Per-thread generator, seeded from the operating system and reseeded
// every so many draws.
struct ThreadRng {
  std::mt19937_64 gen;
  std::uint32_t draws = 0;
  ThreadRng() { reseed(); }
  void reseed() {
    std::uint64_t seed[4] = {};
    std::size_t got = 0;
    while (got < sizeof seed) {
      ssize_t n = getrandom(reinterpret_cast<char*>(seed) + got, sizeof seed - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Fall back to the random device; it reads the same source.
        std::random_device rd;
        for (auto& s : seed) s = (std::uint64_t(rd()) << 32) ^ rd();
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    gen.seed(seq);
    draws = 0;
  }
  std::uint64_t next() {
    if (++draws >= (1u << 20)) reseed();
    return gen();
  }
};

ThreadRng& rng() {
  thread_local ThreadRng r;
  return r;
}

}  // namespace

std::int64_t IO::generate_random_number() { return static_cast<std::int64_t>(rng().next()); }

void IO::fill_bytes(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t v = rng().next();
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i)
      out[i] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

std::shared_ptr<MemoryIO> IO::get_memory_io() { return std::make_shared<MemoryIO>(); }

VResult<std::uint32_t> IO::register_fixed_buffer(const std::uint8_t*, std::size_t) {
  return ombry::err(VarloError::internal("unsupported operation"));
}

void IO::yield_now() { sched_yield(); }

void IO::sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timespec req{static_cast<time_t>(d.count() / 1000000000),
               static_cast<long>(d.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

VResult<FileId> IO::file_id(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return ombry::err(VarloError::internal("failed to get file identity for '" + p +
                                           "': " + std::strerror(errno)));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace qorda_core::io
