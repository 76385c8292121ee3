/*
 * Defines the stream sentinels as function-local statics, so each keeps one identity for Is.
 */
#include "base/io.h"

namespace base {

const Error& ErrEOF() {
  static const Error err = NewError("EOF");
  return err;
}

const Error& ErrClosedConnection() {
  static const Error err = NewError("use of closed network connection", "net.errClosed");
  return err;
}

}  // namespace base
