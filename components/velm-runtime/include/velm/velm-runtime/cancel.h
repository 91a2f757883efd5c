// Cancellation tokens. Copies of a token share its state; `child()` makes a
// token that is cancelled with its parent (and starts cancelled when the
// parent already is), while cancelling a child leaves the parent alone.
// `cancel` is idempotent and callable from any thread, the window thread
// included; it wakes every task waiting on the token or on a descendant.
//
//   CancelOnExit guard(token);   // cancels when the task ends, however
//   co_await ready(token.when_cancelled(), rx.when_readable());
#pragma once

#include <memory>

#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {
class TokenNode;
}

class CancellationToken {
 public:
  CancellationToken();  // a new root token

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;

  Event when_cancelled() const;
  Async<void> cancelled() const;  // waits until cancelled

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// Cancels its token when destroyed: ties a token to a scope (a task's body).
class CancelOnExit {
 public:
  explicit CancelOnExit(CancellationToken token) noexcept : token_(std::move(token)) {}
  ~CancelOnExit() { token_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancellationToken token_;
};

}  // namespace velm::runtime
