// crash-tracer: it follows a run into the program that has the given argument, counts that
// program's durable calls only (not those of the programs before it, nor of the processes it
// forks), and kills it on entry of the chosen call.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crashmatrix.h"
#include "operationfixture/tempdir.h"
#include "process_runner.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A shell that writes "a", then starts the marked shell, which writes "b", forks an echo of its
// own that writes "x", and writes "c".
const std::string kScript = "echo a; /bin/sh -c 'echo b; /bin/echo x; echo c' MARK";

TEST(CrashTracer, CountsAndKillsOnlyTheMarkedProgram) {
  operationfixture::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> kill;
    int exitCode;
    std::string out;
    std::map<std::string, int> counts;
    std::string killedOn;
  } cases[] = {
      {"clean", {}, 0, "a\nb\nx\nc\n", {{"write", 2}}, ""},
      {"killed on its second write", {"--kill", "write:2"}, 137, "a\nb\nx\n", {{"write", 2}}, "write(\"pipe:"},
      {"a point it never reaches", {"--kill", "fsync:1"}, 0, "a\nb\nx\nc\n", {{"write", 2}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = dir.Join("trace");
    std::vector<std::string> args = {"--argument", "MARK", "--trace", trace};
    args.insert(args.end(), c.kill.begin(), c.kill.end());
    for (const char* a : {"--", "/bin/sh", "-c"}) args.push_back(a);
    args.push_back(kScript);
    e2e::ProcessOutcome run = e2e::RunProcess(CRASH_TRACER, args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.out);
    const std::string text = readFile(trace);
    EXPECT_EQ(crashmatrix::MaxCallsPerThread(text), c.counts) << text;
    EXPECT_EQ(crashmatrix::KilledOn(text).rfind(c.killedOn, 0), 0u) << text;
  }
}

TEST(CrashTracer, RefusesAnIncompleteInvocation) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--trace", "/dev/null", "--", "/bin/true"},
           {"--argument", "MARK", "--", "/bin/true"},
           {"--argument", "MARK", "--trace", "/dev/null", "--kill", "write", "--", "/bin/true"},
           {"--argument", "MARK", "--trace", "/dev/null"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(e2e::RunProcess(CRASH_TRACER, args).exitCode, 64);
  }
}

}  // namespace
