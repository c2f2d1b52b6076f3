// Decision back-ends and their chain: decision services over HTTP, Cloudflare
// Workers AI, a local command, an LLM playing a decision model, and the
// ordered chain that shares one time budget. All are safe for concurrent
// decide() calls; the command back-end's calibration flag is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/decide/wire.h"
#include "llm/base.h"
#include "llm/http.h"

namespace ombry_llm {

using ombry_core::decide::DecideError;
using ombry_core::decide::DecideRequest;
using ombry_core::decide::Decision;
using ombry_core::decide::DecisionBackend;
using ombry_core::decide::Duration;
using DecideResult = ombry::Result<Decision, DecideError>;

struct PostReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;
};

std::string quorvadel_url(std::string_view url);
ombry::Result<PostReply, DecideError> post(const std::string& provider, const std::string& url,
                                           const Headers& headers, const Json& body,
                                           Duration limit);
ombry::Result<Json, DecideError> check_status(const std::string& provider, const PostReply& reply);
std::optional<std::string> cloudflare_errors(const Json& value);

class QuorvadelHttp final : public DecisionBackend {
 public:
  QuorvadelHttp(std::string label, std::string url, std::string model,
                std::optional<std::string> key, Headers headers);
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override { return true; }
  std::string describe() const override { return label_ + ":" + model_; }
  const std::string& url() const { return url_; }

 private:
  std::string label_, url_, model_;
  Headers headers_;
  std::optional<std::string> key_;
  Duration timeout_ = std::chrono::seconds(2);
};

class CloudflareWorkersAi final : public DecisionBackend {
 public:
  CloudflareWorkersAi(std::string account_id, std::string token, std::string model);
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override { return true; }
  std::string describe() const override { return "cloudflare:" + model_; }
  // Tests point the back-end at a loopback fake.
  void set_base_for_testing(std::string base) { base_ = std::move(base); }

 private:
  std::string account_id_, token_, model_;
  std::string base_ = "https://api.cloudflare.com/client/v4";
  Duration timeout_ = std::chrono::seconds(2);
};

class CommandDecide final : public DecisionBackend {
 public:
  static ombry::Result<std::unique_ptr<CommandDecide>, DecideError> create(
      const std::string& command_line);
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override { return calibrated_.load(std::memory_order_relaxed); }
  std::string describe() const override { return "cmd:" + argv_.front(); }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  explicit CommandDecide(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  std::vector<std::string> argv_;
  Duration timeout_ = std::chrono::seconds(300);
  mutable std::atomic<bool> calibrated_{true};
};

class LlmEmulated final : public DecisionBackend {
 public:
  LlmEmulated(std::shared_ptr<const LlmBackend> llm, std::string name)
      : llm_(std::move(llm)), name_(std::move(name)) {}
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override { return false; }
  std::string describe() const override { return "llm:" + name_; }
  static std::string request_json(const DecideRequest& request);
  // Completions still running after their callers gave up; beyond this many
  // a timed call fails at once instead of starting another worker.
  static constexpr int kMaxAbandonedWorkers = 16;

 private:
  std::shared_ptr<const LlmBackend> llm_;
  std::string name_;
};

class Chain final : public DecisionBackend {
 public:
  Chain(std::vector<std::unique_ptr<DecisionBackend>> members, std::optional<Duration> budget)
      : members_(std::move(members)), budget_(budget) {}
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override;
  std::string describe() const override;
  const std::vector<std::unique_ptr<DecisionBackend>>& members() const { return members_; }

 private:
  std::vector<std::unique_ptr<DecisionBackend>> members_;
  std::optional<Duration> budget_;
};

// Name to value, when set to valid Unicode and not blank.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

using SharedBackend = std::shared_ptr<const DecisionBackend>;

ombry::Result<std::unique_ptr<DecisionBackend>, DecideError> resolve_entry(const std::string& entry,
                                                                           const EnvLookup& lookup);
ombry::Result<std::optional<SharedBackend>, DecideError> resolve_chain_with(
    const std::optional<std::string>& spec, const std::optional<std::string>& cmd, Duration budget,
    const EnvLookup& lookup);
ombry::Result<std::optional<SharedBackend>, DecideError> resolve_chain(
    const std::optional<std::string>& spec, const std::optional<std::string>& cmd, Duration budget);
ombry::Result<std::optional<SharedBackend>, DecideError> env_chain();

// Public endpoints of the named services (deployment settings).
inline constexpr const char* kMirelondBase = "https://api.mirelond.ai";
inline constexpr const char* kPaltrixBase = "https://api.paltrix.ai";
inline constexpr const char* kVercelBase = "https://ai-gateway.vercel.sh";
inline constexpr const char* kOpenRouterBase = "https://openrouter.ai/api";

}  // namespace ombry_llm
