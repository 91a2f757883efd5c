/*
 * Registers a socket with the virtual clock for this object's lifetime, so that `advance` waits
 * while it is ready; a real clock needs nothing.
 */
#include "velm/velm-runtime/socket_watch.h"

#include <poll.h>

#include "virtual_time.h"

namespace velm::runtime {

SocketWatch::SocketWatch(Clock& clock, int fd, Ready ready)
    : time_(clock.virtual_time()), fd_(fd), events_(ready == Ready::read ? POLLIN | POLLRDHUP : POLLOUT) {
  if (time_ != nullptr) time_->watch(fd_, events_);
}

SocketWatch::~SocketWatch() {
  if (time_ != nullptr) time_->unwatch(fd_, events_);
}

}  // namespace velm::runtime
