// Rerank back-ends: the command reranker (an outside program reads one JSON
// object with "docs" and "query" and writes one score per passage) and the
// decision reranker (the installed decision back-end grades each passage on
// four levels, answers cached per query and passage).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decide/wire.h"
#include "store/db.h"
#include "store/read_types.h"

namespace ombry_store {

class CommandRerank final : public RerankBackend {
 public:
  // Splits the command at white space; never runs it here.
  static StoreResult<CommandRerank> create(std::string_view command,
                                           const std::optional<std::string>& model);
  StoreResult<std::vector<float>> rerank(std::string_view query,
                                         const std::vector<std::string_view>& passages) override;
  std::string_view model() const override { return model_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // The request bytes: {"docs":[...],"query":"..."}, compact.
  static std::string request_text(std::string_view query,
                                  const std::vector<std::string_view>& passages);

 private:
  CommandRerank(std::vector<std::string> argv, std::string model)
      : argv_(std::move(argv)), model_(std::move(model)) {}
  std::vector<std::string> argv_;
  std::string model_;
};

class DecisionRerank final : public RerankBackend {
 public:
  static constexpr std::size_t kBatchMax = 64;
  static constexpr std::size_t kCacheCapacity = 4096;

  explicit DecisionRerank(std::shared_ptr<const ombry_core::decide::DecisionBackend> backend);
  StoreResult<std::vector<float>> rerank(std::string_view query,
                                         const std::vector<std::string_view>& passages) override;
  std::string_view model() const override { return model_; }
  std::size_t cache_size() const;

 private:
  using Key = std::array<std::uint8_t, 96>;
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    float score = 0;
    std::uint64_t stamp = 0;
  };
  OmbryError fail(std::string_view reason) const;
  void store_locked(const Key& key, float score);

  std::string model_;
  std::vector<std::string> levels_;
  std::shared_ptr<const ombry_core::decide::DecisionBackend> backend_;
  std::array<std::uint8_t, 32> template_digest_{};
  mutable std::mutex lock_;
  std::unordered_map<Key, Entry, KeyHash> cache_;
  std::uint64_t clock_ = 0;
};

}  // namespace ombry_store
