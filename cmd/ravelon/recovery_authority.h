// The recovery authority check: a settle or recovery invocation is accepted only from a root
// parent that proves itself on inherited descriptor 4, a connected local socket whose peer is
// that parent running with effective user id 0.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace ravelon {

inline constexpr int recoveryAuthorityFileDescriptor = 4;

const base::Error& errRecoveryAuthorityUnavailable();            // "recovery root authority is unavailable"
const base::Error& errRecoveryAuthorityNotSocket();              // "recovery root authority is not a socket"
const base::Error& errRecoveryAuthorityCredentialUnavailable();  // "recovery root authority peer credential is unavailable"
const base::Error& errRecoveryAuthorityPeerInvalid();            // "recovery root authority peer is invalid"

// Called first thing in main: remembers whether descriptor 4 was inherited (and keeps it from
// children), so that a descriptor this process opens later under that number is never taken for
// the authority.
void claimRecoveryAuthorityDescriptor();

// Checks the inherited descriptor 4 against the parent process; the descriptor is closed on every
// way out. Without an inherited descriptor: errRecoveryAuthorityUnavailable.
base::Error authorizeRecoveryInvocation();

// The check on any descriptor against a given parent process id; closes fd on every way out.
base::Error authorizeRecoveryDescriptor(int fd, int64_t parentPID);

}  // namespace ravelon
