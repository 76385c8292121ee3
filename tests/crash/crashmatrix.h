// Crash-matrix machinery: run a program under strace, count its durable system calls per thread,
// and run it again killed (SIGKILL on entry) at each of those calls in turn. A kill on entry of the
// N-th call leaves everything before it done and the call itself not done, so the points "before
// the rename", "after the rename, before the directory flush" and "after the flush, before the next
// append" are all entries of some counted call. Points come from a clean traced run, so a new
// durable step in a program is a new row without editing the suite.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashmatrix {

// The calls that make or order durable effects: state and result publication (rename, renameat,
// renameat2, link, linkat), flushes (fsync, fdatasync) and appends and readiness bytes (write).
extern const std::vector<std::string> kDurableCalls;

struct KillPoint {
  std::string call;  // one of kDurableCalls
  int ordinal = 0;   // the N-th such call of a thread (strace counts per thread)
  std::string Label() const { return call + "#" + std::to_string(ordinal); }
};

// The strace words that trace kDurableCalls of a program's threads and child processes (until a
// child starts another program: an installer child or a coordinator the program starts is not
// part of its points) into traceFile, and with a point, kill the first thread that enters that
// call for the ordinal-th time.
std::vector<std::string> StraceArgs(const std::string& traceFile, const std::optional<KillPoint>& point);

// Per call, the largest number of times one thread made it in a trace written by StraceArgs (or
// by crash-tracer, which writes the same lines).
std::map<std::string, int> MaxCallsPerThread(const std::string& trace);

// Every point of the counts, in call order of kDurableCalls then ordinal.
std::vector<KillPoint> Enumerate(const std::map<std::string, int>& counts);

// The points of a trace (as Enumerate(MaxCallsPerThread(trace))), leaving out the writes inside a
// run of writes of one thread to one file, which repeat a step rather than make one: a kill between
// two writes of a file being filled leaves the same partial file as one before its last write. Per
// call, the thread that made it most often tells which ordinals are such repeats.
// With filesOnly, writes to anything but a file (a pipe, socket or event counter: a wake-up, which
// may or may not happen in a run, and is no durable step) are left out too; the trace must then
// show descriptors with their paths (strace -y).
std::vector<KillPoint> Points(const std::string& trace, bool filesOnly = false);

// An evenly spread subset of at most n points that keeps the first and last point of each call.
std::vector<KillPoint> Spread(const std::vector<KillPoint>& points, size_t n);

// The traced call a thread was killed on ("" when nothing was killed), e.g.
// `rename("x.tmp", "state.json")`.
std::string KilledOn(const std::string& trace);

// Direct children of pid.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Processes (other than zombies) with an argument containing word.
std::vector<pid_t> ProcessesMentioning(const std::string& word);

struct Row {
  std::string point;      // the kill point, or "clean" for the run without a kill
  std::string hit;        // the call the kill landed on
  std::string recovery;   // the way forward that was taken
  std::string final;      // the final status
  std::vector<std::string> broken;  // the invariants that did not hold
};

// Prints the table to standard output.
void PrintTable(const std::string& title, const std::vector<Row>& rows);

}  // namespace crashmatrix
