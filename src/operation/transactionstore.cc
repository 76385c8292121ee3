/*
 * Runs operation::syncDirectory with the call table from SystemFileCalls and passes its error
 * through.
 */
#include "operation/transactionstore.h"

#include "operation/files.h"

namespace transactionstore {

base::Error SyncDirectory(const std::string& path) {
  return operation::syncDirectory(operation::SystemFileCalls(), path);
}

}  // namespace transactionstore
