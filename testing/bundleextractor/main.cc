// Runs the install engine's extractor mode: bundle_extractor --archive-fd N --staging-dir DIR ...
#include "bundleinstall/bundleinstall.h"

int main(int argc, char** argv) { return bundleinstall::RunExtractor(argc, argv); }
