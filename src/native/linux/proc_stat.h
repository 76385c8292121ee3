// Parsing of /proc/<pid>/stat records, shared by the process-information functions and their tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace native {

struct ProcStat {
  char state = 0;            // one-letter scheduler state ('R', 'S', 'Z', ...)
  uint64_t start_ticks = 0;  // start time after boot, in clock ticks
};

// Parses one record: "pid (comm) state ppid ... starttime ...". The command name may hold spaces
// and parentheses, so the fields start after the last ')'. Returns 0, or EPROTO when the record
// does not have that shape.
int ParseProcStat(std::string_view record, ProcStat* out);

// Whether a process in this state has ended (zombie or dead) and so counts as gone.
bool ProcStateEnded(char state);

}  // namespace native
