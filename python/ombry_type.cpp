// The class `Ombry`: its constructor, which opens one memory and binds it
// into a facade and an executor, its deallocation, and its method table.
#include <string>
#include <vector>

#include "common/ascii.h"
#include "python/errors.h"
#include "python/handle.h"

namespace ombry_py {

namespace {

using ombry_cal::ombry_facade::OmbryFacade;
using ombry_store::TelemetryMode;

constexpr const char* kClassDoc =
    "Ombry(path, ns=..., passphrase=None, actor=..., telemetry=None, index_text=None, "
    "principal=None, anon_key=None, read_only=False)\n--\n\n"
    "One open memory. One memory is one file; one handle per file per process, shared across "
    "threads (a second handle on the same file fails with STO-E002). Every method that reaches "
    "the store releases the interpreter lock for the duration of the storage call, because the "
    "store is behind a mutex and waiting on it while holding the interpreter lock would stall "
    "every Python thread.";

// The telemetry modes by name.
enum class TelemetryName { Off, Aggregate, Full, AggregateHashed };

std::optional<TelemetryName> parse_telemetry(const std::string& given) {
  std::string t = ombry::ascii::lower(trim_blank(given));
  if (t.empty() || t == "off" || t == "none") return TelemetryName::Off;
  if (t == "on" || t == "agg" || t == "aggregate") return TelemetryName::Aggregate;
  if (t == "full") return TelemetryName::Full;
  if (t == "hashed" || t == "aggregate-hashed" || t == "aggregate_hashed")
    return TelemetryName::AggregateHashed;
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32-byte anonymisation key of 64 hexadecimal digits into `key`, or
// the refusal. The trimmed copy is wiped before it goes.
std::optional<std::string> decode_anon_key(const std::string& given, ombry_store::PageKey& key) {
  std::string t = trim_blank(given);
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_copy{t};
  if (t.size() != 64)
    return "anon_key must be 64 hex characters (a 32-byte key); got " + std::to_string(t.size()) +
           " characters";
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(t[2 * i]);
    int lo = hex_digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      wipe(key.data(), key.size());
      return "anon_key is not hex: " + ombry_core::json_text(ombry_core::Json(t.substr(2 * i, 2))) +
             " at byte " + std::to_string(i);
    }
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return std::nullopt;
}

bool is_server_url(std::string_view path) {
  return path.starts_with("postgres://") || path.starts_with("postgresql://");
}

// What the open needs; its secrets are wiped when it goes.
struct OpenRequest {
  std::string path;
  std::optional<std::string> passphrase;
  std::optional<bool> index_text;
  std::optional<ombry_store::PageKey> anon_key;
  bool read_only_given = false;
  bool read_only = false;
  TelemetryName telemetry = TelemetryName::Aggregate;

  OpenRequest() = default;
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  ~OpenRequest() {
    if (passphrase) wipe(*passphrase);
    if (anon_key) wipe(anon_key->data(), anon_key->size());
  }
};

// Runs without the interpreter lock.
ombry_store::StoreResult<ombry_store::Ombry> open_store(const OpenRequest& r) {
  using ombry_store::Ombry;
  if (is_server_url(r.path)) {
    if (r.passphrase)
      return ombry::err(ombry_core::OmbryError::validation(
          "passphrase applies to file-backed memories (page cipher + .kdf sidecar); on the "
          "postgres backend use TDE/pgcrypto at the deployment layer"));
    return ombry::err(not_supported("PostgreSQL memories"));
  }
  TelemetryMode telemetry = TelemetryMode::Off;
  switch (r.telemetry) {
    case TelemetryName::Off:
      telemetry = TelemetryMode::Off;
      break;
    case TelemetryName::Aggregate:
      telemetry = TelemetryMode::Aggregate;
      break;
    case TelemetryName::Full:
      telemetry = TelemetryMode::Full;
      break;
    case TelemetryName::AggregateHashed:
      telemetry = TelemetryMode::AggregateHashed;
      break;
  }
  bool defaults = !r.index_text && !r.read_only_given && !r.anon_key;
  // A read-only open never creates the key sidecar of a missing file.
  if (r.passphrase && r.read_only) TRY(Ombry::read_only_requires_existing(r.path, true));
  if (r.passphrase && defaults)
    return Ombry::open_with_passphrase_telemetry(r.path, *r.passphrase, telemetry);
  if (defaults) return Ombry::open_internal(r.path, std::nullopt, telemetry);
  ombry_store::OmbryOptions options;
  options.telemetry = telemetry;
  options.anon_key = r.anon_key;
  if (r.passphrase) {
    ombry_store::SecretKey key = TRY(Ombry::derive_key_for(r.path, *r.passphrase));
    options.encryption_key = key.bytes();
  }
  if (r.index_text) options.index_text = *r.index_text;
  options.read_only = r.read_only;
  auto opened = Ombry::open_internal(r.path, options, telemetry);
  if (options.anon_key) wipe(options.anon_key->data(), options.anon_key->size());
  if (options.encryption_key) wipe(options.encryption_key->data(), options.encryption_key->size());
  return opened;
}

PyObject* ombry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"path",      "ns",         "passphrase", "actor",
                                    "telemetry", "index_text", "principal",  "anon_key",
                                    "read_only", nullptr};
  PyObject* a[9] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOO:Ombry", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]))
    return nullptr;
  const char* fn = "Ombry";
  OpenRequest req;
  std::string ns = "shared";
  std::string actor = "user:local";
  std::optional<std::string> telemetry;
  std::optional<std::string> principal;
  std::optional<std::string> anon_key;
  if (!arg_str(a[0], fn, "path", req.path)) return nullptr;
  if (a[1] != nullptr && !arg_str(a[1], fn, "ns", ns)) return nullptr;
  if (!arg_opt_str(a[2], fn, "passphrase", req.passphrase)) return nullptr;
  if (a[3] != nullptr && !arg_str(a[3], fn, "actor", actor)) return nullptr;
  if (!arg_opt_str(a[4], fn, "telemetry", telemetry)) return nullptr;
  if (!arg_opt_bool(a[5], fn, "index_text", req.index_text)) return nullptr;
  if (!arg_opt_str(a[6], fn, "principal", principal)) return nullptr;
  if (!arg_opt_str(a[7], fn, "anon_key", anon_key)) return nullptr;
  if (a[8] != nullptr) {
    if (!arg_bool(a[8], fn, "read_only", req.read_only)) return nullptr;
    req.read_only_given = true;
  }

  if (req.index_text && req.read_only)
    return raise_message(
        "read_only=True cannot be combined with an explicit index_text: index_text always "
        "re-stamps the file's declaration, and a read-only open never writes. Drop index_text (a "
        "read-only open honors whatever the file already declares) or drop read_only");
  struct WipeKeyText {
    std::optional<std::string>& s;
    ~WipeKeyText() {
      if (s) wipe(*s);
    }
  } wipe_key_text{anon_key};
  if (telemetry) {
    auto mode = parse_telemetry(*telemetry);
    if (!mode)
      return raise_message("unknown telemetry mode '" + *telemetry + "' (off|aggregate|full)");
    req.telemetry = *mode;
  } else {
    // A read-only open writes nothing, telemetry included.
    req.telemetry = req.read_only ? TelemetryName::Off : TelemetryName::Aggregate;
  }
  if (anon_key) {
    ombry_store::PageKey key{};
    if (auto refusal = decode_anon_key(*anon_key, key)) return raise_message(*refusal);
    req.anon_key = key;
    wipe(key.data(), key.size());
  }

  auto opened = release_gil([&] { return open_store(req); });
  if (!opened.ok()) return raise_error(opened.error());
  std::shared_ptr<OmbryFacade> facade =
      OmbryFacade::with_session(std::move(*opened), ns, std::nullopt);
  if (principal) {
    auto bound = OmbryFacade::with_principal(std::move(facade), *principal);
    if (!bound.ok()) return raise_error(bound.error());
    facade = std::move(*bound);
    if (actor == "user:local") actor = *principal;
  }
  ombry_cal::executor::CalExecutorConfig config;
  config.max_limit = 1000;
  config.default_limit = 50;

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* h = new Handle{req.path, std::move(ns), std::move(actor), std::move(facade),
                       std::make_shared<ombry_cal::executor::CalExecutor>(std::move(config))};
  reinterpret_cast<OmbryObject*>(self)->handle = h;
  return self;
}

void ombry_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<OmbryObject*>(self)->handle;
  type->tp_free(self);
  Py_DECREF(type);
}

std::vector<PyMethodDef> all_methods() {
  std::vector<PyMethodDef> out;
  for (PyMethodDef* table : {kWriteMethods, kQueryMethods, kRememberMethods, kReadMethods,
                             kLineageMethods, kSimilarityMethods, kEmbedderMethods})
    for (PyMethodDef* m = table; m->ml_name != nullptr; ++m) out.push_back(*m);
  out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return out;
}

}  // namespace

PyObject* ombry_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // The method table must outlive the type, which lives until exit.
    static std::vector<PyMethodDef> methods = all_methods();
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&ombry_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&ombry_dealloc)},
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, methods.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"ombry.Ombry", sizeof(OmbryObject), 0, Py_TPFLAGS_DEFAULT, slots};
    type = PyType_FromSpec(&spec);
    if (type == nullptr) return nullptr;
  }
  Py_INCREF(type);
  return type;
}

}  // namespace ombry_py
