#include "core/anon/command.h"

#include <array>

#include "core/anon/json_read.h"
#include "core/json.h"
#include "core/proc/run.h"
#include "core/unicode.h"

namespace ombry_core::anon {
namespace {

using jsonr::Value;
using K = Value::Kind;

OmbryError storage(std::string text) {
  return OmbryError(ErrorKind::StorageFailure, std::move(text));
}

std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t word = std::string_view::npos;
  while (pos <= command.size()) {
    bool space = false;
    std::size_t len = 1;
    if (pos < command.size()) {
      auto d = unicode::decode_utf8(command, pos);
      if (d) {
        len = d->len;
        space = unicode::is_white_space(d->cp);
      }
    }
    if (pos == command.size() || space) {
      if (word != std::string_view::npos) words.emplace_back(command.substr(word, pos - word));
      word = std::string_view::npos;
      if (pos == command.size()) break;
    } else if (word == std::string_view::npos) {
      word = pos;
    }
    pos += len;
  }
  return words;
}

bool read_offset(const Value& v, std::size_t& out, std::string& err) {
  auto n = v.as_u64();
  if (!n) {
    err = v.kind == K::Number
              ? "invalid value: " + jsonr::describe(v) + ", expected usize" + jsonr::at(v)
              : jsonr::type_error(v, "usize");
    return false;
  }
  out = static_cast<std::size_t>(*n);
  return true;
}

bool read_field(std::size_t i, const Value& v, Detection& d, std::string& err) {
  switch (i) {
    case 0:
      return read_offset(v, d.start, err);
    case 1:
      return read_offset(v, d.end, err);
    case 2:
      if (v.kind != K::String) {
        err = jsonr::type_error(v, "a string");
        return false;
      }
      d.category = v.text;
      return true;
    case 3: {
      auto f = v.as_f64();
      if (!f) {
        err = jsonr::type_error(v, "f32");
        return false;
      }
      d.confidence = static_cast<float>(*f);
      return true;
    }
    default:
      if (v.kind == K::Null) return true;
      if (v.kind != K::String) {
        err = jsonr::type_error(v, "a string");
        return false;
      }
      d.detector = v.text;
      return true;
  }
}

bool read_detection(const Value& v, Detection& d, std::string& err) {
  static constexpr std::array<std::string_view, 5> kNames = {"start", "end", "category",
                                                             "confidence", "detector"};
  std::array<bool, 5> seen{};
  if (v.kind == K::Object) {
    for (const auto& [key, value] : v.members) {
      std::size_t i = 0;
      while (i < kNames.size() && kNames[i] != key) ++i;
      if (i == kNames.size()) continue;
      if (seen[i]) {
        err = "duplicate field `" + key + "`" + jsonr::at(value);
        return false;
      }
      seen[i] = true;
      if (!read_field(i, value, d, err)) return false;
    }
  } else if (v.kind == K::Array) {
    if (v.items.size() > kNames.size()) {
      err = "invalid length " + std::to_string(v.items.size()) +
            ", expected struct Detection with at most 5 elements" + jsonr::at(v);
      return false;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      seen[i] = true;
      if (!read_field(i, v.items[i], d, err)) return false;
    }
  } else {
    err = jsonr::type_error(v, "struct Detection");
    return false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) {
      err = "missing field `" + std::string(kNames[i]) + "`" + jsonr::at(v);
      return false;
    }
  }
  return true;
}

}  // namespace

ombry::Result<std::string, OmbryError> CommandAnonymize::run(const std::vector<std::string>& argv,
                                                             const std::string& request,
                                                             std::chrono::nanoseconds deadline) {
  proc::SpawnPolicy policy;
  policy.env = proc::EnvPolicy::deny(proc::secret_env_vars());
  policy.timeout = deadline;
  policy.max_output = kMaxOutput;
  policy.inherit_stderr = true;
  auto out = proc::run(argv, request, {}, policy);
  if (!out) {
    const auto& e = out.error();
    return ombry::err(
        storage("spawn anonymizer " + argv[0] + ": " + (e.message.empty() ? e.text() : e.message)));
  }
  if (auto failure = out->failure("anonymizer " + argv[0])) return ombry::err(storage(*failure));
  const std::string& s = out->stdout;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = unicode::decode_utf8(s, pos);
    if (!d) {
      return ombry::err(storage("anonymizer stdout not UTF-8: invalid utf-8 sequence from index " +
                                std::to_string(pos)));
    }
    pos += d->len;
  }
  return std::move(out->stdout);
}

ombry::Result<std::pair<std::string, std::string>, OmbryError> read_probe_answer(
    std::string_view answer, std::string_view first_word) {
  auto doc = jsonr::read(answer);
  if (!doc) {
    return ombry::err(OmbryError::validation(
        "anonymizer probe returned invalid JSON (" + doc.error() +
        ") \u2014 refusing the backend at setup rather than failing closed on every covered read"));
  }
  std::string id(first_word);
  std::string kind = "ner";
  if (const Value* v = doc->member("id"); v && v->kind == K::String) id = v->text;
  if (const Value* v = doc->member("kind"); v && v->kind == K::String) {
    if (v->text != "ner" && v->text != "llm") {
      return ombry::err(OmbryError::validation("anonymizer probe declared unknown kind " +
                                               json_text(Json(v->text)) +
                                               " (expected ner or llm)"));
    }
    kind = v->text;
  }
  return std::make_pair(std::move(id), std::move(kind));
}

ombry::Result<std::vector<Detection>, OmbryError> read_detect_answer(std::string_view answer,
                                                                     std::string_view id) {
  auto doc = jsonr::read(answer);
  if (!doc) {
    return ombry::err(OmbryError::validation("anonymizer " + std::string(id) +
                                             " returned invalid JSON: " + doc.error()));
  }
  auto malformed = [&](const std::string& why) {
    return OmbryError::validation("anonymizer " + std::string(id) +
                                  " detections malformed: " + why);
  };
  const Value* list = doc->member("detections");
  if (list == nullptr) {
    Value null;
    return ombry::err(malformed(jsonr::type_error(null, "a sequence")));
  }
  if (list->kind != K::Array) return ombry::err(malformed(jsonr::type_error(*list, "a sequence")));
  std::vector<Detection> out;
  out.reserve(list->items.size());
  for (const auto& item : list->items) {
    Detection d;
    std::string err;
    if (!read_detection(item, d, err)) return ombry::err(malformed(err));
    if (d.detector.empty()) d.detector = id;
    out.push_back(std::move(d));
  }
  return out;
}

ombry::Result<std::unique_ptr<CommandAnonymize>, OmbryError> CommandAnonymize::create(
    std::string_view command, std::chrono::nanoseconds deadline) {
  auto argv = split_words(command);
  if (argv.empty()) return ombry::err(OmbryError::validation("empty anonymizer command"));
  std::string answer = TRY(run(argv, R"({"ombry_anonymize":1,"op":"probe"})", deadline));
  auto [id, kind] = TRY(read_probe_answer(answer, argv[0]));
  return std::unique_ptr<CommandAnonymize>(
      new CommandAnonymize(std::move(argv), std::move(id), std::move(kind), deadline));
}

ombry::Result<std::vector<Detection>, OmbryError> CommandAnonymize::detect(
    std::string_view text) const {
  std::string request =
      R"({"ombry_anonymize":1,"op":"detect","text":)" + json_text(Json(std::string(text))) + "}";
  std::string answer = TRY(run(argv_, request, deadline_));
  return read_detect_answer(answer, id_);
}

}  // namespace ombry_core::anon
