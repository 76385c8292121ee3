// The daemon as a program: started the way black-box tests start it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "helperdaemon/daemon.h"
#include "helperdaemon/fixture.h"
#include "helperdaemon/script.h"
#include "helperserver/transport.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

// The program has to declare environ itself; passing it to posix_spawn gives the child the test's
// own environment.
extern char** environ;

namespace helperdaemon {
namespace {

using namespace std::chrono_literals;

// Runs the program and waits for its "ready" line.
class Program {
 public:
  // Spawns the daemon with its standard output on a pipe and blocks until it reports or exits.
  // Callers check ready() afterwards, because the EXPECT checks here do not stop the test.
  Program(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, while the copy made on descriptor 1
    // survives the exec. Once the parent closes its write end, only the child holds one, so a
    // child that exits silently ends the read instead of hanging it.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {TEST_INSTALL_HELPER_DAEMON};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside all, so that vector must not change until the spawn
    // is done. The null pointer ends the argument list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[16] = {};
    ssize_t n = ::read(out[0], buf, sizeof(buf) - 1);  // blocks until the line or the program's end
    ::close(out[0]);
    // A child that exits without output gives n == 0 and a failed read gives -1; both leave ready_
    // false.
    ready_ = n > 0 && std::string(buf, static_cast<size_t>(n)) == "ready\n";
  }
  bool ready() const { return ready_; }
  // Stops it with SIGTERM and gives its exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling and waiting a second time, so a test may stop the
    // program early to check its status.
    pid_ = -1;
    // Death by a signal gives -1, so a test expecting 0 also proves that the daemon took SIGTERM
    // through sigwait and left main normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Program() {
    if (pid_ > 0) Stop();
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Parses a record file in which every line ends with a line feed. For an 8-byte file holding
// {"a":1} and its line feed, end is 7 and start becomes 8, the size, so no empty last line is
// parsed.
std::vector<nlohmann::json> recordLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::string all = operationfixture::ReadFile(path);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    lines.push_back(nlohmann::json::parse(all.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Follows scripted answers from the JSON file through the daemon to the client, then checks what
// the daemon recorded. The two install answers are used in order, one per call.
TEST(DaemonProgramTest, ScriptedAnswersAndRecord) {
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  const std::string socket = dir.Join("helper.sock");
  const std::string record = dir.Join("record.jsonl");
  operationfixture::WriteFile(dir.Join("script.json"), R"({
    "actions": {
      "prepare": [{"status": "failed", "failureCode": "INSUFFICIENT_DISK_SPACE",
                   "diskSpace": {"volume": "staging", "requiredBytes": 10, "availableBytes": 3}}],
      "install": [{"status": "mutationOutcomeUnknown", "failureCode": "INSTALLER_FAILED",
                   "diagnostics": {"durationMs": 7, "started": true, "exitCode": 1, "signaled": false,
                                   "nativeOutcome": "mutationOutcomeUnknown"}},
                  {"delivery": {"close": true}}]
    }
  })");
  Program program({"--socket", socket, "--script", dir.Join("script.json"), "--record", record});
  ASSERT_TRUE(program.ready());

  base::Context ctx = base::WithTimeout(base::Context::Background(), 20s);
  OpenedClient opened = OpenHelperClient(ctx, socket, op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  auto prepared = opened.client->Prepare(ctx);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->DiskSpace, (protocol::DiskSpaceOutcome{"staging", 10, 3}));
  auto installed = opened.client->Install(ctx);
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->Status, "mutationOutcomeUnknown");
  ASSERT_TRUE(installed->Diagnostics.has_value());
  EXPECT_EQ(installed->Diagnostics->DurationMs, 7);
  // The second install answer closes the connection.
  EXPECT_FALSE(opened.client->Install(ctx).ok());
  EXPECT_FALSE(opened.client->Close());
  // The program has exited once this returns, so the record is complete, with its "end" line,
  // before it is read below.
  EXPECT_EQ(program.Stop(), 0);

  std::vector<std::string> events;
  std::vector<nlohmann::json> lines = recordLines(record);
  for (const auto& line : lines) events.push_back(line.at("event").get<std::string>());
  // The three actions are one prepare and two installs. The install answered by closing still
  // counts, since a frame is recorded on receipt, whatever the answer.
  const std::vector<std::string> expected = {"connected", "artifacts", "sources", "open", "open answer",
                                             "action",    "action",    "action",  "end"};
  EXPECT_EQ(events, expected);
  ASSERT_EQ(lines.size(), expected.size());
  auto target = helperserver::IdentityOf(opened.files.Artifacts.Target.get());
  ASSERT_TRUE(target.ok());
  // Matching inodes show that the daemon received the very file the client opened, not one with
  // equal content. The client's descriptor is still open in opened.files, so its identity can be
  // read here.
  EXPECT_EQ(lines[1].at("files").at(1).at("inode").get<uint64_t>(), static_cast<uint64_t>(target->Inode));
  EXPECT_EQ(lines[4].at("response").at("status"), "ready");
  EXPECT_EQ(lines[5].at("frame"), R"({"schemaVersion":1,"verb":"prepare","artifactRole":""})");
}

TEST(DaemonTest, ReleasesAConnectionsDescriptorsWhenItEnds) {
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  auto script = std::make_shared<ScriptedBehaviour>();
  auto gate = std::make_shared<Gate>();
  script->ScriptAction("prepare", {.How = {.HoldUntil = gate}});
  auto daemon = Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();

  base::Context ctx = base::WithTimeout(base::Context::Background(), 20s);
  OpenedClient opened = OpenHelperClient(ctx, (*daemon)->path(), op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  // Prepare blocks while the gate holds back the answer, so it runs on its own thread and leaves
  // this one free to inspect the daemon.
  std::thread prepare([&] { (void)opened.client->Prepare(ctx); });
  // While the connection is served the daemon holds all six files.
  ASSERT_TRUE((*daemon)->WaitFor([](const auto& rs) { return rs.size() == 1 && rs[0].Actions.size() == 1; }));
  // Four artifact files and two source files. The recorded action proves that both descriptor
  // messages came in before this count.
  EXPECT_EQ((*daemon)->HeldDescriptors(), 6u);
  // Must come before the join, or Prepare would stay blocked until the context's 20 seconds ran
  // out.
  gate->Open();
  prepare.join();
  ASSERT_FALSE(opened.client->Close());
  // The daemon notices the close on a thread of its own, so the count is read only after the
  // record says the connection ended.
  ASSERT_TRUE((*daemon)->WaitFor([](const auto& rs) { return rs.size() == 1 && rs[0].Ended; }));
  EXPECT_EQ((*daemon)->HeldDescriptors(), 0u);
}

TEST(DaemonProgramTest, RefusesAnInvalidScript) {
  operationfixture::TempDir dir;
  operationfixture::WriteFile(dir.Join("script.json"), R"({"actions": {"install": [{"diagnostics": {"x": 1}}]}})");
  Program program({"--socket", dir.Join("helper.sock"), "--script", dir.Join("script.json")});
  EXPECT_FALSE(program.ready());
  // The child is already exiting when the constructor sees the end of its output, so the SIGTERM
  // changes nothing and waitpid still collects 64, the status for an invalid script.
  EXPECT_EQ(program.Stop(), 64);
}

}  // namespace
}  // namespace helperdaemon
