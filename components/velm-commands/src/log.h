// The logger of the commands ("velm_desktop_lib::commands").
#pragma once

#include <spdlog/logger.h>

namespace velm::commands {
spdlog::logger& commands_log();
}
