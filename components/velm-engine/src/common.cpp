/*
 * Gives the engine its one shared logger and turns store failures and clock readings into the
 * plain forms its commands and records use.
 */
#include "common.h"

#include <algorithm>

#include "velm/shared-types/log.h"

namespace velm::engine {

spdlog::logger& engine_log() {
  // Static, so the logger is looked up once, on first use.
  static const auto log = velm::log::logger("velm_engine::engine");
  return *log;
}

CodedError coded_error(store::StoreError error) {
  store::StoreErrorReply reply = store::store_error_to_app_error(std::move(error));
  return {std::move(reply.code), std::move(reply.message)};
}

std::int64_t unix_ms(const runtime::Clock& clock) { return std::max<std::int64_t>(clock.unix_ms(), 0); }

}  // namespace velm::engine
