// Whether the tests run under the address sanitizer: some measures (an
// address-space cap, resident sizes) mean nothing there, and builds take
// many times as long.
#pragma once

namespace ksvtest {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace ksvtest
