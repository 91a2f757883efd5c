#pragma once
// The schema migrations and their runner, shared by Store::open and the tests.

#include <velm/velm-store/connection.h>

#include <array>
#include <expected>
#include <span>
#include <string_view>

namespace velm::store {

// Script n brings the schema from version n - 1 to n.
extern const std::array<std::string_view, 4> kMigrations;

// Reads user_version and applies the missing scripts, each in one
// transaction that also records its version, so a script is either applied
// and counted or neither. A version above the scripts' count is refused.
std::expected<void, StoreError> run_migrations(Connection& connection, std::span<const std::string_view> migrations);

std::expected<int, StoreError> read_user_version(Connection& connection);

}  // namespace velm::store
