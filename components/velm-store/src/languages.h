#pragma once
// The me label that a recap gives the user's own action items.

#include <velm/velm-store/error.h>

#include <expected>
#include <string>
#include <string_view>

namespace velm::store {

// "我" when the user's own language of the stored pair is Chinese, else "Me".
std::expected<std::string, StoreError> me_label_of(std::string_view languages);

}  // namespace velm::store
