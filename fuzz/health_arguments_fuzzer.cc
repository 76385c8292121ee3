// The relaunched application's reading of its launch arguments: the input is the argument list,
// one argument per NUL-separated piece. An accepted launch always names an absolute, clean
// endpoint, a valid operation identifier and a valid digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "base/path.h"
#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\0', start);
    args.push_back(input.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto launch = appupdate::ParseHealthArguments(args);
  if (launch.ok() && launch->has_value()) {
    const appupdate::HealthLaunch& l = **launch;
    if (l.EndpointAddress.empty() || l.EndpointAddress[0] != '/' || base::CleanPath(l.EndpointAddress) != l.EndpointAddress ||
        !protocol::IsValidOperationID(l.OperationID) || !protocol::IsValidSHA256(l.RequestDigest)) {
      std::abort();
    }
  }
  return 0;
}
