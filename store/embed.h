// Embedding back-ends and the text form in which vectors reach SQL. The
// command back-end runs an outside program once per text: the text on its
// standard input, OMBRY_EMBED_INPUT in its environment, a JSON array of
// numbers on its standard output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proc/run.h"
#include "store/db.h"
#include "store/read_types.h"

namespace ombry_store {

// "[1,-0.25,0.1]": each element in the shortest plain decimal that reads
// back as the same 32-bit float; no blanks, no exponent.
std::string vec_to_json(const std::vector<float>& v);

class CommandEmbed final : public EmbedBackend {
 public:
  // Splits the command at white space (no quoting, no shell) and probes the
  // dimension with one run on "dimension probe".
  static StoreResult<CommandEmbed> create(std::string_view command,
                                          const std::optional<std::string>& model);

  std::size_t dim() const override { return dim_; }
  StoreResult<std::vector<float>> embed(std::string_view text) const override {
    return embed_as(text, EmbedInput::Document);
  }
  std::string_view model() const override { return model_; }
  StoreResult<std::vector<float>> embed_as(std::string_view text, EmbedInput input) const override;
  const std::vector<std::string>& argv() const { return argv_; }

  // One run without the length check.
  static StoreResult<std::vector<float>> run_as(const std::vector<std::string>& argv,
                                                std::string_view text, EmbedInput input);

 private:
  CommandEmbed(std::vector<std::string> argv, std::string model, std::size_t dim)
      : argv_(std::move(argv)), model_(std::move(model)), dim_(dim) {}
  std::vector<std::string> argv_;
  std::string model_;
  std::size_t dim_;
};

// How embed and rerank commands run: the host environment less the secret
// names, 300 seconds, 64 MiB of output kept, standard error passed through.
ombry_core::proc::SpawnPolicy helper_spawn_policy();

// The pieces of a command text split at Unicode white space.
std::vector<std::string> split_command(std::string_view command);

// A JSON array of {"hash", "vector"} objects (or [hash, vector] pairs).
StoreResult<std::vector<std::pair<Hash, std::vector<float>>>> parse_embedding_items(
    std::string_view text);

// The write path's insert of one grain's vector, inside its transaction.
StoreResult<void> insert_embedding(Db& db, std::int64_t seq, const std::vector<float>& vec);

}  // namespace ombry_store
