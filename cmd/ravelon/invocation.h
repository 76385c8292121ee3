// The run command's argument grammar: user-data path, operation identifier, request digest and at
// most one option. Everything here is decided before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "operation/store.h"

namespace ravelon {

inline constexpr size_t maximumUnixSocketPathBytes = 103;

// Where the readiness byte goes.
enum readinessTarget : uint8_t {
  readinessNone = 0,
  readinessUnixDescriptor = 1,          // descriptor 3
  readinessWindowsStandardOutput = 2,   // standard output; not supported on this platform
};

// The operation named on the command line (the store's Reference); its form is checked when the
// operation is opened.
using Reference = operation::Reference;

struct runInvocation {
  std::string userDataPath;
  Reference reference;
  std::optional<int64_t> resumePID;
  readinessTarget readiness = readinessNone;
  std::string recoveryHelperSocketPath;
  bool settleFinalizedOperation = false;
};

// "coordinator invocation is invalid"
const base::Error& errCoordinatorInvocationInvalid();
// "coordinator readiness invocation is invalid"
const base::Error& errCoordinatorReadinessInvocationInvalid();
// "coordinator continuation invocation is invalid"
const base::Error& errCoordinatorContinuationInvocationInvalid();
// "coordinator restart process is invalid"
const base::Error& errCoordinatorRestartProcessInvalid();

// Arguments after the program name.
base::Result<runInvocation> parseRunInvocation(const std::vector<std::string>& args);

// A recovery helper socket: an already clean absolute path directly under /var/run whose last
// element ends in ".sock" (at least five bytes), at most maximumUnixSocketPathBytes long.
bool validRecoveryHelperSocketInvocationPath(std::string_view path);

}  // namespace ravelon
