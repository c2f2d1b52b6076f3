// What the store tests share: a temporary directory, a fact maker with a
// fixed creation time, the clock variable set for one test, and reads of
// whole tables as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/types/fact.h"
#include "store/ombry.h"

namespace ombry_store::testing {

class StoreDir {
 public:
  StoreDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ombry_store_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An Ed25519 key pair from RFC 8032, 7.1, test 1.
inline constexpr const char* kRfcSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Sets OMBRY_LOOP_NOW_MS while alive.
class LoopNow {
 public:
  explicit LoopNow(const char* value) { ::setenv("OMBRY_LOOP_NOW_MS", value, 1); }
  ~LoopNow() { ::unsetenv("OMBRY_LOOP_NOW_MS"); }
  LoopNow(const LoopNow&) = delete;
  LoopNow& operator=(const LoopNow&) = delete;
};

inline ombry_core::types::Fact fact(std::string s, std::string p, std::string o,
                                    std::int64_t created_at = 1700000000000) {
  ombry_core::types::Fact f(std::move(s), std::move(p), std::move(o));
  f.common.created_at = created_at;
  return f;
}

inline Ombry open_ok(const std::string& path, std::optional<OmbryOptions> options = std::nullopt) {
  auto r = Ombry::open_internal(path, std::move(options), TelemetryMode::Off);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

// Every row of a query, each cell as text ("NULL", integers, reals, text,
// blobs as x'..' hex), cells joined by "|".
inline std::vector<std::string> dump(Db& db, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = db.query(sql, {});
  if (!rows.ok()) {
    ADD_FAILURE() << sql << ": " << rows.error().message();
    return out;
  }
  for (const Row& r : rows.value()) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) line += "|";
      const Value& v = *r.cell(i);
      switch (v.tag()) {
        case Value::Tag::Null:
          line += "NULL";
          break;
        case Value::Tag::Integer:
          line += std::to_string(v.as_integer());
          break;
        case Value::Tag::Real:
          line += std::to_string(v.as_real());
          break;
        case Value::Tag::Text:
          line += v.as_text();
          break;
        case Value::Tag::Blob: {
          static const char* kHex = "0123456789abcdef";
          line += "x'";
          for (std::uint8_t b : v.as_blob()) {
            line += kHex[b >> 4];
            line += kHex[b & 15];
          }
          line += "'";
          break;
        }
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace ombry_store::testing
