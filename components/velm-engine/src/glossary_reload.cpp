// A glossary edit reaches a running session: the subtitle table's terms,
// the polish task's list and both sides' provider glossaries.
#include "common.h"
#include "engine_parts.h"
#include "glossary.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/glossary.h"

namespace velm::engine {

namespace {

runtime::Async<void> reload_glossary(store::Store& glossary_store, SessionCell& session_cell, LiveAudioCell& live,
                                     SessionSlot& slot_mutex) {
  auto all_terms = store::list_glossary_terms(glossary_store, store::GlossaryQuery{});
  if (!all_terms) {
    velm::log::warn(engine_log(), "failed to reload glossary",
                    velm::log::kv("error", store::store_error_display(all_terms.error())));
    co_return;
  }
  const LanguagePair languages = session_cell.snapshot().languages;
  std::vector<store::GlossaryTerm> terms = store::select_session_terms(*all_terms);
  if (const std::shared_ptr<LiveAudio> audio = live.get()) audio->segments->lock()->set_terms(terms);
  auto slot = co_await slot_mutex.lock();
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

}  // namespace

runtime::Async<void> Engine::reload_glossary() {
  const std::shared_ptr<EngineParts> p = parts_;  // the parts outlive the reload
  co_await velm::engine::reload_glossary(*p->store, p->session, p->live, p->slot);
}

}  // namespace velm::engine
