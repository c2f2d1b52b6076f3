// The memory tool's commands over versioned memory-file facts.
#include "store/memory_tool.h"

#include <algorithm>
#include <vector>

#include "common/utf8.h"
#include "core/types/fact.h"

namespace ombry_store {

namespace {

constexpr std::string_view kRoot = "/memories";
constexpr std::size_t kEmbeddingTextCap = 8192;

OmbryError refusal(std::string text) { return OmbryError::validation(std::move(text)); }

bool valid_path(std::string_view path) {
  return path.size() >= kRoot.size() && path.starts_with(kRoot) &&
         path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

bool is_directory(std::string_view path) { return path == kRoot || path.ends_with('/'); }

// A string member, else the empty text: a member of another type counts as
// absent.
std::string text_member(const Json& command, std::string_view name) {
  const Json* v = ombry_core::json_member(command, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Lines split at "\n"; a "\r" before a "\n" belongs to the line ending and
// a final line ending adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string file_not_found(std::string_view path) { return "file not found: " + std::string(path); }

}  // namespace

std::string clip_et(std::string_view text) {
  return std::string(ombry::utf8::prefix_within(text, kEmbeddingTextCap));
}

StoreResult<std::string> MemoryTool::execute(const Json& command) {
  std::string name;
  if (command.is_object()) name = text_member(command, "command");
  static constexpr std::string_view kNames[] = {"view",   "create", "str_replace",
                                                "insert", "delete", "rename"};
  if (!command.is_object() ||
      std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
    return ombry::err(refusal("unknown memory command: " + name));
  auto checked = [](const std::string& path) -> StoreResult<void> {
    if (!valid_path(path))
      return ombry::err(
          refusal("path must live under " + std::string(kRoot) + " (got '" + path + "')"));
    return {};
  };
  if (name == "rename") {
    std::string old_path = text_member(command, "old_path");
    std::string new_path = text_member(command, "new_path");
    TRY(checked(old_path));
    TRY(checked(new_path));
    return rename(old_path, new_path);
  }
  std::string path = text_member(command, "path");
  TRY(checked(path));
  if (name == "view") return view(path);
  if (name == "create") return create(path, text_member(command, "file_text"));
  if (name == "str_replace")
    return str_replace(path, text_member(command, "old_str"), text_member(command, "new_str"));
  if (name == "insert") {
    // Only a non-negative integer counts; any other number is 0.
    std::uint64_t line = 0;
    const Json* v = ombry_core::json_member(command, "insert_line");
    if (v != nullptr && v->is_number_unsigned()) line = v->get<std::uint64_t>();
    return insert(path, line, text_member(command, "insert_text"));
  }
  return remove(path);
}

StoreResult<std::optional<MemoryTool::Head>> MemoryTool::head(std::string_view path) {
  auto grain = TRY(store_.latest(ns_, path, kMemoryFileRelation));
  if (!grain) return std::optional<Head>();
  Head out{grain->hash(), {}};
  if (const Json* context = grain->find("context"); context != nullptr && context->is_object())
    out.text = text_member(*context, "content");
  return std::optional<Head>(std::move(out));
}

StoreResult<std::string> MemoryTool::stored_text(std::string_view text) {
  auto replaced = TRY(store_.ingress_transform_text(ns_, text));
  return replaced ? std::move(*replaced) : std::string(text);
}

namespace {

ombry_core::types::Fact version_fact(std::string_view ns, std::string_view path,
                                     const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string digest = Hash::sha256(std::span(bytes, text.size())).to_hex();
  ombry_core::types::Fact fact(std::string(path), std::string(kMemoryFileRelation), "v:" + digest);
  fact.common.namespace_ = std::string(ns);
  Json context = Json::object();
  context["content"] = text;
  fact.common.context = std::move(context);
  fact.common.embedding_text = clip_et(text);
  return fact;
}

}  // namespace

StoreResult<Hash> MemoryTool::write_version(std::string_view path, std::string_view text,
                                            const std::optional<Hash>& previous) {
  std::string stored = TRY(stored_text(text));
  ombry_core::types::Fact fact = version_fact(ns_, path, stored);
  fact.common.source_type = "agent";
  if (previous) return store_.supersede(*previous, fact);
  return store_.add(fact);
}

StoreResult<std::string> MemoryTool::view(const std::string& path) {
  if (is_directory(path)) {
    std::string prefix = path == kRoot ? path + "/" : path;
    std::string out = "Directory: " + path + "\n";
    bool any = false;
    for (const std::string& file : TRY(store_.subjects_with_relation(ns_, kMemoryFileRelation))) {
      if (!file.starts_with(prefix)) continue;
      if (any) out += '\n';
      out += file;
      any = true;
    }
    if (!any) out += "(empty)";
    return out;
  }
  auto current = TRY(head(path));
  if (!current) return ombry::err(refusal(file_not_found(path)));
  std::string out;
  std::size_t number = 0;
  for (const std::string& line : split_lines(current->text)) {
    if (number > 0) out += '\n';
    std::string n = std::to_string(++number);
    if (n.size() < 4) out.append(4 - n.size(), ' ');
    out += n;
    out += ": ";
    out += line;
  }
  return out;
}

StoreResult<std::string> MemoryTool::create(const std::string& path, const std::string& text) {
  if (is_directory(path)) return ombry::err(refusal("create requires a file path"));
  auto current = TRY(head(path));
  std::optional<Hash> previous;
  if (current) previous = current->hash;
  TRY(write_version(path, text, previous));
  return current ? "Overwrote (new version of) " + path : "Created " + path;
}

StoreResult<std::string> MemoryTool::str_replace(const std::string& path,
                                                 const std::string& old_str,
                                                 const std::string& new_str) {
  auto current = TRY(head(path));
  if (!current) return ombry::err(refusal(file_not_found(path)));
  const std::string& text = current->text;
  std::size_t count = 0;
  std::size_t first = std::string::npos;
  if (!old_str.empty()) {
    for (std::size_t at = text.find(old_str); at != std::string::npos;
         at = text.find(old_str, at + old_str.size())) {
      if (count++ == 0) first = at;
    }
  }
  if (count == 0) return ombry::err(refusal("old_str not found in file"));
  if (count > 1)
    return ombry::err(
        refusal("old_str appears " + std::to_string(count) + " times — must be unique"));
  std::string replaced = text.substr(0, first) + new_str + text.substr(first + old_str.size());
  TRY(write_version(path, replaced, current->hash));
  return "Replaced text in " + path;
}

StoreResult<std::string> MemoryTool::insert(const std::string& path, std::uint64_t line,
                                            const std::string& text) {
  auto current = TRY(head(path));
  if (!current) return ombry::err(refusal(file_not_found(path)));
  std::vector<std::string> lines = split_lines(current->text);
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(line, lines.size()));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(k), text);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  TRY(write_version(path, joined, current->hash));
  return "Inserted at line " + std::to_string(k) + " in " + path;
}

StoreResult<std::string> MemoryTool::remove(const std::string& path) {
  if (path == kRoot) return ombry::err(refusal("refusing to delete the root"));
  auto versions = TRY(store_.history(ns_, path, kMemoryFileRelation));
  if (versions.empty()) return ombry::err(refusal(file_not_found(path)));
  for (const HistoryEntry& v : versions) TRY(store_.forget_maybe_overriding(v.hash, std::nullopt));
  return "Deleted " + path + " (" + std::to_string(versions.size()) + " versions erased)";
}

StoreResult<std::string> MemoryTool::rename(const std::string& old_path,
                                            const std::string& new_path) {
  auto current = TRY(head(old_path));
  if (!current) return ombry::err(refusal(file_not_found(old_path)));
  if (TRY(head(new_path))) return ombry::err(refusal("target exists: " + new_path));
  std::string text = TRY(stored_text(current->text));
  ombry_core::types::Fact fact = version_fact(ns_, new_path, text);
  fact.common.derived_from = current->hash.to_hex();
  TRY(store_.add(fact));
  for (const HistoryEntry& v : TRY(store_.history(ns_, old_path, kMemoryFileRelation)))
    TRY(store_.forget(v.hash));
  return "Renamed " + old_path + " → " + new_path;
}

}  // namespace ombry_store
