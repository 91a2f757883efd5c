// Socket exchanges on virtual time.
//
// A VirtualClock moves only once the program has settled (clock.h), but it
// cannot see a socket: bytes that a peer has sent and the program has not
// read yet are work in flight, and without a watch `advance` could move time,
// and fire a time-out, before the program has taken them. A watch lets
// virtual time see one socket while the program waits on it:
//
//   {
//     SocketWatch watch(*clock, socket.native_handle(), SocketWatch::Ready::read);
//     co_await socket.async_wait(tcp::socket::wait_read, ...);
//   }
//   ... read what is there, without waiting ...
//
// While a watch lives, `advance` counts its socket as busy whenever the
// socket is ready in the watched sense (`read`: bytes or the peer's end wait
// to be read; `write`: a connect has completed, or there is room to write),
// and waits until the program has dealt with it. A socket that is not ready
// holds nothing back: a peer that sends nothing cannot stall `advance`, and a
// read time-out on virtual time still fires.
//
// Why around a readiness wait: readiness is seen, not taken. Bytes stay in
// the socket until the wait's completion, which the runtime counts, has run
// and read them, so at no moment is an arrival counted by neither. A watch
// around an operation that itself takes bytes (a read) leaves a short blind
// spot instead: the reactor has taken the bytes and not yet queued the
// completion. A stream layer whose read first takes what is there without
// waiting and otherwise waits for readiness under a watch has no blind spot.
//
// A peer on another thread of this process should write with TCP_NODELAY
// and return from its send only once the bytes are written, so that what a
// test has sent is in the socket when it next advances the clock.
//
// With a clock that follows real time a watch does nothing.
#pragma once

#include "velm/velm-runtime/clock.h"

namespace velm::runtime {

class SocketWatch {
 public:
  enum class Ready { read, write };

  SocketWatch(Clock& clock, int fd, Ready ready);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

 private:
  detail::VirtualTime* time_;  // null with a real clock
  int fd_;
  short events_;  // poll(2) events
};

}  // namespace velm::runtime
