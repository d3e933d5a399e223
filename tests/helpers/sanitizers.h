// Whether this test binary was built with a sanitizer. Tests that limit the address space
// skip then: the sanitizers reserve large ranges of their own. Any thread.
#pragma once

namespace testing_support {

constexpr bool built_with_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace testing_support
