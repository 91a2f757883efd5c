#include "velm/velm-runtime/cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velm::runtime {
namespace detail {

class TokenNode final : public ReadySource {
 public:
  void cancel() {
    std::vector<std::weak_ptr<TokenNode>> children;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      waiters_.notify_all();
      children.swap(children_);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
  bool is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::shared_ptr<TokenNode> make_child() {
    auto child = std::make_shared<TokenNode>();
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      child->cancelled_ = true;
    } else {
      // Drop children that are gone so that a long-lived parent with
      // short-lived children does not grow.
      std::erase_if(children_, [](const std::weak_ptr<TokenNode>& w) { return w.expired(); });
      children_.push_back(child);
    }
    return child;
  }

  void attach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      l.notify();
    } else {
      waiters_.push(l);
    }
  }
  void detach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    waiters_.erase(l);
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool cancelled_ = false;
  ListenerList waiters_;
  std::vector<std::weak_ptr<TokenNode>> children_;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}
void CancellationToken::cancel() const { node_->cancel(); }
bool CancellationToken::is_cancelled() const { return node_->is_cancelled(); }
CancellationToken CancellationToken::child() const { return CancellationToken(node_->make_child()); }
Event CancellationToken::when_cancelled() const { return Event(*node_); }

Async<void> CancellationToken::cancelled() const {
  // Keep the node alive across the wait even if this token is dropped.
  auto node = node_;
  while (!node->is_cancelled()) co_await ready(Event(*node));
}

}  // namespace velm::runtime
