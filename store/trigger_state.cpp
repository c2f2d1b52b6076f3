#include "store/trigger_state.h"

#include <limits>
#include <set>
#include <vector>

#include "core/json.h"
#include "store/json_read.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

using ombry_core::Json;

// Finds keys given twice in one object, by the path of that object.
class DuplicateSax : public nlohmann::json_sax<Json> {
 public:
  struct Dup {
    std::vector<std::string> path;
    std::string key;
  };
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    frames_.push_back({true, {}, 0, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second && dups.size() < 16) dups.push_back({path(), k});
    f.current = k;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    frames_.push_back({false, {}, 0, {}});
    return true;
  }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  std::vector<Dup> dups;

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::size_t index;
    std::string current;
  };
  // The path of the innermost container, as keys and array indices.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) out.push_back(label(frames_[i]));
    return out;
  }
  static std::string label(const Frame& f) {
    return f.object ? f.current : "#" + std::to_string(f.index);
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool leave() {
    frames_.pop_back();
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  std::vector<Frame> frames_;
};

// Element i of an array is labelled "#i" by the duplicate finder, counting
// the elements before it; arrays hold values of one record position each.
std::string idx(std::size_t i) { return "#" + std::to_string(i); }

struct Reader {
  std::string_view text;
  std::vector<DuplicateSax::Dup> dups;
  std::string error;

  bool fail(std::string what) {
    if (error.empty()) error = std::move(what) + json_read::where(text, text.size() + 1);
    return false;
  }
  bool dup_at(const std::vector<std::string>& path, const std::string& key) const {
    for (const auto& d : dups) {
      if (d.path == path && d.key == key) return true;
    }
    return false;
  }
  bool i64(const Json& v, std::optional<std::int64_t>& out, bool optional) {
    if (optional && v.is_null()) {
      out.reset();
      return true;
    }
    auto x = ombry_core::json_as_i64(v);
    if (!x) return fail("invalid type: " + ombry_core::describe_json(v) + ", expected i64");
    out = *x;
    return true;
  }
  bool u64(const Json& v, std::uint64_t& out, std::uint64_t max, const char* type) {
    auto x = ombry_core::json_as_u64(v);
    if (!x || *x > max)
      return fail("invalid value: " + ombry_core::describe_json(v) + ", expected " + type);
    out = *x;
    return true;
  }
  bool str(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_string())
      return fail("invalid type: " + ombry_core::describe_json(v) + ", expected a string");
    out = v.get<std::string>();
    return true;
  }
  bool boolean(const Json& v, bool& out) {
    if (!v.is_boolean())
      return fail("invalid type: " + ombry_core::describe_json(v) + ", expected a boolean");
    out = v.get<bool>();
    return true;
  }

  bool partial(const Json& v, const std::vector<std::string>& path, PartialMatch& out) {
    auto members = [&](const Json& m) {
      if (!m.is_object())
        return fail("invalid type: " + ombry_core::describe_json(m) + ", expected a map");
      for (const auto& [k, x] : m.items()) {
        auto n = ombry_core::json_as_i64(x);
        if (!n) return fail("invalid type: " + ombry_core::describe_json(x) + ", expected i64");
        out.members[k] = *n;
      }
      return true;
    };
    auto started = [&](const Json& s) {
      std::optional<std::int64_t> n;
      if (!i64(s, n, false)) return false;
      out.started_ms = *n;
      return true;
    };
    if (v.is_object()) {
      for (const char* key : {"members", "started_ms"}) {
        if (dup_at(path, key)) return fail(std::string("duplicate field `") + key + "`");
      }
      if (const Json* m = ombry_core::json_member(v, "members"); m && !members(*m)) return false;
      if (const Json* s = ombry_core::json_member(v, "started_ms"); s && !started(*s)) return false;
      return true;
    }
    if (v.is_array()) {
      if (v.size() > 2)
        return fail("invalid length " + std::to_string(v.size()) + ", expected a partial match");
      if (v.size() > 0 && !members(v[0])) return false;
      if (v.size() > 1 && !started(v[1])) return false;
      return true;
    }
    return fail("invalid type: " + ombry_core::describe_json(v) + ", expected a partial match");
  }

  bool field(std::size_t i, const Json& v, const std::vector<std::string>& partials_path,
             TriggerState& s) {
    switch (i) {
      case 0:
        return i64(v, s.next_due_at, true);
      case 1:
        return i64(v, s.last_fired_at, true);
      case 2:
        return str(v, s.cursor);
      case 3:
        return i64(v, s.op_cursor, true);
      case 4:
        return str(v, s.claimed_by);
      case 5:
        return i64(v, s.lease_until, true);
      case 6:
        return u64(v, s.fence, std::numeric_limits<std::uint64_t>::max(), "u64");
      case 7:
        return boolean(v, s.paused);
      case 8:
        return boolean(v, s.exhausted);
      case 9: {
        std::uint64_t n = 0;
        if (!u64(v, n, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
        s.consecutive_failures = static_cast<std::uint32_t>(n);
        return true;
      }
      case 10:
        return str(v, s.last_error);
      default: {
        if (!v.is_object())
          return fail("invalid type: " + ombry_core::describe_json(v) + ", expected a map");
        for (const auto& [k, x] : v.items()) {
          std::vector<std::string> path = partials_path;
          path.push_back(k);
          PartialMatch m;
          if (!partial(x, path, m)) return false;
          s.partials[k] = std::move(m);
        }
        return true;
      }
    }
  }
};

constexpr const char* kFields[] = {"next_due_at", "last_fired_at",        "cursor",     "op_cursor",
                                   "claimed_by",  "lease_until",          "fence",      "paused",
                                   "exhausted",   "consecutive_failures", "last_error", "partials"};

}  // namespace

ombry::Result<TriggerState, std::string> parse_trigger_state(std::string_view text) {
  auto parsed = json_read::value(text);
  if (!parsed.ok()) return ombry::err(parsed.error());
  const Json& j = parsed.value();
  Reader r{text, {}, {}};
  DuplicateSax sax;
  (void)Json::sax_parse(text.begin(), text.end(), &sax);
  r.dups = std::move(sax.dups);
  TriggerState s;
  if (j.is_object()) {
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (r.dup_at({}, kFields[i]))
        return ombry::err(std::string("duplicate field `") + kFields[i] + "`" +
                          json_read::where(text, text.size() + 1));
      const Json* v = ombry_core::json_member(j, kFields[i]);
      if (v && !r.field(i, *v, {kFields[i]}, s)) return ombry::err(r.error);
    }
    return s;
  }
  if (j.is_array()) {
    if (j.size() > std::size(kFields)) {
      return ombry::err("invalid length " + std::to_string(j.size()) +
                        ", expected a trigger state" + json_read::where(text, text.size() + 1));
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!r.field(i, j[i], {idx(i)}, s)) return ombry::err(r.error);
    }
    return s;
  }
  return ombry::err("invalid type: " + ombry_core::describe_json(j) + ", expected a trigger state" +
                    json_read::where(text, text.size() + 1));
}

std::string trigger_state_json(const TriggerState& s) {
  // Members in field order: an ordered JSON object would sort them, so the
  // text is put together here.
  std::string out = "{";
  auto member = [&](const char* key, const Json& v) {
    if (out.size() > 1) out += ',';
    out += ombry_core::json_text(Json(key));
    out += ':';
    out += ombry_core::json_text(v);
  };
  if (s.next_due_at) member("next_due_at", *s.next_due_at);
  if (s.last_fired_at) member("last_fired_at", *s.last_fired_at);
  if (s.cursor) member("cursor", *s.cursor);
  if (s.op_cursor) member("op_cursor", *s.op_cursor);
  if (s.claimed_by) member("claimed_by", *s.claimed_by);
  if (s.lease_until) member("lease_until", *s.lease_until);
  member("fence", s.fence);
  member("paused", s.paused);
  member("exhausted", s.exhausted);
  member("consecutive_failures", s.consecutive_failures);
  if (s.last_error) member("last_error", *s.last_error);
  if (!s.partials.empty()) {
    std::string parts = "{";
    for (const auto& [k, m] : s.partials) {
      if (parts.size() > 1) parts += ',';
      Json members = Json::object();
      for (const auto& [mk, mv] : m.members) members[mk] = mv;
      parts += ombry_core::json_text(Json(k)) + ":{\"members\":" + ombry_core::json_text(members) +
               ",\"started_ms\":" + std::to_string(m.started_ms) + "}";
    }
    parts += "}";
    if (out.size() > 1) out += ',';
    out += "\"partials\":" + parts;
  }
  out += "}";
  return out;
}

StoreResult<std::optional<std::pair<TriggerState, std::string>>> Ombry::trigger_state(
    std::string_view id) {
  using Out = std::optional<std::pair<TriggerState, std::string>>;
  const auto raw = TRY(meta_get("trg:" + std::string(id)));
  if (!raw) return Out();
  auto parsed = parse_trigger_state(*raw);
  if (!parsed.ok()) {
    return ombry::err(OmbryError::validation("unreadable trigger state for " + std::string(id) +
                                             ": " + parsed.error()));
  }
  return Out(std::make_pair(std::move(parsed).value(), *raw));
}

StoreResult<bool> Ombry::put_trigger_state(std::string_view id,
                                           const std::optional<std::string>& expected,
                                           const TriggerState& state) {
  return meta_cas("trg:" + std::string(id), expected, trigger_state_json(state));
}

}  // namespace ombry_store
