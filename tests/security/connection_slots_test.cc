// One user holding every connection it may, idle, does not keep another user's probe or
// coordinator waiting, and an idle connection gives its slot back long before the coordinator's
// 390 s.
#include <gtest/gtest.h>

#include "installhelperfixture/installhelperfixture.h"
#include "security_fixture.h"

namespace security {
namespace {

using installhelperfixture::AnswerStatuses;

// Connects HELD times, then EXTRA times more; reports whether each extra connection was hung up
// at once. Then, told "wait", reports whether every held connection was hung up within a minute.
const char* kHolder = R"(
import select, socket, sys
path, n, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    return s
def hung_up(s, bound):
    s.settimeout(bound)
    try:
        return s.recv(1) == b''
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
held = [connect() for _ in range(n)]
extras = [connect() for _ in range(m)]
print('extras hung up' if all(hung_up(s, 60) for s in extras) else 'extras served', flush=True)
if sys.stdin.readline().strip() == 'wait':
    print('held released' if all(hung_up(s, 60) for s in held) else 'held kept', flush=True)
)";

// A launch probe: 0x02 and 32 bytes, echoed by the daemon.
const char* kProbe = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
msg = b'\x02' + bytes(range(32))
s.sendall(msg)
s.settimeout(60)
got = b''
try:
    while len(got) < len(msg):
        d = s.recv(64)
        if not d:
            break
        got += d
except socket.timeout:
    pass
print('answered' if got == msg else 'unanswered', flush=True)
)";

class ConnectionSlotsTest : public DaemonInstance {};

TEST_F(ConnectionSlotsTest, OneUsersIdleConnectionsDoNotStarveAnotherUser) {
  Install("1.1.0");
  // Room for four connections, two of each user; idle peers are kept (ten minutes per read), so
  // only the slots decide who is served.
  auto daemon = Start({"--max-connections", "4", "--max-connections-per-user", "2", "--open-read-timeout-ms", "600000"});
  UserProcess holder(user_, {"/usr/bin/python3", "-c", kHolder, socket_, "2", "2"});
  EXPECT_EQ(holder.ReadLine(), "extras hung up");

  UserProcess probe(other_, {"/usr/bin/python3", "-c", kProbe, socket_});
  EXPECT_EQ(probe.ReadLine(), "answered");
  EXPECT_EQ(probe.Wait(), 0);
  auto op = Operation(other_, "1.2.0", "1.1.0");
  EXPECT_EQ(AnswerStatuses(Client(op, {"prepare", "finalize:preserve"}, other_)),
            (std::vector<std::string>{"open ready", "prepare succeeded", "finalize:preserve succeeded"}));
  EXPECT_EQ(InstalledVersion(), "1.1.0");
  holder.WriteLine("quit");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(daemon->Stop(), 0);
}

TEST_F(ConnectionSlotsTest, AnIdleConnectionGivesItsSlotBackLongBeforeTheCoordinatorsBound) {
  // The daemon's own settings: a peer that never sends a byte is hung up (the test waits a minute
  // at most, the coordinator's whole open exchange may take 390 s).
  auto daemon = Start();
  UserProcess holder(user_, {"/usr/bin/python3", "-c", kHolder, socket_, "1", "0"});
  EXPECT_EQ(holder.ReadLine(), "extras hung up");
  holder.WriteLine("wait");
  EXPECT_EQ(holder.ReadLine(), "held released");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(daemon->Stop(), 0);
}

}  // namespace
}  // namespace security
