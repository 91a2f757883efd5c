// The device identifier the backend learns at sign-in: a digest of the
// machine's installation identifier, so that the same machine always gives
// the same value while the raw identifier never leaves the computer.
#pragma once

#include <string>

namespace velm::platform {
class MachineIdSource;
}

namespace velm::account {

// 64 lower-case hex digits of SHA-256("quorvanes.mirrelo.x7:" + the id,
// trimmed and with ASCII letters lower-cased); the empty text (and the
// warning "hardware id unavailable") when there is no usable id.
std::string device_id(platform::MachineIdSource& source);

}  // namespace velm::account
