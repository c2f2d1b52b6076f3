// Embedding back-ends, the vector text form, stored embeddings and their
// provenance: installing an embedder, computing vectors as grains are
// written, and storing vectors a caller computed elsewhere.
#include "store/embed.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "core/proc/run.h"
#include "core/unicode.h"
#include "store/json_read.h"
#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

constexpr std::size_t kChunk = 200;
constexpr std::uint64_t kOutputCap = 67108864;

OmbryError read_only_err(std::string_view action) {
  return OmbryError(
      ErrorKind::ReadOnly,
      "cannot " + std::string(action) + " — this memory handle was opened with read_only: true");
}

}  // namespace

ombry_core::proc::SpawnPolicy helper_spawn_policy() {
  ombry_core::proc::SpawnPolicy policy;
  policy.env = ombry_core::proc::EnvPolicy::deny(ombry_core::proc::secret_env_vars());
  policy.timeout = std::chrono::seconds(300);
  policy.max_output = kOutputCap;
  policy.inherit_stderr = true;
  return policy;
}

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const auto ch = ombry_core::unicode::decode_utf8(command, pos);
    const std::size_t len = ch ? ch->len : 1;
    if (ch && ombry_core::unicode::is_white_space(ch->cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(command.substr(pos, len));
    }
    pos += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string vec_to_json(const std::vector<float>& v) {
  std::string out = "[";
  char buf[128];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    const auto r = std::to_chars(buf, buf + sizeof buf, v[i], std::chars_format::fixed);
    std::string_view text(buf, r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - buf) : 0);
    if (text == "-0") text = "0";
    out += text.empty() ? std::string_view("0") : text;
  }
  out += ']';
  return out;
}

StoreResult<std::vector<std::vector<float>>> EmbedBackend::embed_batch(
    const std::vector<std::string>& texts, EmbedInput input) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(TRY(embed_as(t, input)));
  return out;
}

StoreResult<std::vector<float>> CommandEmbed::run_as(const std::vector<std::string>& argv,
                                                     std::string_view text, EmbedInput input) {
  const std::string label = "embed command '" + argv.front() + "'";
  auto out = ombry_core::proc::run(
      argv, std::string(text),
      {{"OMBRY_EMBED_INPUT", input == EmbedInput::Query ? "query" : "document"}},
      helper_spawn_policy());
  if (!out.ok()) return ombry::err(db_err_text(label + ": " + out.error().message));
  if (auto why = out.value().failure(label)) return ombry::err(db_err_text(*why));
  auto vec = json_read::float_array(out.value().stdout);
  if (!vec.ok()) {
    return ombry::err(OmbryError::validation(
        "embed command output must be a JSON array of numbers: " + vec.error()));
  }
  return std::move(vec).value();
}

StoreResult<CommandEmbed> CommandEmbed::create(std::string_view command,
                                               const std::optional<std::string>& model) {
  std::vector<std::string> argv = split_command(command);
  if (argv.empty()) return ombry::err(OmbryError::validation("embed command is empty"));
  const std::vector<float> probe = TRY(run_as(argv, "dimension probe", EmbedInput::Document));
  if (probe.empty())
    return ombry::err(OmbryError::validation("embed command returned an empty vector"));
  return CommandEmbed(std::move(argv), model.value_or("command"), probe.size());
}

StoreResult<std::vector<float>> CommandEmbed::embed_as(std::string_view text,
                                                       EmbedInput input) const {
  std::vector<float> v = TRY(run_as(argv_, text, input));
  if (v.size() != dim_) {
    return ombry::err(OmbryError::validation("embed command returned " + std::to_string(v.size()) +
                                             " dims, expected " + std::to_string(dim_)));
  }
  return v;
}

StoreResult<std::vector<std::pair<Hash, std::vector<float>>>> parse_embedding_items(
    std::string_view text) {
  using ombry_core::Json;
  const std::string prefix = "items must be a JSON array of {\"hash\", \"vector\"} objects: ";
  auto parsed = json_read::value(text);
  if (!parsed.ok()) return ombry::err(OmbryError::validation(prefix + parsed.error()));
  const Json& arr = parsed.value();
  if (!arr.is_array()) {
    return ombry::err(OmbryError::validation(
        prefix + "invalid type: " + ombry_core::describe_json(arr) + ", expected a sequence"));
  }
  std::vector<std::pair<std::string, std::vector<float>>> raw;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const Json& item = arr[i];
    const Json* hash = nullptr;
    const Json* vector = nullptr;
    if (item.is_object()) {
      hash = ombry_core::json_member(item, "hash");
      vector = ombry_core::json_member(item, "vector");
    } else if (item.is_array() && item.size() == 2) {
      hash = &item[0];
      vector = &item[1];
    }
    std::string bad;
    if (!hash || !vector) {
      bad = item.is_object()
                ? std::string("missing field `") + (hash ? "vector" : "hash") + "`"
                : "invalid type: " + ombry_core::describe_json(item) + ", expected an item record";
    } else if (!hash->is_string()) {
      bad = "invalid type: " + ombry_core::describe_json(*hash) + ", expected a string";
    } else if (!vector->is_array()) {
      bad = "invalid type: " + ombry_core::describe_json(*vector) + ", expected a sequence";
    }
    std::vector<float> v;
    if (bad.empty()) {
      for (const Json& x : *vector) {
        const auto d = ombry_core::json_as_f64(x);
        if (!d) {
          bad = "invalid type: " + ombry_core::describe_json(x) + ", expected f32";
          break;
        }
        if (!std::isfinite(*d) || std::fabs(*d) > std::numeric_limits<float>::max()) {
          bad = "number out of range of a 32-bit float";
          break;
        }
        v.push_back(static_cast<float>(*d));
      }
    }
    if (!bad.empty()) {
      return ombry::err(OmbryError::validation(prefix + bad + " in item " + std::to_string(i)));
    }
    raw.emplace_back(hash->get<std::string>(), std::move(v));
  }
  std::vector<std::pair<Hash, std::vector<float>>> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto h = Hash::from_hex(raw[i].first);
    if (!h.ok()) {
      return ombry::err(
          OmbryError::validation("item " + std::to_string(i) + ": " + h.error().message()));
    }
    out.emplace_back(h.value(), std::move(raw[i].second));
  }
  return out;
}

StoreResult<void> insert_embedding(Db& db, std::int64_t seq, const std::vector<float>& vec) {
  Params p;
  p.push_back(Value::integer(seq));
  p.push_back(Value::text(vec_to_json(vec)));
  TRY(db.execute_hot("INSERT INTO embeddings(seq, vec) VALUES (?1, vector32(?2))", std::move(p)));
  return {};
}

void Ombry::set_embedder(std::unique_ptr<EmbedBackend> backend) {
  if (!backend) return;
  const std::string model(backend->model());
  const std::size_t dim = backend->dim();
  const std::string who = model + "@" + std::to_string(dim);
  if (read_only_ && !declared_embedding_) {
    open_warnings_.push_back(
        "vector recall disabled — embedder " + who + " not installed: " +
        OmbryError(ErrorKind::ReadOnly,
                   "this memory has no declared embedding provenance yet, and a read-only handle "
                   "cannot create the vector column")
            .message());
    return;
  }
  if (!read_only_) {
    if (auto r = db_->ensure_embeddings(static_cast<std::uint32_t>(dim)); !r.ok()) {
      open_warnings_.push_back("vector recall disabled — embedder " + who +
                               " not installed: " + r.error().message());
      return;
    }
  }
  if (!declared_embedding_) {
    Params pm;
    pm.push_back(Value::text(model));
    auto m = db_->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('embedding_model', ?1)",
                          std::move(pm));
    if (m.ok()) {
      Params pd;
      pd.push_back(Value::text(std::to_string(dim)));
      auto d = db_->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('embedding_dim', ?1)",
                            std::move(pd));
      if (d.ok()) declared_embedding_.emplace(model, dim);
    }
  } else {
    const auto& [dm, dd] = *declared_embedding_;
    if (dd != dim) {
      open_warnings_.push_back("embedding mismatch: file vectors are " + dm + "@" +
                               std::to_string(dd) + ", injected backend is " + who +
                               " — vector recall may be degraded");
    } else if (dm != model && dm != "unspecified" && model != "unspecified") {
      open_warnings_.push_back("embedding model differs: file declares " + dm + ", injected " +
                               model + " (same dim " + std::to_string(dim) + ")");
    }
  }
  embedder_ = std::move(backend);
}

StoreResult<void> Ombry::fill_embeddings(std::vector<GrainPrep>& preps) {
  if (!embedder_) return {};
  std::vector<std::size_t> which;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    if (preps[i].embedding_text) {
      which.push_back(i);
      texts.push_back(*preps[i].embedding_text);
    }
  }
  if (texts.empty()) return {};
  std::vector<std::vector<float>> vecs = TRY(embedder_->embed_batch(texts, EmbedInput::Document));
  if (vecs.size() != texts.size()) {
    return ombry::err(OmbryError::validation(
        "embed backend returned " + std::to_string(vecs.size()) + " vectors for " +
        std::to_string(texts.size()) +
        " texts — a positional mismatch would attach each grain the wrong vector"));
  }
  const std::size_t dim = embedder_->dim();
  for (const auto& v : vecs) {
    if (v.size() != dim) {
      return ombry::err(OmbryError::validation("embed backend returned " +
                                               std::to_string(v.size()) + " dims, expected " +
                                               std::to_string(dim)));
    }
    for (float x : v) {
      if (!std::isfinite(x))
        return ombry::err(OmbryError::validation("embed backend returned a non-finite component"));
    }
  }
  for (std::size_t j = 0; j < which.size(); ++j) {
    preps[which[j]].embedding = std::move(vecs[j]);
    preps[which[j]].embedding_text.reset();
  }
  return {};
}

StoreResult<std::size_t> Ombry::set_grain_embeddings(
    const std::vector<std::pair<Hash, std::vector<float>>>& items) {
  if (read_only_) return ombry::err(read_only_err("write embeddings"));
  if (items.empty()) return std::size_t{0};
  const std::size_t dim = items.front().second.size();
  if (dim == 0) return ombry::err(OmbryError::validation("embedding vector must be non-empty"));
  if (declared_embedding_ && declared_embedding_->second != dim) {
    return ombry::err(OmbryError::validation(
        "embedding dimension mismatch: file declares " + declared_embedding_->first + "@" +
        std::to_string(declared_embedding_->second) + ", caller supplied a " + std::to_string(dim) +
        "-dimensional vector"));
  }
  for (const auto& [hash, vec] : items) {
    if (vec.size() != dim) {
      return ombry::err(OmbryError::validation(
          "embedding for " + hash.to_hex() + " has " + std::to_string(vec.size()) +
          " dimensions; this batch is " + std::to_string(dim) + "-dimensional"));
    }
    // A NaN or an infinity would poison every distance computed against it.
    for (std::size_t i = 0; i < vec.size(); ++i) {
      if (!std::isfinite(vec[i])) {
        return ombry::err(OmbryError::validation("embedding for " + hash.to_hex() +
                                                 " has a non-finite component at index " +
                                                 std::to_string(i)));
      }
    }
  }
  std::map<Hash, std::int64_t> seqs;
  for (std::size_t at = 0; at < items.size(); at += kChunk) {
    const std::size_t end = std::min(items.size(), at + kChunk);
    std::string sql = "SELECT seq, hash FROM grains WHERE hash IN (";
    Params p;
    for (std::size_t i = at; i < end; ++i) {
      if (i > at) sql += ",";
      sql += "?" + std::to_string(i - at + 1);
      p.push_back(read_util::hash_value(items[i].first));
    }
    sql += ")";
    for (const Row& r : TRY(db_->query(sql, std::move(p)))) {
      const auto seq = r.integer(0);
      const auto h = read_util::hash_cell(r, 1);
      if (seq && h) seqs[*h] = *seq;
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> entries;
  std::map<std::int64_t, std::size_t> at_entry;
  for (const auto& [hash, vec] : items) {
    auto it = seqs.find(hash);
    if (it == seqs.end()) return ombry::err(OmbryError(ErrorKind::NotFound, hash));
    std::string text = vec_to_json(vec);
    if (auto e = at_entry.find(it->second); e != at_entry.end()) {
      entries[e->second].second = std::move(text);
    } else {
      at_entry[it->second] = entries.size();
      entries.emplace_back(it->second, std::move(text));
    }
  }
  TRY(db_->ensure_embeddings(static_cast<std::uint32_t>(dim)));
  std::size_t count = 0;
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    for (std::size_t at = 0; at < entries.size(); at += kChunk) {
      const std::size_t end = std::min(entries.size(), at + kChunk);
      std::vector<std::int64_t> chunk;
      for (std::size_t i = at; i < end; ++i) chunk.push_back(entries[i].first);
      std::set<std::int64_t> alive;
      for (const Row& r : TRY(db.query("SELECT seq FROM grains WHERE seq IN (" + seq_csv(chunk) +
                                           ")" + std::string(db.for_update()),
                                       {}))) {
        if (auto s = r.integer(0)) alive.insert(*s);
      }
      std::vector<std::int64_t> kept;
      std::string insert = "INSERT INTO embeddings(seq, vec) VALUES ";
      Params p;
      for (std::size_t i = at; i < end; ++i) {
        if (!alive.contains(entries[i].first)) continue;
        const std::size_t n = kept.size();
        if (n) insert += ", ";
        insert +=
            "(?" + std::to_string(2 * n + 1) + ", vector32(?" + std::to_string(2 * n + 2) + "))";
        p.push_back(Value::integer(entries[i].first));
        p.push_back(Value::text(entries[i].second));
        kept.push_back(entries[i].first);
      }
      if (kept.empty()) continue;
      TRY(db.execute("DELETE FROM embeddings WHERE seq IN (" + seq_csv(kept) + ")", {}));
      TRY(db.execute(insert, std::move(p)));
      count += kept.size();
    }
    return {};
  }));
  if (count != 0 && !declared_embedding_) {
    TRY(meta_put("embedding_model", "external"));
    TRY(meta_put("embedding_dim", std::to_string(dim)));
    declared_embedding_.emplace("external", dim);
  }
  return count;
}

StoreResult<void> Ombry::set_grain_embedding(const Hash& hash, const std::vector<float>& vec) {
  const std::size_t n = TRY(set_grain_embeddings({{hash, vec}}));
  if (n == 0) return ombry::err(OmbryError(ErrorKind::NotFound, hash));
  return {};
}

}  // namespace ombry_store
