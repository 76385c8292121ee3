// What a sanitizer build needs to know of itself.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FENRA_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENRA_ASAN_BUILD 1
#endif
#endif

namespace base {
#ifdef FENRA_ASAN_BUILD
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
}  // namespace base

// FENRA_SETGID_SANITIZER_OPTIONS, once in a program's main file: a set-group-id run (the
// installed coordinator) cannot be traced, not even by the leak checker of a sanitizer build,
// which would then fail the run; there it leaves leaks unchecked.
#ifdef FENRA_ASAN_BUILD
#include <sys/auxv.h>
#define FENRA_SETGID_SANITIZER_OPTIONS \
  extern "C" const char* __asan_default_options() { return ::getauxval(AT_SECURE) != 0 ? "detect_leaks=0" : ""; }
#else
#define FENRA_SETGID_SANITIZER_OPTIONS
#endif
