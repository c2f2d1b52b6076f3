#include "cal/render/grain_view.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/json.h"

namespace ombry_cal::render {

GrainView GrainView::of(const CalGrainResult& r) {
  std::uint32_t secs = 0;
  if (r.fields.is_object()) {
    auto it = r.fields.find("created_at");
    if (it != r.fields.end() && it->is_number_integer()) {
      std::int64_t ms = 0;
      bool fits = true;
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        fits = u <= static_cast<std::uint64_t>(INT64_MAX);
        ms = static_cast<std::int64_t>(u);
      } else {
        ms = it->get<std::int64_t>();
      }
      // Seconds beyond the 32-bit range are no time this view can show.
      if (fits && ms > 0 && ms / 1000 <= static_cast<std::int64_t>(UINT32_MAX)) {
        secs = static_cast<std::uint32_t>(ms / 1000);
      }
    }
  }
  return GrainView{r.grain_type, r.hash, r.fields, secs};
}

std::optional<std::string_view> GrainView::get_str(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return std::nullopt;
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::string GrainView::str_or(const Json& fields, std::string_view key, std::string_view fallback) {
  auto s = get_str(fields, key);
  return std::string(s ? *s : fallback);
}

const Json* GrainView::member(const Json& fields, std::string_view key) {
  return ombry_core::json_member(fields, key);
}

bool GrainView::is_true(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::size_t GrainView::array_len(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  return v && v->is_array() ? v->size() : 0;
}

std::string sml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string state_label(const Json& fields) {
  if (!fields.is_object()) return "state";
  auto ctx = fields.find("context");
  if (ctx == fields.end() || !ctx->is_object()) return "state";
  for (const char* key : {"label", "description", "title", "name"}) {
    auto s = GrainView::get_str(*ctx, key);
    if (s && !s->empty()) return std::string(*s);
  }
  return std::to_string(ctx->size()) + " keys";
}

std::string workflow_topology(const Json& fields) {
  if (!fields.is_object()) return "";
  auto edges = fields.find("edges");
  if (edges != fields.end() && edges->is_array()) {
    constexpr std::size_t kShown = 12;
    std::vector<std::string> pieces;
    std::size_t n = std::min(edges->size(), kShown);
    for (std::size_t i = 0; i < n; ++i) {
      const Json& e = (*edges)[i];
      auto src = GrainView::get_str(e, "src");
      auto dst = GrainView::get_str(e, "dst");
      if (!src || !dst) continue;
      std::string p = std::string(*src) + " -> " + std::string(*dst);
      if (auto cond = GrainView::get_str(e, "cond")) p += " [when " + std::string(*cond) + "]";
      if (auto m = e.find("max_cycles"); m != e.end() && m->is_number_integer()) {
        if (m->is_number_unsigned() || m->get<std::int64_t>() >= 0) {
          p += " [max " + std::to_string(m->get<std::uint64_t>()) + "x]";
        }
      }
      pieces.push_back(std::move(p));
    }
    if (edges->size() > kShown) {
      pieces.push_back("\xE2\x80\xA6 +" + std::to_string(edges->size() - kShown) + " more");
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out += "; ";
      out += pieces[i];
    }
    return out;
  }
  auto nodes = fields.find("nodes");
  if (nodes == fields.end() || !nodes->is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& n : *nodes) {
    if (!n.is_string()) continue;
    if (!first) out += ", ";
    out += n.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::string recommendation_summary(const Json& fields) {
  if (!fields.is_object()) return "recommendation";
  auto summary = fields.find("summary");
  if (summary != fields.end() && summary->is_object()) {
    auto args = summary->find("args");
    if (args != summary->end() && args->is_object() && !args->empty()) {
      std::vector<std::string> parts;
      for (auto it = args->begin(); it != args->end(); ++it) {
        const Json& v = it.value();
        parts.push_back(it.key() + "=" +
                        (v.is_string() ? v.get<std::string>()
                                       : v.dump(-1, ' ', false, Json::error_handler_t::replace)));
      }
      std::sort(parts.begin(), parts.end());
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
      }
      return out;
    }
  }
  if (auto t = GrainView::get_str(fields, "target_ref")) return std::string(*t);
  return "recommendation";
}

}  // namespace ombry_cal::render

namespace ombry_cal::humanize {

std::string epoch_to_date_string(std::int64_t secs) {
  // Days from the epoch to civil date, over 400-year eras of 146097 days.
  std::int64_t z = secs / 86400 + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

std::string humanize_time(std::int64_t t, std::int64_t now) {
  if (t == 0) return "unknown";
  if (now < t) return "in the future";
  // Both are seconds; a difference beyond the 64-bit range is a far past.
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, t, &d)) return epoch_to_date_string(t);
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 604800) return std::to_string(d / 86400) + "d ago";
  if (d < 2592000) return "~" + std::to_string(d / 604800) + "w ago";
  return epoch_to_date_string(t);
}

std::string humanize_relation(std::string_view text) {
  if (auto colon = text.find(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace ombry_cal::humanize
