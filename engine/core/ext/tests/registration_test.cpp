// The registration callbacks of the API record: names stored lower-cased
// and found in any case, arity and name checks that store nothing, removal,
// the generation each change moves, modules still refused, and the
// process-wide VFS list that keeps a name's first module.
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

TEST(ExtensionRegistration, ModulesAreNotRegisteredYet) {
  RegTestTable t;
  QordaVTabModule module{};
  module.name = "series";
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, "series", module, 0), QORDA_UNIMPLEMENTED);
  EXPECT_EQ(t.api.register_vtab_module(t.api.ctx, nullptr, module, 0), QORDA_ERROR);
  EXPECT_TRUE(t.table.vtab_modules.empty());
}

char* reg_test_c_string(const char* s) {
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the callback frees it with free()
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): sized above
  return p;
}

TEST(ExtensionRegistration, AVfsNameKeepsItsFirstModule) {
  static const char* const first[] = {"reg_test_vfs"};
  static const char* const second[] = {"reg_test_vfs"};
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_vfs"), first), QORDA_OK);
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_vfs"), second), QORDA_OK);
  EXPECT_EQ(register_vfs(reg_test_c_string("reg_test_\xff"), first), QORDA_ERROR);
  EXPECT_EQ(register_vfs(nullptr, first), QORDA_ERROR);
  int named = 0;
  for (const auto& n : vfs_module_names()) named += n == "reg_test_vfs" ? 1 : 0;
  EXPECT_EQ(named, 1);
  for (const auto& n : vfs_module_names()) EXPECT_EQ(n.find("reg_test_\xff"), std::string::npos);

  // A record without a built-in list yields none; one whose name is not
  // UTF-8 is refused.
  RegTestTable t;
  auto none = add_builtin_vfs_extensions(t.api);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  static const char* const bad_name[] = {"bad\xff"};
  const void* list[] = {bad_name};
  t.api.builtin_vfs = list;
  t.api.builtin_vfs_count = 1;
  auto bad = add_builtin_vfs_extensions(t.api);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Extension error: unable to register vfs extension");
}

}  // namespace
}  // namespace qorda_core::ext
