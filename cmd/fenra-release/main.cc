// fenra-release: the vendor's release tool (see release.h).
#include <iostream>
#include <string>
#include <vector>

#include "release.h"

int main(int argc, char** argv) {
  return releasetool::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
