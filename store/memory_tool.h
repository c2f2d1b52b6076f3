// The file-like memory tool: text files under "/memories" kept as versioned
// facts. The current version of a path is the current fact of (namespace,
// path, "memory_file"); an edit supersedes it, so the whole edit history
// stays in the memory, and a delete erases every version through the
// governance path. One command at a time, on the caller's thread, while the
// caller holds the store lock; no command is atomic across several grains.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/ombry.h"

namespace ombry_store {

using ombry_core::Json;

// The relation of every memory-file version.
inline constexpr std::string_view kMemoryFileRelation = "memory_file";

// `text` cut to at most 8192 bytes on a UTF-8 character boundary: the limit
// on the embedding text of a grain that stands for a whole text.
std::string clip_et(std::string_view text);

class MemoryTool {
 public:
  MemoryTool(Ombry& store, std::string ns) : store_(store), ns_(std::move(ns)) {}

  // Runs one command (a JSON object whose "command" names view, create,
  // str_replace, insert, delete or rename) and answers its plain-text
  // result; the tool's own refusals are VAL-E001, store errors pass through.
  StoreResult<std::string> execute(const Json& command);

  // The current version of a file: its grain hash and text.
  struct Head {
    Hash hash;
    std::string text;
  };
  StoreResult<std::optional<Head>> head(std::string_view path);
  // Writes one version, superseding `previous` when given.
  StoreResult<Hash> write_version(std::string_view path, std::string_view text,
                                  const std::optional<Hash>& previous);

 private:
  StoreResult<std::string> view(const std::string& path);
  StoreResult<std::string> create(const std::string& path, const std::string& text);
  StoreResult<std::string> str_replace(const std::string& path, const std::string& old_str,
                                       const std::string& new_str);
  StoreResult<std::string> insert(const std::string& path, std::uint64_t line,
                                  const std::string& text);
  StoreResult<std::string> remove(const std::string& path);
  StoreResult<std::string> rename(const std::string& old_path, const std::string& new_path);
  StoreResult<std::string> stored_text(std::string_view text);

  Ombry& store_;
  std::string ns_;
};

}  // namespace ombry_store
