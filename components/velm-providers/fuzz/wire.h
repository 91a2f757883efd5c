// The wire-level message readers the harnesses here drive, wherever the
// component keeps their headers (internal headers under src/, or the
// public ones of older trees).
#pragma once

#if __has_include("openai/messages.h")
#include "gemini/messages.h"
#include "kit/base64.h"
#include "openai/messages.h"
namespace velm::providers::fuzz {
using velm::providers::base64_decode;
using velm::providers::base64_encode;
}  // namespace velm::providers::fuzz
#else
#include "velm/velm-providers/gemini_messages.h"
#include "velm/velm-providers/openai_messages.h"
namespace velm::providers::fuzz {
using velm::providers::openai::base64_decode;
using velm::providers::openai::base64_encode;
}  // namespace velm::providers::fuzz
#endif
