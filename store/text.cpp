#include "store/text.h"

#include <unordered_map>

#include "common/ascii.h"
#include "common/utf8.h"
#include "core/unicode.h"

namespace ombry_store {

namespace {

constexpr std::size_t kMaxTokenChars = 64;

// Calls `emit` with each alphanumeric run of at most 64 characters, not yet
// lower-cased. Ill-formed bytes count as separators.
template <class F>
void for_each_piece(std::string_view text, F&& emit) {
  std::size_t pos = 0;
  std::size_t start = 0;
  std::size_t chars = 0;
  bool in_piece = false;
  auto close = [&](std::size_t end) {
    if (in_piece && chars <= kMaxTokenChars) emit(text.substr(start, end - start));
    in_piece = false;
    chars = 0;
  };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum) {
        if (!in_piece) in_piece = true, start = pos;
        ++chars;
      } else {
        close(pos);
      }
      ++pos;
      continue;
    }
    auto d = ombry::utf8::decode(text, pos);
    if (!d) {
      close(pos);
      ++pos;
      continue;
    }
    if (ombry_core::unicode::is_alphanumeric(d->cp)) {
      if (!in_piece) in_piece = true, start = pos;
      ++chars;
    } else {
      close(pos);
    }
    pos += d->len;
  }
  close(pos);
}

std::string lower_piece(std::string_view piece) {
  for (char ch : piece) {
    if (static_cast<unsigned char>(ch) >= 0x80) return ombry_core::unicode::to_lower(piece);
  }
  return ombry::ascii::lower(piece);
}

const std::string* field_str(const DeserializedGrain& g, std::string_view name) {
  const auto* v = g.find(name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> opt_str(const DeserializedGrain& g, std::string_view name) {
  const std::string* s = field_str(g, name);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, [&](std::string_view piece) { out.push_back(lower_piece(piece)); });
  return out;
}

TokenFreqs token_freqs(std::string_view text) {
  TokenFreqs out;
  std::unordered_map<std::string, std::size_t> index;
  for_each_piece(text, [&](std::string_view piece) {
    std::string token = lower_piece(piece);
    ++out.total;
    auto [it, fresh] = index.try_emplace(std::move(token), out.freqs.size());
    if (fresh) {
      out.freqs.emplace_back(it->first, 1);
    } else {
      ++out.freqs[it->second].second;
    }
  });
  return out;
}

std::optional<std::string> projected_text(const DeserializedGrain& grain) {
  if (const std::string* et = field_str(grain, "embedding_text")) {
    if (!ombry::utf8::trim(*et).empty()) return *et;
  }
  std::optional<std::string> out;
  const std::string* s = field_str(grain, "subject");
  const std::string* p = field_str(grain, "relation");
  const std::string* o = field_str(grain, "object");
  if (s && p && o) out = *s + " " + *p + " " + *o;
  if (const std::string* content = field_str(grain, "content")) {
    if (out) {
      *out += " ";
      *out += *content;
    } else {
      out = *content;
    }
  }
  return out;
}

GrainView extract_view(const DeserializedGrain& grain, std::int64_t now) {
  GrainView v;
  if (const std::string* ns = field_str(grain, "namespace")) v.namespace_ = *ns;
  v.subject = opt_str(grain, "subject");
  v.relation = opt_str(grain, "relation");
  v.object = opt_str(grain, "object");
  v.session_id = opt_str(grain, "session_id");
  v.valid_from = grain.get_i64("valid_from");
  v.valid_to = grain.get_i64("valid_to");
  v.created_at = grain.get_i64("created_at").value_or(now);
  v.gtype = grain.grain_type();
  v.run_id = opt_str(grain, "run_id");
  v.derived_from = opt_str(grain, "derived_from");
  if (v.gtype == ombry_core::types::GrainType::Observation) {
    if (const auto* ctx = grain.find("context"); ctx && ctx->is_object()) {
      auto it = ctx->find("corpus_export");
      if (it != ctx->end() && it->is_boolean()) v.corpus_export = it->get<bool>();
    }
  }
  if (const auto* rel = grain.find("related_to"); rel && rel->is_array()) {
    for (const auto& e : *rel) {
      if (!e.is_object()) continue;
      auto rt = e.find("relation_type");
      auto h = e.find("hash");
      if (rt == e.end() || h == e.end() || !rt->is_string() || !h->is_string()) continue;
      v.related.emplace_back(rt->get<std::string>(), h->get<std::string>());
    }
  }
  return v;
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string seq_csv(const std::vector<std::int64_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace ombry_store
