// Byte-stream interfaces shared by connections, framers and their fakes.
#pragma once

#include <cstddef>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace base {

const Error& ErrEOF();             // "EOF": the stream ended
const Error& ErrClosedConnection();  // "use of closed network connection"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most `len` bytes into buf (len > 0), or fails; the end of the
  // stream is ErrEOF.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of the bytes (possibly fewer than `len`) and reports how many, or fails.
  virtual Result<size_t> Write(const char* buf, size_t len) = 0;
};

// A bidirectional stream whose blocking reads and writes end at an absolute deadline.
class Conn : public Reader, public Writer {
 public:
  // Sets the absolute point at which blocking reads and writes give up with ErrDeadlineExceeded;
  // nullopt clears it.
  virtual Error SetDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual Error Close() = 0;
};

}  // namespace base
