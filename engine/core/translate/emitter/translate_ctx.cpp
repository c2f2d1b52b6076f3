#include "engine/core/translate/emitter/translate_ctx.h"

#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

TranslateCtx TranslateCtx::make(vdbe::ProgramBuilder& program, Resolver resolver,
                                std::size_t table_count, bool unsafe_testing) {
  TranslateCtx ctx(std::move(resolver));
  ctx.unsafe_testing = unsafe_testing;
  ctx.loop_labels.reserve(table_count);
  for (std::size_t i = 0; i < table_count; ++i) {
    LoopLabels l;
    l.loop_start = program.allocate_label();
    l.next = program.allocate_label();
    l.loop_end = program.allocate_label();
    ctx.loop_labels.push_back(l);
  }
  ctx.meta_left_joins.resize(table_count);
  ctx.semi_anti_metadata.resize(table_count);
  ctx.meta_in_seeks.resize(table_count);
  ctx.meta_multi_index.resize(table_count);
  return ctx;
}

}  // namespace qorda_core::translate::emitter
