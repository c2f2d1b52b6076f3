// Arbitrary CAL text through parse and execute against the real facade over
// a temporary memory, alternately unrestricted and as a principal that may
// read, write and supersede everywhere but holds no admin: no crash, every
// refusal a coded error, and the principal never changes the rights
// namespace (no forged grant, whatever the statement).
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "cal/executor/executor.h"
#include "cal/ombry_facade/ombry_facade.h"

namespace {

namespace of = ombry_cal::ombry_facade;

of::OmbryFacade& real_facade() {
  static std::shared_ptr<of::OmbryFacade> facade = [] {
    std::string dir = (std::filesystem::temp_directory_path() /
                       ("ombry-fuzz-facade-" + std::to_string(::getpid())))
                          .string();
    std::filesystem::create_directories(dir);
    auto store = ombry_store::Ombry::open_internal(dir + "/m.db", std::nullopt,
                                                   ombry_store::TelemetryMode::Off);
    if (!store.ok()) std::abort();
    auto f = of::OmbryFacade::with_session(std::move(*store), "shared", std::nullopt);
    // A few grains so reads have something to find.
    for (const char* s : {"alice", "bob"}) {
      ombry_core::Json fields = {{"subject", s}, {"relation", "likes"}, {"object", "tea"}};
      if (!f->cal_add("fact", fields).ok()) std::abort();
    }
    return f;
  }();
  return *facade;
}

bool coded(const std::string& e) {
  return e.size() > 9 && e[3] == '-' && (e[4] == 'E' || e[4] == 'W') && e[8] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ombry_cal::executor::CalExecutor executor(ombry_cal::executor::CalExecutorConfig{});
  if (size == 0) return 0;
  of::OmbryFacade& f = real_facade();
  const bool restricted = (data[0] & 1) != 0;
  if (restricted) {
    using ombry_core::authz::Verb;
    f.bind(ombry_core::authz::AuthzSet{
        "agent:fuzz", {{{Verb::Read, Verb::Write, Verb::Supersede}, {"*"}}}, false});
  } else {
    f.bind(ombry_core::authz::AuthzSet{"user:local", {}, true});
  }
  auto before = f.authz_epoch();
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = executor.execute(text, f);
  if (!r.ok() && !coded(r.error().text())) std::abort();
  if (r.ok())
    (void)ombry_cal::executor::payload_json(*r).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
  if (restricted && before.ok() && f.authz_epoch().ok() && *f.authz_epoch() != *before)
    std::abort();
  return 0;
}
