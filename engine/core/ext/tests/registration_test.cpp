// The registration callbacks of the API record: names stored lower-cased
// and found in any case, arity and name checks that store nothing, removal,
// the generation each change moves, modules kept under their exact name
// (a function module's table made at once), and the process-wide VFS list
// that keeps a name's first module, with the back-end over it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/ext/extension.h"

namespace qorda_core::ext {
namespace {

QordaValue reg_test_zero(void*, int32_t, const QordaValue*) {
  QordaValue v{};
  v.value_type = QORDA_VALUE_INTEGER;
  v.value.int_val = 0;
  return v;
}

void* reg_test_init(void*) { return nullptr; }
void reg_test_step(void*, int32_t, const QordaValue*) {}
QordaValue reg_test_final(void*) { return QordaValue{}; }

int reg_test_released = 0;
void reg_test_release(void*) { ++reg_test_released; }

struct RegTestTable {
  functions::SymbolTable table;
  std::atomic<std::uint64_t> generation{0};
  RegistrationContext ctx;
  QordaExtensionApi api{};
  RegTestTable() {
    ctx.symbols = &table;
    ctx.generation = &generation;
    api = make_extension_api(&ctx);
  }
  QordaResultCode scalar(const char* name, int32_t arity) {
    return api.register_scalar_function(api.ctx, name, arity, 1, nullptr, reg_test_zero, nullptr,
                                        nullptr);
  }
};

TEST(ExtensionRegistration, NamesArityAndRemoval) {
  RegTestTable t;
  EXPECT_EQ(t.api.builtin_vfs, nullptr);
  EXPECT_EQ(t.api.builtin_vfs_count, 0);
  EXPECT_EQ(t.scalar("Mixed_Case", 2), QORDA_OK);
  EXPECT_EQ(t.table.functions.count("mixed_case"), 1u);
  EXPECT_EQ(t.generation.load(), 1u);
  struct Case {
    const char* name;
    std::size_t argc;
    bool found;
  } const cases[] = {
      {"mixed_case", 2, true},  {"MIXED_CASE", 2, true},  {"Mixed_Case", 2, true},
      {"mixed_case", 1, false}, {"mixed_case", 3, false}, {"other", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.table.resolve_function(c.name, c.argc) != nullptr, c.found)
        << c.name << "/" << c.argc;
  }
  // Refused: nothing stored, the generation stays.
  EXPECT_EQ(t.scalar("neg", -2), QORDA_INVALID_ARGUMENT);
  EXPECT_EQ(t.scalar(nullptr, 0), QORDA_INVALID_ARGUMENT);
  EXPECT_EQ(t.scalar("bad\xff", 0), QORDA_INVALID_ARGUMENT);
  EXPECT_EQ(
      t.api.register_scalar_function(nullptr, "x", 0, 0, nullptr, reg_test_zero, nullptr, nullptr),
      QORDA_INVALID_ARGUMENT);
  EXPECT_EQ(t.table.functions.size(), 1u);
  EXPECT_EQ(t.generation.load(), 1u);

  // Variadic takes any count; a second registration of a name replaces it.
  EXPECT_EQ(t.scalar("MIXED_case", -1), QORDA_OK);
  EXPECT_EQ(t.table.functions.size(), 1u);
  EXPECT_NE(t.table.resolve_function("mixed_case", 7), nullptr);
  EXPECT_EQ(
      t.api.register_aggregate_function(t.api.ctx, "agg", 1, nullptr, reg_test_init, reg_test_step,
                                        reg_test_final, reg_test_release, nullptr, nullptr),
      QORDA_OK);
  auto agg = t.table.resolve_function("AGG", 1);
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->kind, functions::ExternalFunc::Kind::Aggregate);
  EXPECT_FALSE(agg->deterministic);
  EXPECT_EQ(t.generation.load(), 3u);

  // Removal by any case; a second removal finds nothing. The release runs
  // once the last holder lets go.
  reg_test_released = 0;
  EXPECT_EQ(t.api.unregister_function(t.api.ctx, "AGG"), QORDA_OK);
  EXPECT_EQ(reg_test_released, 0);  // `agg` still holds it
  agg.reset();
  EXPECT_EQ(reg_test_released, 1);
  EXPECT_EQ(t.api.unregister_function(t.api.ctx, "agg"), QORDA_NOT_FOUND);
  EXPECT_EQ(t.generation.load(), 4u);
}

qorda_ext::types::VTabCreateResult reg_test_create(const qorda_ext::types::Value*, int32_t) {
  qorda_ext::types::VTabCreateResult r;
  const char schema[] = "CREATE TABLE x(n INTEGER, arg HIDDEN)";
  r.schema = new char[sizeof schema];
  std::memcpy(r.schema, schema, sizeof schema);
  r.table = &reg_test_released;
  return r;
}

qorda_ext::types::VTabCreateResult reg_test_refuse(const qorda_ext::types::Value*, int32_t) {
  qorda_ext::types::VTabCreateResult r;
  r.code = qorda_ext::types::ResultCode::Error;
  return r;
}

QordaVTabModule reg_test_module(qorda_ext::types::VTabModuleImpl::Create create) {
  QordaVTabModule m{};
  m.name = "m";
  m.readonly = 7;  // any non-zero byte reads as read only
  m.callbacks[0] = reinterpret_cast<QordaModuleCallback>(create);  // NOLINT: stored erased
  return m;
}

TEST(ExtensionRegistration, ModulesKeepTheirCaseAndFunctionsGetATable) {
  RegTestTable t;
  const QordaVTabModule m = reg_test_module(reg_test_create);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "Series", m, 0), QORDA_OK);
  EXPECT_EQ(t.generation.load(), 1u);
  auto found = registered_module(t.table, "Series");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, qorda_ext::types::VTabKind::VirtualTable);
  EXPECT_TRUE(found->module->readonly);
  EXPECT_EQ(found->module->create, &reg_test_create);
  EXPECT_FALSE(registered_module(t.table, "series").has_value());

  // Refusals change nothing.
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, nullptr, m, 0), QORDA_ERROR);
  EXPECT_EQ(t.api.register_vtab_module(nullptr, "x", m, 0), QORDA_ERROR);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "bad\xff", m, 0), QORDA_ERROR);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "kind", m, 2), QORDA_ERROR);
  EXPECT_EQ(t.table.vtab_modules.size(), 1u);
  EXPECT_EQ(t.generation.load(), 1u);

  // A table-valued function gets its table at once, named after the
  // module; without a place for it the module still stays registered.
  std::vector<std::shared_ptr<const schema::VirtualTable>> tables;
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "fn", m, 1), QORDA_ERROR);
  EXPECT_TRUE(registered_module(t.table, "fn").has_value());
  t.ctx.add_function_table = [&](std::shared_ptr<const schema::VirtualTable> table) {
    tables.push_back(std::move(table));
    return true;
  };
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "fn", m, 1), QORDA_OK);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->name, "fn");
  EXPECT_EQ(tables[0]->kind, qorda_ext::types::VTabKind::TableValuedFunction);
  ASSERT_EQ(tables[0]->columns.size(), 2u);
  EXPECT_TRUE(tables[0]->columns[1].hidden());
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "refuses", reg_test_module(reg_test_refuse), 1),
            QORDA_ERROR);
  EXPECT_TRUE(registered_module(t.table, "refuses").has_value());
  EXPECT_EQ(tables.size(), 1u);

  // The connection's registry: the base with the table's modules over it.
  vtab::VTabModuleRegistry base;
  base.register_module("fn", vtab::VTabImpl{});
  base.register_module("other", vtab::VTabImpl{});
  const auto merged = module_registry(t.table, base);
  EXPECT_EQ(merged.modules().size(), 4u);
  ASSERT_TRUE(merged.find("fn").has_value());
  EXPECT_EQ(merged.find("fn")->kind, qorda_ext::types::VTabKind::TableValuedFunction);
}

char* reg_test_c_string(const char* s) {
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the callback frees it with free()
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): sized above
  return p;
}

std::int64_t reg_test_random(const io::VfsRecord*) { return 42; }
std::int32_t reg_test_remove(const io::VfsRecord*, const char* path) {
  return std::strcmp(path, "gone") == 0 ? QORDA_NOT_FOUND : QORDA_OK;
}
void* reg_test_open_nothing(const io::VfsRecord*, const char*, std::int32_t, bool) {
  return nullptr;
}

TEST(ExtensionRegistration, AVfsNameKeepsItsFirstModule) {
  static io::VfsRecord first{};
  first.name = "reg_test_vfs";
  first.random_number = reg_test_random;
  first.remove = reg_test_remove;
  first.open = reg_test_open_nothing;
  static io::VfsRecord second{};
  second.name = "reg_test_vfs";
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_vfs"), &first), QORDA_OK);
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_vfs"), &second), QORDA_OK);
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_\xff"), &first), QORDA_ERROR);
  EXPECT_EQ(register_vfs(nullptr, &first), QORDA_ERROR);
  std::shared_ptr<const VfsModule> kept;
  for (const auto& [n, m] : vfs_modules()) {
    EXPECT_EQ(n.find("reg_test_\xff"), std::string::npos);
    if (n == "reg_test_vfs") {
      EXPECT_FALSE(kept) << "registered twice";
      kept = m;
    }
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->descriptor, &first);

  // The back-end over the kept record.
  io::IO& backend = *kept->backend;
  EXPECT_EQ(backend.generate_random_number(), 42);
  EXPECT_TRUE(backend.remove_file("here").ok());
  auto removed = backend.remove_file("gone");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().to_string(), "Extension error: Not Found");
  auto opened = backend.open_file("any", io::OpenFlags{}, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "Extension error: File not found");
  auto nul = backend.open_file(std::string_view("a\0b", 3), io::OpenFlags{}, false);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().to_string(), "Extension error: Failed to convert path to CString");
  io::VfsMod without(nullptr);
  EXPECT_EQ(without.generate_random_number(), -1);
  auto stepped = without.step();
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error().to_string(), "Extension error: VFS is null");

  // A record without a built-in list yields none; one whose name is not
  // UTF-8 is refused.
  RegTestTable t;
  auto none = add_builtin_vfs_extensions(t.api);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  static io::VfsRecord bad_name{};
  bad_name.name = "bad\xff";
  const void* list[] = {&bad_name};
  t.api.builtin_vfs = list;
  t.api.builtin_vfs_count = 1;
  auto bad = add_builtin_vfs_extensions(t.api);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Extension error: unable to register vfs extension");
}

}  // namespace
}  // namespace qorda_core::ext
