// pagrel: inspects a PDF or prints it through the print dialog, reporting JSON events on standard
// output. Exit code 0 after "accepted", "cancelled", an inspection or when the owner went away; 1
// after "failed".
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string_view>
#include <vector>

#include "pagrel/arguments.h"
#include "pagrel/events.h"
#include "pagrel/print_document.h"
#include "pagrel/watch_owner.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill the helper in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  pagrel::InvocationOutcome outcome = pagrel::ParseInvocation(args, ::getppid());
  if (outcome.failure) return pagrel::Fail(*outcome.failure);
  const pagrel::Invocation& inv = outcome.invocation;
  if (inv.owner) pagrel::WatchOwner();
  try {
    return pagrel::PrintDocument(inv.path, inv.title, inv.inspect, inv.labels);
  } catch (...) {
    return pagrel::Fail(pagrel::kNativeException);
  }
}
