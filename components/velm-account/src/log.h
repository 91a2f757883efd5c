#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace velm::account {

// The account's log target.
spdlog::logger& account_log();
// The meeting sync's log target.
spdlog::logger& sync_log();

}  // namespace velm::account
