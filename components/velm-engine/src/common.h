// Small helpers every part of the engine uses: its one logger, the
// {code, message} form of a store failure, and the wall clock in Unix time.
#pragma once

#include <cstdint>

#include <spdlog/logger.h>

#include "velm/shared-types/session_view.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-store/error.h"

namespace velm::engine {

// The logger of the engine's own events ("velm_engine::engine").
spdlog::logger& engine_log();

// The {code, message} of a store failure, as commands report it.
CodedError coded_error(store::StoreError error);

// Unix milliseconds of the clock's wall time, 0 before 1970.
std::int64_t unix_ms(const runtime::Clock& clock);

}  // namespace velm::engine
