// Store work of the history and glossary commands on the blocking pool,
// its failures answered as AppError.
#pragma once

#include <type_traits>

#include "../call.h"
#include "velm/velm-store/error.h"

namespace velm::commands {

inline AppError from_store(store::StoreError error) {
  store::StoreErrorReply reply = store::store_error_to_app_error(std::move(error));
  return AppError{std::move(reply.code), std::move(reply.message)};
}

// Runs `job` (returning expected<T, StoreError>) on the blocking pool.
template <class F>
auto store_step(F job) -> runtime::Async<std::expected<typename std::invoke_result_t<F&>::value_type, AppError>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto running = run_blocking_step(std::move(job));  // named: GCC 12 and co_await temporaries
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!*result) co_return std::unexpected(from_store(std::move(result->error())));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, AppError>{};
  } else {
    co_return std::expected<T, AppError>(std::move(**result));
  }
}

}  // namespace velm::commands
