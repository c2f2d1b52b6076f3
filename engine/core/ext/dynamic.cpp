// Loading extension libraries with the platform loader, the process-wide
// list that keeps them mapped, and the process-wide VFS list.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/ext/extension.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::ext {

namespace dyn_detail {

// A library the process keeps loaded, with the record it was handed (its
// context lives as long as the record, since the library may keep both).
struct LoadedLibrary {
  void* handle = nullptr;
  std::unique_ptr<RegistrationContext> ctx;
  std::unique_ptr<QordaExtensionApi> api;
};

struct LibraryList {
  std::mutex mu;
  std::vector<LoadedLibrary> libraries;
};

LibraryList& library_list() {
  static LibraryList* list = new LibraryList();  // never freed: libraries stay mapped
  return *list;
}

struct VfsList {
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>> modules;
};

VfsList& vfs_list() {
  static VfsList* list = new VfsList();  // lives as long as the process
  return *list;
}

std::shared_ptr<const VfsModule> vfs_module_over(const std::string& name,
                                                 const io::VfsRecord* record) {
  auto m = std::make_shared<VfsModule>();
  m->name = name;
  m->descriptor = record;
  m->backend = std::make_shared<io::VfsMod>(record);
  return m;
}

std::string loader_error() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

}  // namespace dyn_detail

VResult<void> load_extension_library(const std::string& path,
                                     std::unique_ptr<RegistrationContext> ctx) {
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!handle) return ombry::err(VarloError::extension(dyn_detail::loader_error()));
  ::dlerror();
  void* sym = ::dlsym(handle, "register_extension");
  if (!sym) {
    std::string text = dyn_detail::loader_error();
    ::dlclose(handle);
    return ombry::err(VarloError::extension(std::move(text)));
  }
  auto api = std::make_unique<QordaExtensionApi>(make_extension_api(ctx.get()));
  // NOLINTNEXTLINE(bugprone-casting-through-void): the loader hands symbols out as void*
  auto entry = reinterpret_cast<QordaRegisterExtensionFn>(sym);
  // What the library registers before it reports failure points into code
  // that is unmapped next: the table goes back to what it was, and the
  // entries it drops run their release callbacks while the code is still
  // there.
  functions::SymbolTable before = *ctx->symbols;
  if (entry(api.get()) != 0) {
    *ctx->symbols = std::move(before);
    if (ctx->generation) ctx->generation->fetch_add(1);
    ::dlclose(handle);
    return ombry::err(VarloError::extension("Extension registration failed"));
  }
  auto& list = dyn_detail::library_list();
  std::lock_guard lock(list.mu);
  list.libraries.push_back({handle, std::move(ctx), std::move(api)});
  return {};
}

std::size_t loaded_library_count() {
  auto& list = dyn_detail::library_list();
  std::lock_guard lock(list.mu);
  return list.libraries.size();
}

void add_vfs_module(std::string name, std::shared_ptr<const VfsModule> module) {
  auto& list = dyn_detail::vfs_list();
  std::lock_guard lock(list.mu);
  for (const auto& [n, m] : list.modules) {
    if (n == name) return;
  }
  list.modules.emplace_back(std::move(name), std::move(module));
}

std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>> vfs_modules() {
  auto& list = dyn_detail::vfs_list();
  std::lock_guard lock(list.mu);
  return list.modules;
}

std::vector<std::string> vfs_module_names() {
  auto& list = dyn_detail::vfs_list();
  std::lock_guard lock(list.mu);
  std::vector<std::string> out;
  out.reserve(list.modules.size());
  for (const auto& [n, m] : list.modules) out.push_back(n);
  return out;
}

extern "C" QordaResultCode register_vfs(char* name, const void* vfs) {
  if (!name || !vfs) return QORDA_ERROR;
  std::string n(name);
  std::free(name);  // NOLINT(cppcoreguidelines-no-malloc): the callback owns the C string
  if (!numeric::is_valid_utf8(n)) return QORDA_ERROR;
  add_vfs_module(n, dyn_detail::vfs_module_over(n, static_cast<const io::VfsRecord*>(vfs)));
  return QORDA_OK;
}

VResult<std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>>>
add_builtin_vfs_extensions(const QordaExtensionApi& api) {
  std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>> out;
  if (!api.builtin_vfs) return out;
  for (std::int32_t i = 0; i < api.builtin_vfs_count; ++i) {
    const auto* d = static_cast<const io::VfsRecord*>(api.builtin_vfs[i]);
    if (!d) continue;
    const std::string n = d->name ? std::string(d->name) : std::string();
    if (!numeric::is_valid_utf8(n)) {
      return ombry::err(VarloError::extension("unable to register vfs extension"));
    }
    out.emplace_back(n, dyn_detail::vfs_module_over(n, d));
  }
  return out;
}

}  // namespace qorda_core::ext
