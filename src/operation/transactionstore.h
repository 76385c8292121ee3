// Flushing a directory's entries to stable storage.
#pragma once

#include <string>

#include "base/error.h"

namespace transactionstore {

// Opens the directory read-only, flushes it and closes it. A failure to open is returned; a
// flush failure and a close failure are reported together.
base::Error SyncDirectory(const std::string& path);

}  // namespace transactionstore
