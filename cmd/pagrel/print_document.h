// One run of the helper after its command line was accepted.
#pragma once

#include <optional>
#include <string>

#include "pagrel/arguments.h"

namespace pagrel {

// Opens and inspects the PDF at path, emits "prepared" with its page sizes, and when not
// inspecting shows the print dialog with the scaling tab and prints. Returns the exit code; every
// failure has emitted its "failed" event. Printing opens the display; inspecting never does.
int PrintDocument(const std::string& path, const std::string& title, bool inspect,
                  const std::optional<Labels>& labels);

}  // namespace pagrel
