// The text-completion back-end over a host command: every request is one
// run of the command, the request on standard input, the reply its standard
// output. Created once per configured command (the creation probes it) and
// immutable afterwards, so calls from several threads start several
// children and share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "llm/base.h"

namespace ombry_llm {

class CommandLlm final : public LlmBackend {
 public:
  // Splits `command` at white space (no shell, no quoting), runs it once
  // with the probe request and takes the model it names; `model_override`,
  // when not empty, names the model instead (the probe still runs).
  static ombry::Result<CommandLlm, LlmError> create(
      std::string_view command, const std::optional<std::string>& model_override);

  std::string model() const override { return model_; }
  ombry::Result<std::string, LlmError> complete(const std::string& request) const override;

  // One run of `argv` with `input` on standard input: its standard output,
  // untrimmed, or why it failed.
  static ombry::Result<std::string, LlmError> run(const std::vector<std::string>& argv,
                                                  std::string_view input);

 private:
  CommandLlm(std::vector<std::string> argv, std::string model)
      : argv_(std::move(argv)), model_(std::move(model)) {}
  std::vector<std::string> argv_;
  std::string model_;
};

// The model a probe reply names: an object with an optional string
// "model", or an array of at most that one string; empty when none is
// named. The error is the reader's message.
ombry::Result<std::string, std::string> parse_probe_reply(std::string_view reply);

}  // namespace ombry_llm
