// Ties the helper's life to its owner through standard input.
#pragma once

namespace pagrel {

// Starts a detached thread that reads standard input a byte at a time and discards it. End of
// file, or a read error other than an interrupted call, ends the whole process at once with exit
// code 0 and without writing anything: the owner closed its end of the pipe or went away.
void WatchOwner();

}  // namespace pagrel
