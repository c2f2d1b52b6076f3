// Open forks: the (namespace, subject, relation) keys that hold more than
// one head, as a bundle import can leave them, each with its heads.
#include "store/ombry.h"

namespace ombry_store {

StoreResult<std::vector<ForkGroup>> Ombry::open_forks() {
  Rows rows =
      TRY(db_->query("SELECT ns, s, p FROM heads GROUP BY ns, s, p HAVING COUNT(*) > 1", {}));
  std::vector<ForkGroup> out;
  for (const Row& r : rows) {
    auto ns = r.integer(0);
    auto s = r.integer(1);
    auto p = r.integer(2);
    if (!ns || !s || !p) continue;
    auto ns_text = TRY(term_str(*ns));
    auto s_text = TRY(term_str(*s));
    auto p_text = TRY(term_str(*p));
    if (!ns_text || !s_text || !p_text) continue;
    ForkGroup g;
    for (const HeadEntry& e : TRY(heads(*ns_text, *s_text, *p_text))) g.heads.push_back(e.hash);
    g.ns = std::move(*ns_text);
    g.subject = std::move(*s_text);
    g.relation = std::move(*p_text);
    out.push_back(std::move(g));
  }
  // Subjects leave through the anonymisation gate, under their namespace.
  for (ForkGroup& g : out) {
    std::vector<std::string> one{g.subject};
    TRY(egress_strings_exit(g.ns, std::nullopt, one));
    if (!one.empty()) g.subject = std::move(one.front());
  }
  return out;
}

}  // namespace ombry_store
