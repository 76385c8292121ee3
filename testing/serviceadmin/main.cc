// The administrator's service command as the install helper program offers it, for black-box
// tests, bound to the registry of the test builds:
//
//   test_service_admin service init | approve NAME | revoke NAME
#include <iostream>
#include <string>
#include <vector>

#include "appservice/appservice.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args[0] != "service") {
    std::cerr << "usage: test_service_admin service init | approve NAME | revoke NAME\n";
    return 64;
  }
  return appservice::RunServiceAdministration(std::vector<std::string>(args.begin() + 1, args.end()), std::cout,
                                              std::cerr);
}
