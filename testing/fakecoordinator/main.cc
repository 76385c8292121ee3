// A stand-in coordinator for the install helper daemon's black-box tests. It talks to the daemon
// the way the coordinator does (descriptor messages, open exchange, actions) and reports every
// answer as one JSON line.
//
//   fake-coordinator client [--coordinator FILE] SOCKET USERDATA OPERATION DIGEST [ACTION...]
//       prints the lines to standard output. ACTION: prepare, install, rollback,
//       finalize:cleanup, finalize:preserve, or overwrite-target:FILE (writes FILE's bytes over
//       the target installer's cache file in place, as a user racing the daemon would).
//       --coordinator sends FILE as the coordinator instead of this program; --socket-fd N talks
//       on descriptor N, connected to SOCKET by whoever started this program, instead of connecting.
//   fake-coordinator USERDATA OPERATION DIGEST --recovery-helper-socket PATH
//   fake-coordinator USERDATA OPERATION DIGEST --settle-finalized-operation
//       as the daemon starts it: appends the lines to USERDATA/fake-coordinator.jsonl, first one
//       describing how it was started (arguments, process, user, parent, descriptor 4's peer). In recovery
//       mode it then connects without the source message and runs the actions listed in
//       USERDATA/fake-coordinator-actions (one line, separated by spaces); in settle mode it
//       writes the operation's result.json from USERDATA/fake-coordinator-result. With a file
//       USERDATA/fake-coordinator-hang it never connects and waits until it is killed.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/socket.h"
#include "helperdaemon/fixture.h"
#include "helperprotocol/helperprotocol.h"
#include "nlohmann/json.hpp"
#include "protocol/protocol.h"
#include "transaction/transaction.h"

#include "base/sanitizer.h"

FENRA_SETGID_SANITIZER_OPTIONS

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The operation as the application prepared it, read back from its directory.
bool loadOperation(const std::string& userData, const std::string& id, const std::string& digest,
                   operationfixture::PreparedOperation& op) {
  op.userDataPath = userData;
  op.operationId = id;
  op.requestDigest = digest;
  op.directory = userData + "/updater/operations/" + id;
  op.requestBytes = readFile(op.Path("request.json"));
  auto payload = protocol::ParseOperationRequestPayload(op.requestBytes);
  if (!payload.ok()) return false;
  op.request = *payload;
  return true;
}

// Connects, opens and runs the actions; every outcome becomes a line.
// coordinator: the file sent as the coordinator instead of this program.
void talk(const std::function<void(const json&)>& emit, const std::string& socket,
          const operationfixture::PreparedOperation& op, bool withSources, const std::vector<std::string>& actions,
          const std::string& coordinator = "", int socketFd = -1) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), 60s);
  helperdaemon::OpenedClient opened;
  opened.files = helperdaemon::OpenOperationFiles(op);
  if (!coordinator.empty()) opened.files.Sources.Coordinator.Reset(::open(coordinator.c_str(), O_RDONLY | O_CLOEXEC));
  auto dialed = socketFd >= 0 ? base::Result<std::unique_ptr<base::SocketConn>>(
                                    std::make_unique<base::SocketConn>(base::UniqueFd(socketFd)))
                              : base::DialUnix(ctx, socket);
  if (!dialed.ok()) {
    opened.err = dialed.error();
  } else {
    opened.connection = std::move(*dialed);
    opened.err = helperprotocol::SendArtifactFiles(opened.connection.get(), opened.files.Artifacts);
    if (!opened.err && withSources) {
      opened.err = helperprotocol::SendSourceFiles(opened.connection.get(), opened.files.Sources);
    }
    auto request = helperdaemon::OpenRequestFor(op);
    if (!opened.err && !request.ok()) opened.err = request.error();
    if (!opened.err) {
      auto outcome = helperwire::OpenClientWithReadiness(ctx, opened.connection, helperdaemon::ReferenceOf(op),
                                                         request->Nonce, *request, *request,
                                                         helperprotocol::acceptedPlatforms);
      opened.client = std::move(outcome.client);
      opened.err = outcome.err;
    }
  }
  if (opened.err) {
    const auto* rejected = base::As<helperwire::OpenRejectedError>(opened.err);
    if (rejected && rejected->Failure) {
      emit({{"open", "rejected"}, {"stage", rejected->Failure->Stage}, {"detail", rejected->Failure->Detail}});
    } else {
      emit({{"open", "error"}, {"error", opened.err.Message()}});
    }
    return;
  }
  emit({{"open", "ready"}});
  for (const std::string& a : actions) {
    if (a.rfind("overwrite-target:", 0) == 0) {
      std::ofstream(op.userDataPath + "/updater/cache/artifacts/" + op.request.Target.Installer.CacheKey,
                    std::ios::binary | std::ios::trunc)
          << readFile(a.substr(17));
      emit({{"action", "overwrite-target"}, {"status", "done"}});
      continue;
    }
    base::Context actx = base::WithTimeout(base::Context::Background(), 120s);
    base::Result<helperwire::ActionResponse> r = base::Errno(EINVAL);
    if (a == "prepare") {
      r = opened.client->Prepare(actx);
    } else if (a == "install") {
      r = opened.client->Install(actx);
    } else if (a == "rollback") {
      r = opened.client->Rollback(actx);
    } else if (a.rfind("finalize:", 0) == 0) {
      r = opened.client->Finalize(actx, a.substr(9));
    }
    if (!r.ok()) {
      emit({{"action", a}, {"error", r.error().Message()}});
      break;
    }
    json line = {{"action", a}, {"status", r->Status}, {"failureCode", r->FailureCode}};
    if (r->Diagnostics) line["nativeOutcome"] = r->Diagnostics->NativeOutcome;
    emit(line);
  }
  (void)opened.client->Close();
}

json startedBy(const std::vector<std::string>& args) {
  json j = {{"args", args}, {"pid", ::getpid()}, {"uid", ::getuid()}, {"euid", ::geteuid()}, {"ppid", ::getppid()}};
  struct stat st {};
  j["fd3Open"] = ::fstat(3, &st) == 0;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(4, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    j["fd4PeerPid"] = cred.pid;
    j["fd4PeerUid"] = cred.uid;
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "client") {
    std::string coordinator;
    int socketFd = -1;
    args.erase(args.begin());
    if (args.size() >= 2 && args[0] == "--coordinator") {
      coordinator = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 2 && args[0] == "--socket-fd") {
      socketFd = std::stoi(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 4) return 64;
    operationfixture::PreparedOperation op;
    if (!loadOperation(args[1], args[2], args[3], op)) return 70;
    // Each line says when it was written, in milliseconds since the program started.
    const auto started = std::chrono::steady_clock::now();
    auto emit = [started](json line) {
      line["elapsedMs"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::cout << line.dump() << std::endl;
    };
    talk(emit, args[0], op, true, {args.begin() + 4, args.end()}, coordinator, socketFd);
    return 0;
  }
  if (args.size() < 4) return 64;
  const std::string& userData = args[0];
  const json started = startedBy(args);  // before any descriptor of its own is opened
  std::ofstream record(userData + "/fake-coordinator.jsonl", std::ios::app);
  auto emit = [&](const json& line) {
    record << line.dump() << std::endl;
  };
  emit(started);
  struct stat st {};
  if (::stat((userData + "/fake-coordinator-hang").c_str(), &st) == 0) {
    // Never connects nor ends: waits on descriptor 4, whose other end the daemon keeps open, with
    // nothing else open (the record is closed) so that its descriptors are the ones it was given.
    record.close();
    char c;
    return static_cast<int>(::read(4, &c, 1));
  }
  operationfixture::PreparedOperation op;
  if (!loadOperation(userData, args[1], args[2], op)) return 70;
  if (args[3] == "--settle-finalized-operation") {
    std::ofstream(op.Path("result.json")) << readFile(userData + "/fake-coordinator-result");
    emit({{"settled", true}});
    return 0;
  }
  if (args[3] == "--recovery-helper-socket" && args.size() == 5) {
    talk(emit, args[4], op, false, words(readFile(userData + "/fake-coordinator-actions")));
    return 65;
  }
  return 64;
}
