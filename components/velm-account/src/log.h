#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace velm::account {

// The account's log target.
spdlog::logger& account_log();

}  // namespace velm::account
