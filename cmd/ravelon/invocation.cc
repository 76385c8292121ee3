/*
 * Turns the run command's arguments into a runInvocation or one of four errors. The argument count
 * is decided first: three for a plain run, four for an option that stands alone, five for an
 * option with a value. Each branch sets one field besides the path and the reference, so options
 * cannot be combined.
 */
#include "ravelon/invocation.h"

#include "base/path.h"
#include "base/text.h"

namespace ravelon {

namespace {

constexpr std::string_view settleFinalizedOperationOption = "--settle-finalized-operation";
constexpr std::string_view readinessStdoutOption = "--readiness-stdout";
constexpr std::string_view readinessFdOption = "--readiness-fd";
constexpr std::string_view recoveryHelperSocketOption = "--recovery-helper-socket";
constexpr std::string_view resumeAfterRestartOption = "--resume-after-restart";
constexpr std::string_view readinessFdValue = "3";
constexpr std::string_view recoveryHelperSocketDirectory = "/var/run";
constexpr std::string_view socketSuffix = ".sock";

// A base-10 process identifier with an optional sign, within 64 bits and above zero.
std::optional<int64_t> parseRestartProcess(std::string_view text) {
  // "+12" is read as 12, while "+-12" is refused before the number parser sees "-12".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::optional<int64_t> pid = base::ParseInt64(text);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

const base::Error& errCoordinatorInvocationInvalid() {
  static const base::Error err = base::NewError("coordinator invocation is invalid");
  return err;
}

const base::Error& errCoordinatorReadinessInvocationInvalid() {
  static const base::Error err = base::NewError("coordinator readiness invocation is invalid");
  return err;
}

const base::Error& errCoordinatorContinuationInvocationInvalid() {
  static const base::Error err = base::NewError("coordinator continuation invocation is invalid");
  return err;
}

const base::Error& errCoordinatorRestartProcessInvalid() {
  static const base::Error err = base::NewError("coordinator restart process is invalid");
  return err;
}

bool validRecoveryHelperSocketInvocationPath(std::string_view path) {
  // The empty test comes first because front() needs at least one character. A path of exactly 103
  // bytes still passes.
  if (path.empty() || path.front() != '/' || path.size() > maximumUnixSocketPathBytes) return false;
  // Only a path that cleaning leaves unchanged goes on, so "/var/run/../a.sock" fails here.
  if (base::CleanPath(path) != path) return false;
  // The parent must match exactly: "/var/run/a/b.sock" is refused for its extra directory.
  if (base::DirName(path) != recoveryHelperSocketDirectory) return false;
  std::string name = base::BaseName(path);
  return name.size() >= socketSuffix.size() && name.ends_with(socketSuffix);
}

base::Result<runInvocation> parseRunInvocation(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 5) return errCoordinatorInvocationInvalid();
  runInvocation inv;
  inv.userDataPath = args[0];
  inv.reference = Reference{args[1], args[2]};
  if (args.size() == 4) {
    if (args[3] == settleFinalizedOperationOption) {
      inv.settleFinalizedOperation = true;
    } else if (args[3] == readinessStdoutOption) {
      inv.readiness = readinessWindowsStandardOutput;
    } else {
      return errCoordinatorReadinessInvocationInvalid();
    }
  } else if (args.size() == 5) {
    const std::string& option = args[3];
    const std::string& value = args[4];
    // The descriptor is compared as text, so "03" does not match. A known option with a refused
    // value falls through to the last branch and its continuation error; only the restart option
    // reports a bad value with an error of its own.
    if (option == readinessFdOption && value == readinessFdValue) {
      inv.readiness = readinessUnixDescriptor;
    } else if (option == recoveryHelperSocketOption && validRecoveryHelperSocketInvocationPath(value)) {
      inv.recoveryHelperSocketPath = value;
    } else if (option == resumeAfterRestartOption) {
      std::optional<int64_t> pid = parseRestartProcess(value);
      if (!pid) return errCoordinatorRestartProcessInvalid();
      inv.resumePID = pid;
    } else {
      return errCoordinatorContinuationInvocationInvalid();
    }
  }
  return inv;
}

}  // namespace ravelon
