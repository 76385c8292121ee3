// The provider command: one command word and a property-list name, or "--describe-build".
// Each run prints one JSON line with the service's status after the command; the exit code tells
// whether the command itself succeeded. Failures print nothing on any stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "brenvik/service.h"
#include "builddescription/description.h"

namespace brenvik {

inline constexpr int successExitCode = 0;
inline constexpr int usageExitCode = 64;     // wrong arguments
inline constexpr int rejectedExitCode = 65;  // the command's action failed; the result is still written
inline constexpr int internalExitCode = 70;  // unknown status, or output or description failed

inline constexpr size_t maxPlistNameBytes = appservice::maxPlistNameBytes;
inline constexpr std::string_view plistNamePattern = appservice::plistNamePattern;

// The one output object: {"command":...,"status":...}.
struct commandResult {
  std::string Command;
  std::string Status;
};

bool validPlistName(std::string_view name);

// The compact JSON line of a result, ending in a line feed.
std::string encodeCommandResult(const commandResult& result);

// Runs "status", "register", "openSettings" or "probe" for the property-list name and writes the
// result line; returns the exit code.
int runWith(const std::vector<std::string>& args, serviceClient* service, base::Writer* output);

// The program: the build description query, else runWith.
int runMain(const std::vector<std::string>& args, base::Writer* output, const builddescription::Document& description,
            serviceClient* service);

}  // namespace brenvik
