// A glossary edit reaches a running session: the subtitle table's terms,
// the polish task's list and both sides' provider glossaries.
#include "engine_state.h"
#include "glossary.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/glossary.h"

namespace velm::engine {

runtime::Async<void> Engine::reload_glossary() {
  EngineState& s = *state_;
  auto all_terms = store::list_glossary_terms(*s.store, store::GlossaryQuery{});
  if (!all_terms) {
    static const auto log = velm::log::logger("velm_engine::engine");
    velm::log::warn(*log, "failed to reload glossary",
                    velm::log::kv("error", store::store_error_display(all_terms.error())));
    co_return;
  }
  const LanguagePair languages = s.snapshot().languages;
  std::vector<store::GlossaryTerm> terms = store::select_session_terms(*all_terms);
  {
    auto live = s.live_audio.lock();
    if (*live) (*live)->segments->lock()->set_terms(terms);
  }
  auto slot = co_await s.session_slot.lock();
  if (!slot->has_value()) co_return;
  RunningSession& session = **slot;
  {
    std::unique_lock lock(session.glossary->lock);
    session.glossary->terms = terms;
  }
  // A side without a stream has no observer; its cell drops the value.
  session.them_glossary.send(side_glossary_terms(terms, languages.theirs, languages.mine, std::nullopt));
  session.me_glossary.send(side_glossary_terms(terms, languages.mine, languages.theirs, std::nullopt));
}

}  // namespace velm::engine
