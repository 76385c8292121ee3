/*
 * Runs one service command and reports the outcome twice, as a JSON line on the output and as an
 * exit code. A request for the build description is answered first; anything else goes on to the
 * service client.
 */
#include "brenvik/command.h"

#include "operation/streamio.h"
#include "strictjson/strictjson.h"

namespace brenvik {

// The result line's members, in order.
constexpr auto JSONFields(const commandResult*) {
  using strictjson::Field;
  // The order here is the order of the members in the line. The pointer parameter is never read;
  // its type alone selects this overload.
  return strictjson::Fields(Field("command", &commandResult::Command), Field("status", &commandResult::Status));
}

bool validPlistName(std::string_view name) { return appservice::ValidPlistName(name); }

std::string encodeCommandResult(const commandResult& result) {
  std::string line = strictjson::Encode(result);
  line.push_back('\n');
  return line;
}

int runWith(const std::vector<std::string>& args, serviceClient* service, base::Writer* output) {
  // Every command needs a plist name, even openSettings, because the status read afterwards uses
  // it.
  if (args.size() != 2 || service == nullptr || output == nullptr) return usageExitCode;
  const std::string& command = args[0];
  const std::string& plistName = args[1];
  // Checked before the first service call, so an invalid name causes no action.
  if (!validPlistName(plistName)) return usageExitCode;

  bool accepted = false;
  if (command == "probe") {
    accepted = service->probe(plistName);
  } else if (command == "status") {
    // Has no action of its own; the shared status read below does the work.
    accepted = true;
  } else if (command == "register") {
    accepted = service->registerService(plistName);
  } else if (command == "openSettings") {
    accepted = service->openSettings();
  } else {
    // Returns before the status read, so an unknown command prints nothing.
    return usageExitCode;
  }

  // Read after the action, so that the line shows its effect.
  const std::optional<std::string_view> text = statusText(service->status(plistName));
  // A status without a text form yields no line, though the action has already run.
  if (!text) return internalExitCode;
  const std::string line = encodeCommandResult(commandResult{command, std::string(*text)});
  base::Result<size_t> written = output->Write(line.data(), line.size());
  // A short write counts as a failure, since the reader would get a truncated line.
  if (!written.ok() || *written != line.size()) return internalExitCode;
  // A refused action still prints its line; only the exit code tells it apart.
  return accepted ? successExitCode : rejectedExitCode;
}

int runMain(const std::vector<std::string>& args, base::Writer* output, const builddescription::Document& description,
            serviceClient* service) {
  // The service is not touched on this path, so a null service matters only once runWith is
  // reached.
  const builddescription::HandleResult described = builddescription::Handle(args, output, description);
  if (described.handled) {
    if (!described.error) return successExitCode;
    if (base::Is(described.error, builddescription::ErrInvalidInvocation())) return usageExitCode;
    return internalExitCode;
  }
  return runWith(args, service, output);
}

}  // namespace brenvik
