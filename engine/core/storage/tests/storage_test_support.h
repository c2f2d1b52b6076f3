// What the storage tests share: a temporary directory that removes itself,
// and the three back-ends a parameterised test runs on (the simulated one
// with completions inside the call or deferred until stepped, and the
// syscall one over a fresh directory).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/io/io.h"
#include "engine/core/io/sim.h"
#include "engine/core/io/unix.h"

namespace qorda_core::storage::test {

// A fresh directory under the system's temporary one, named after `prefix`,
// the process and a counter, so parallel test processes never share one;
// removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ombry_storage") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

enum class Backend { Sim, SimDeferred, Unix };

inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Sim:
      return "Sim";
    case Backend::SimDeferred:
      return "SimDeferred";
    case Backend::Unix:
      return "Unix";
  }
  return "?";
}

// One test's back-end: the I/O, the simulator behind it (null on the
// syscall back-end) and, on the syscall back-end, the directory its files
// live in.
struct TestBackend {
  TestBackend(Backend backend, std::uint64_t seed, std::string_view dir_prefix) {
    if (backend == Backend::Unix) {
      dir.emplace(dir_prefix);
      io = std::make_shared<io::UnixIO>();
    } else {
      sim = std::make_shared<io::SimIO>(
          io::SimOptions{.seed = seed, .defer = backend == Backend::SimDeferred});
      io = sim;
    }
  }
  // Where a file called `name` lives on this back-end.
  std::string path(std::string_view name) const {
    return dir ? dir->file(name) : std::string(name);
  }

  io::IORef io;
  std::shared_ptr<io::SimIO> sim;
  std::optional<TempDir> dir;
};

}  // namespace qorda_core::storage::test
