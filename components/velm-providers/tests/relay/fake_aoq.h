#pragma once

// A scripted in-process relay client: it records what the program opens,
// sends and pushes, and lets the test play the service's side by sending
// link events and queueing translated speech.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/aoq_client.h"

namespace velm::providers::relay::testing {

// Everything one link saw, shared between the link and the test.
struct LinkRecord {
  mutable std::mutex mutex;  // guards every member below
  AoqConfig config;
  runtime::Sender<AoqEvent> events;  // the test's end of the link's events
  std::vector<std::string> texts;
  std::vector<std::int16_t> pushed;
  std::size_t pushes = 0;
  std::vector<std::int16_t> speech;  // handed out by the next read_audio
  int starts = 0;
  bool released = false;
  bool fail_pushes = false;
  std::optional<ProviderError> start_error;

  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex);
    return f(*this);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class FakeLink final : public AoqLink {
 public:
  explicit FakeLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) {}
  ~FakeLink() override {
    record_->with([](LinkRecord& r) { r.released = true; });
  }
  std::optional<ProviderError> start() override {
    return record_->with([](LinkRecord& r) {
      ++r.starts;
      return r.start_error;
    });
  }
  std::optional<ProviderError> push_audio(std::span<const std::int16_t> samples) override {
    return record_->with([&](LinkRecord& r) -> std::optional<ProviderError> {
      if (r.fail_pushes) return ProviderError{ProviderErrorKind::Network, "relay congested"};
      ++r.pushes;
      r.pushed.insert(r.pushed.end(), samples.begin(), samples.end());
      return std::nullopt;
    });
  }
  std::optional<ProviderError> send_text(std::string_view json) override {
    record_->with([&](LinkRecord& r) { r.texts.emplace_back(json); });
    return std::nullopt;
  }
  void read_audio(std::vector<std::int16_t>& out) override {
    record_->with([&](LinkRecord& r) {
      out.insert(out.end(), r.speech.begin(), r.speech.end());
      r.speech.clear();
    });
  }

 private:
  std::shared_ptr<LinkRecord> record_;
};

class FakeClient final : public AoqClient {
 public:
  void describe(std::string& out) const override { out += "FakeAoqClient"; }
  std::expected<std::unique_ptr<AoqLink>, ProviderError> open(const AoqConfig& config,
                                                              runtime::Sender<AoqEvent> events) override {
    std::lock_guard lock(mutex_);
    if (open_error) return std::unexpected(*open_error);
    auto record = std::make_shared<LinkRecord>();
    record->config = config;
    record->events = std::move(events);
    links_.push_back(record);
    return std::make_unique<FakeLink>(std::move(record));
  }
  // The latest link opened, if any.
  std::shared_ptr<LinkRecord> link() const {
    std::lock_guard lock(mutex_);
    return links_.empty() ? nullptr : links_.back();
  }
  std::size_t opened() const {
    std::lock_guard lock(mutex_);
    return links_.size();
  }

  std::optional<ProviderError> open_error;  // set before the connect

 private:
  mutable std::mutex mutex_;  // guards links_
  std::vector<std::shared_ptr<LinkRecord>> links_;
};

}  // namespace velm::providers::relay::testing
