// The registration callbacks of the API record and the adapters that put a
// C function or aggregate behind the interpreter's function interfaces.
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "engine/core/ext/extension.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/types/ext_value.h"
#include "engine/core/types/value.h"

namespace qorda_core::ext {

// The C records mirror the engine's own ABI value records byte for byte.
static_assert(sizeof(QordaValue) == sizeof(qorda_ext::types::Value));
static_assert(sizeof(QordaTextValue) == sizeof(qorda_ext::types::TextValue));
static_assert(sizeof(QordaBlobValue) == sizeof(qorda_ext::types::BlobValue));
static_assert(sizeof(QordaErrorValue) == sizeof(qorda_ext::types::ErrorValue));
static_assert(sizeof(QordaVTabModule) == sizeof(qorda_ext::types::VTabModuleImpl));

namespace reg_detail {

using AbiValue = qorda_ext::types::Value;

// Runs the registration's release callback once, when the last holder of
// the function goes.
class UserData {
 public:
  UserData(void* data, QordaReleaseFn release) : data_(data), release_(release) {}
  ~UserData() {
    if (release_) release_(data_);
  }
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;
  void* get() const { return data_; }

 private:
  void* data_;
  QordaReleaseFn release_;
};

// The arguments of one call as ABI values, released when the call is over.
class AbiArgs {
 public:
  explicit AbiArgs(std::span<const types::ValueRef> args) {
    values_.reserve(args.size());
    for (const auto& a : args) values_.push_back(a.to_ffi());
  }
  ~AbiArgs() {
    for (auto& v : values_) v.free_internal_type();
  }
  AbiArgs(const AbiArgs&) = delete;
  AbiArgs& operator=(const AbiArgs&) = delete;
  std::int32_t count() const { return static_cast<std::int32_t>(values_.size()); }
  const QordaValue* data() const {
    return values_.empty() ? nullptr : reinterpret_cast<const QordaValue*>(values_.data());
  }

 private:
  std::vector<AbiValue> values_;
};

// The engine's copy of a returned value; the extension's value then goes to
// its value-release callback when it has one.
VResult<types::Value> take_result(const QordaValue& out, QordaValueReleaseFn value_release) {
  AbiValue v;
  std::memcpy(&v, &out, sizeof v);
  auto copied = types::Value::from_ffi_ref(v);
  if (value_release) value_release(out);
  return copied;
}

class CScalarFunction final : public vdbe::ScalarFunction {
 public:
  CScalarFunction(std::string name, bool deterministic, std::shared_ptr<UserData> data,
                  QordaScalarFn fn, QordaValueReleaseFn value_release)
      : name_(std::move(name)),
        deterministic_(deterministic),
        data_(std::move(data)),
        fn_(fn),
        value_release_(value_release) {}
  std::string_view name() const override { return name_; }
  bool is_deterministic() const override { return deterministic_; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext&) const override {
    AbiArgs abi(args);
    const QordaValue out = fn_(data_->get(), abi.count(), abi.data());
    return take_result(out, value_release_);
  }

 private:
  std::string name_;
  bool deterministic_;
  std::shared_ptr<UserData> data_;
  QordaScalarFn fn_;
  QordaValueReleaseFn value_release_;
};

struct CAggregateCallbacks {
  std::shared_ptr<UserData> data;
  QordaAggInitFn init = nullptr;
  QordaAggStepFn step = nullptr;
  QordaAggFinalFn finalize = nullptr;
};

// One group's state: made by init at the first row (or at the end of an
// empty group) and given back to finalize exactly once, also when the
// group is abandoned. Copies of a register share it.
class CAggState {
 public:
  explicit CAggState(CAggregateCallbacks cb) : cb_(std::move(cb)) {}
  ~CAggState() {
    if (handle_ && !finished_) (void)take_result(cb_.finalize(handle_), nullptr);
  }
  CAggState(const CAggState&) = delete;
  CAggState& operator=(const CAggState&) = delete;
  void* handle() {
    if (!handle_) handle_ = cb_.init(cb_.data->get());
    return handle_;
  }
  const CAggregateCallbacks& callbacks() const { return cb_; }
  VResult<types::Value> finish() {
    if (finished_) return ombry::err(VarloError::internal("aggregate finalized twice"));
    void* h = handle();
    finished_ = true;
    return take_result(cb_.finalize(h), nullptr);
  }

 private:
  CAggregateCallbacks cb_;
  void* handle_ = nullptr;
  bool finished_ = false;
};

class CAggContext final : public vdbe::AggContext {
 public:
  explicit CAggContext(std::shared_ptr<CAggState> state) : state_(std::move(state)) {}
  VResult<void> step(std::span<const types::ValueRef> args) override {
    AbiArgs abi(args);
    state_->callbacks().step(state_->handle(), abi.count(), abi.data());
    return {};
  }
  VResult<types::Value> value() const override {
    return ombry::err(VarloError::extension("an extension aggregate has no value before its end"));
  }
  VResult<types::Value> finalize() override { return state_->finish(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<CAggContext>(state_);
  }
  std::string debug() const override { return "extension aggregate"; }

 private:
  std::shared_ptr<CAggState> state_;
};

class CAggregateFunction final : public vdbe::AggregateFunction {
 public:
  CAggregateFunction(std::string name, CAggregateCallbacks cb)
      : name_(std::move(name)), cb_(std::move(cb)) {}
  std::string_view name() const override { return name_; }
  std::unique_ptr<vdbe::AggContext> new_context() const override {
    return std::make_unique<CAggContext>(std::make_shared<CAggState>(cb_));
  }

 private:
  std::string name_;
  CAggregateCallbacks cb_;
};

// The validated, lower-cased name, or none.
std::optional<std::string> function_name(void* ctx, const char* name) {
  if (!ctx || !name) return std::nullopt;
  const std::string_view n(name);
  if (!numeric::is_valid_utf8(n)) return std::nullopt;
  return ombry::ascii::lower(n);
}

void bump(const RegistrationContext& c) {
  if (c.generation) c.generation->fetch_add(1);
}

// The engine's shared copy of a module's descriptor; the descriptor itself
// stays the extension's.
std::shared_ptr<const qorda_ext::types::VTabModuleImpl> module_record(const QordaVTabModule& m) {
  using Impl = qorda_ext::types::VTabModuleImpl;
  auto out = std::make_shared<Impl>();
  out->name = m.name;
  out->readonly = m.readonly != 0;
  out->create = vtab::callback_as<Impl::Create>(m.callbacks[0]);
  Impl::Callback* rest[] = {&out->open,     &out->close,    &out->filter, &out->column,
                            &out->next,     &out->eof,      &out->update, &out->rowid,
                            &out->destroy,  &out->best_idx, &out->begin,  &out->commit,
                            &out->rollback, &out->rename};
  for (std::size_t i = 0; i < std::size(rest); ++i) *rest[i] = m.callbacks[i + 1];
  return out;
}

}  // namespace reg_detail

extern "C" {

QordaResultCode register_scalar_function_with_options(void* ctx, const char* name, int32_t arity,
                                                      uint8_t deterministic, void* user_data,
                                                      QordaScalarFn fn, QordaReleaseFn release,
                                                      QordaValueReleaseFn value_release) {
  auto lower = reg_detail::function_name(ctx, name);
  if (!lower || arity < -1 || !fn) return QORDA_INVALID_ARGUMENT;
  auto& c = *static_cast<RegistrationContext*>(ctx);
  auto data = std::make_shared<reg_detail::UserData>(user_data, release);
  functions::ExternalFunc f;
  f.name = *lower;
  f.kind = functions::ExternalFunc::Kind::Scalar;
  f.deterministic = deterministic != 0;
  f.arity = arity;
  f.scalar = std::make_shared<reg_detail::CScalarFunction>(*lower, f.deterministic, std::move(data),
                                                           fn, value_release);
  c.symbols->insert_function(std::move(f));
  reg_detail::bump(c);
  return QORDA_OK;
}

QordaResultCode register_aggregate_function(void* ctx, const char* name, int32_t arity,
                                            void* user_data, QordaAggInitFn init,
                                            QordaAggStepFn step, QordaAggFinalFn finalize,
                                            QordaReleaseFn release, void* reserved1,
                                            void* reserved2) {
  (void)reserved1;
  (void)reserved2;
  auto lower = reg_detail::function_name(ctx, name);
  if (!lower || arity < -1 || !init || !step || !finalize) return QORDA_INVALID_ARGUMENT;
  auto& c = *static_cast<RegistrationContext*>(ctx);
  reg_detail::CAggregateCallbacks cb;
  cb.data = std::make_shared<reg_detail::UserData>(user_data, release);
  cb.init = init;
  cb.step = step;
  cb.finalize = finalize;
  functions::ExternalFunc f;
  f.name = *lower;
  f.kind = functions::ExternalFunc::Kind::Aggregate;
  f.arity = arity;
  f.aggregate = std::make_shared<reg_detail::CAggregateFunction>(*lower, std::move(cb));
  c.symbols->insert_function(std::move(f));
  reg_detail::bump(c);
  return QORDA_OK;
}

QordaResultCode unregister_function(void* ctx, const char* name) {
  auto lower = reg_detail::function_name(ctx, name);
  if (!lower) return QORDA_INVALID_ARGUMENT;
  auto& c = *static_cast<RegistrationContext*>(ctx);
  if (!c.symbols->remove_function(*lower)) return QORDA_NOT_FOUND;
  reg_detail::bump(c);
  return QORDA_OK;
}

QordaResultCode register_vtab_module(void* ctx, const char* name, QordaVTabModule module,
                                     int32_t kind) {
  if (!ctx || !name || !numeric::is_valid_utf8(name)) return QORDA_ERROR;
  if (kind != 0 && kind != 1) return QORDA_ERROR;
  auto& c = *static_cast<RegistrationContext*>(ctx);
  if (!c.symbols) return QORDA_ERROR;
  const std::string key(name);
  vtab::VTabImpl impl{reg_detail::module_record(module),
                      static_cast<qorda_ext::types::VTabKind>(kind)};
  c.symbols->vtab_modules.insert_or_assign(
      key, std::shared_ptr<const void>(std::make_shared<const vtab::VTabImpl>(impl)));
  reg_detail::bump(c);
  if (impl.kind == qorda_ext::types::VTabKind::VirtualTable) return QORDA_OK;
  vtab::VTabModuleRegistry one;
  one.register_module(key, impl);
  auto table = schema::VirtualTable::table_valued_function(key, one);
  if (!table.ok() || !c.add_function_table) return QORDA_ERROR;
  return c.add_function_table(std::move(table).value()) ? QORDA_OK : QORDA_ERROR;
}

}  // extern "C"

std::optional<vtab::VTabImpl> registered_module(const functions::SymbolTable& table,
                                                std::string_view name) {
  auto it = table.vtab_modules.find(std::string(name));
  if (it == table.vtab_modules.end() || !it->second) return std::nullopt;
  return *static_cast<const vtab::VTabImpl*>(it->second.get());
}

vtab::VTabModuleRegistry module_registry(const functions::SymbolTable& table,
                                         const vtab::VTabModuleRegistry& base) {
  vtab::VTabModuleRegistry out = base;
  for (const auto& [name, erased] : table.vtab_modules) {
    if (erased) out.register_module(name, *static_cast<const vtab::VTabImpl*>(erased.get()));
  }
  return out;
}

QordaExtensionApi make_extension_api(RegistrationContext* ctx) {
  QordaExtensionApi api{};
  api.ctx = ctx;
  api.register_scalar_function = register_scalar_function_with_options;
  api.register_aggregate_function = register_aggregate_function;
  api.unregister_function = unregister_function;
  api.register_vtab_module = register_vtab_module;
  api.register_vfs = register_vfs;
  api.builtin_vfs = nullptr;
  api.builtin_vfs_count = 0;
  return api;
}

void register_builtin_extensions(const QordaExtensionApi& api) {
  auto* c = static_cast<RegistrationContext*>(api.ctx);
  if (!c || !c->symbols) return;
  // The bodies are the engine's own: they go in without the C adapters.
  functions::add_builtin_extension_functions(*c->symbols);
  reg_detail::bump(*c);
}

}  // namespace qorda_core::ext
