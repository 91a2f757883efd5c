#include "velm/velm-runtime/cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velm::runtime {
namespace detail {

class TokenNode {
 public:
  void cancel() {
    if (!cancelled_.set()) return;
    std::vector<std::weak_ptr<TokenNode>> children;
    {
      std::lock_guard lock(mutex_);
      children.swap(children_);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
  bool is_cancelled() const { return cancelled_.is_set(); }
  std::shared_ptr<TokenNode> make_child() {
    auto child = std::make_shared<TokenNode>();
    std::lock_guard lock(mutex_);
    // `cancel` sets the flag before it takes the children under this lock:
    // a child linked after that is born cancelled instead.
    if (cancelled_.is_set()) {
      child->cancelled_.set();
    } else {
      // Drop children that are gone so that a long-lived parent with
      // short-lived children does not grow.
      std::erase_if(children_, [](const std::weak_ptr<TokenNode>& w) { return w.expired(); });
      children_.push_back(child);
    }
    return child;
  }
  OnceEvent& when_cancelled() noexcept { return cancelled_; }

 private:
  OnceEvent cancelled_;
  std::mutex mutex_;  // guards children_
  std::vector<std::weak_ptr<TokenNode>> children_;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}
void CancellationToken::cancel() const { node_->cancel(); }
bool CancellationToken::is_cancelled() const { return node_->is_cancelled(); }
CancellationToken CancellationToken::child() const { return CancellationToken(node_->make_child()); }
Event CancellationToken::when_cancelled() const { return Event(node_->when_cancelled()); }

Async<void> CancellationToken::cancelled() const {
  // Keep the node alive across the wait even if this token is dropped.
  auto node = node_;
  while (!node->is_cancelled()) co_await ready(Event(node->when_cancelled()));
}

}  // namespace velm::runtime
