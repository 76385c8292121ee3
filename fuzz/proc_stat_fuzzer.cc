// The /proc/<pid>/stat record parser: a process chooses its own command name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/linux/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  native::ProcStat stat;
  (void)native::ParseProcStat(std::string_view(reinterpret_cast<const char*>(data), size), &stat);
  return 0;
}
