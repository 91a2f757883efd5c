// The long-lived objects the desktop shell registers at start-up and the
// commands take by type (the engine, the account, the updater, ...). Lookups
// are read-only once the first window can call a command.
//
//   ManagedState state;
//   state.manage(engine);                          // std::shared_ptr<Engine>
//   std::shared_ptr<Engine> e = state.get<Engine>();   // null when not managed
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace velm::commands {

class ManagedState {
 public:
  // Registers `object` as the one managed object of its type, replacing any.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;  // guards objects_ (registration may race a test's first call)
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace velm::commands
