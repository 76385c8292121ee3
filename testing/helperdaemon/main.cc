// The test install helper daemon as a program, for black-box tests:
//
//   test_install_helper_daemon --socket PATH [--script FILE] [--record FILE]
//
// It listens on PATH, writes "ready" and a line feed to standard output once it accepts
// connections, answers as the script says (JSON, below), appends one JSON line per event to the
// record file, and stops on SIGTERM or SIGINT.
//
// Script: {"acceptedPlatforms": ["macos"],
//          "open": {"reject": {"stage": S, "detail": D}, "schemaVersion": N, "operationId": S,
//                   "requestDigest": S, "nonce": S, "delivery": DELIVERY},
//          "actions": {"prepare": [ACTION, ...], "install": [...], "rollback": [...], "finalize": [...]},
//          "probe": {"bytesHex": HEX, "delivery": DELIVERY}}
// ACTION: {"status", "failureCode", "diskSpace", "diagnostics" (as on the wire), "verb",
//          "artifactRole", "finalization", "delivery"}; each verb's answers are used in order, then
//          the daemon answers by itself.
// DELIVERY: {"delayMs": N, "raw": TEXT, "close": true, "silent": true, "closeAfter": true}
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/crypto.h"
#include "helperdaemon/daemon.h"
#include "helperdaemon/script.h"
#include "nlohmann/json.hpp"

namespace {

using nlohmann::json;
using namespace helperdaemon;

std::optional<std::string> text(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return j.at(key).get<std::string>();
}

Delivery delivery(const json& j) {
  Delivery d;
  if (!j.is_object()) return d;
  d.Delay = std::chrono::milliseconds(j.value("delayMs", 0));
  d.Raw = text(j, "raw");
  d.Close = j.value("close", false);
  d.Silent = j.value("silent", false);
  d.CloseAfter = j.value("closeAfter", false);
  return d;
}

template <typename T>
std::optional<T> wireRecord(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  T value;
  if (strictjson::Decode(j.at(key).dump(), &value, strictjson::DefaultMaximumDepth)) {
    throw std::runtime_error(std::string("invalid ") + key);
  }
  return value;
}

std::string hexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void loadScript(const json& script, ScriptedBehaviour& behaviour, DaemonOptions& options,
                std::vector<std::string>& platforms) {
  if (script.contains("acceptedPlatforms")) platforms = script.at("acceptedPlatforms").get<std::vector<std::string>>();
  if (script.contains("open")) {
    const json& o = script.at("open");
    ScriptedOpen open;
    if (o.contains("reject")) {
      open.Reject = helperwire::OpenFailure{o.at("reject").at("stage").get<std::string>(),
                                            o.at("reject").at("detail").get<std::string>()};
    }
    if (o.contains("schemaVersion")) open.SchemaVersion = o.at("schemaVersion").get<int64_t>();
    open.OperationID = text(o, "operationId");
    open.RequestDigest = text(o, "requestDigest");
    open.Nonce = text(o, "nonce");
    open.How = delivery(o.value("delivery", json::object()));
    behaviour.ScriptOpen(std::move(open));
  }
  if (script.contains("actions")) {
    for (const auto& [verb, answers] : script.at("actions").items()) {
      for (const json& a : answers) {
        ScriptedAction action;
        action.Status = text(a, "status");
        action.FailureCode = text(a, "failureCode");
        action.DiskSpace = wireRecord<protocol::DiskSpaceOutcome>(a, "diskSpace");
        action.Diagnostics = wireRecord<helperwire::InstallerDiagnostics>(a, "diagnostics");
        action.Verb = text(a, "verb");
        action.ArtifactRole = text(a, "artifactRole");
        action.Finalization = text(a, "finalization");
        action.How = delivery(a.value("delivery", json::object()));
        behaviour.ScriptAction(verb, std::move(action));
      }
    }
  }
  if (script.contains("probe")) {
    const json& p = script.at("probe");
    ScriptedProbe probe;
    if (p.contains("bytesHex")) probe.Bytes = hexDecode(p.at("bytesHex").get<std::string>());
    probe.How = delivery(p.value("delivery", json::object()));
    behaviour.ScriptProbe(std::move(probe));
  }
  (void)options;
}

json eventJSON(const std::string& event, const ConnectionRecord& r) {
  json j = {{"event", event}};
  if (event == "artifacts" || event == "sources") {
    const DescriptorMessage& m = r.Messages.back();
    json files = json::array();
    for (const FileIdentity& id : m.Identities) {
      files.push_back({{"device", static_cast<uint64_t>(id.Device)}, {"inode", static_cast<uint64_t>(id.Inode)}});
    }
    j["byte"] = static_cast<int>(m.Byte);
    j["files"] = files;
  } else if (event == "open") {
    j["frame"] = r.OpenFrame;
  } else if (event == "open answer" && r.OpenReply) {
    j["response"] = json::parse(strictjson::Encode(*r.OpenReply));
  } else if (event == "action") {
    j["frame"] = r.ActionFrames.back();
  } else if (event == "probe nonce") {
    j["nonce"] = base::HexEncode(r.ProbeNonce);
  } else if (event == "violation") {
    j["what"] = r.Violation;
  }
  return j;
}

int usage() {
  std::cerr << "usage: test_install_helper_daemon --socket PATH [--script FILE] [--record FILE]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, scriptPath, recordPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--socket") {
      socketPath = argv[++i];
    } else if (arg == "--script") {
      scriptPath = argv[++i];
    } else if (arg == "--record") {
      recordPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (socketPath.empty()) return usage();

  auto behaviour = std::make_shared<ScriptedBehaviour>();
  DaemonOptions options;
  std::vector<std::string> platforms = {"macos"};
  if (!scriptPath.empty()) {
    try {
      std::ifstream in(scriptPath);
      if (!in) throw std::runtime_error("cannot read " + scriptPath);
      loadScript(json::parse(in), *behaviour, options, platforms);
    } catch (const std::exception& e) {
      std::cerr << "test_install_helper_daemon: invalid script: " << e.what() << "\n";
      return 64;
    }
  }
  options.AcceptedPlatforms.assign(platforms.begin(), platforms.end());

  std::mutex recordMu;
  std::ofstream record;
  if (!recordPath.empty()) {
    record.open(recordPath, std::ios::app);
    if (!record) {
      std::cerr << "test_install_helper_daemon: cannot open " << recordPath << "\n";
      return 70;
    }
    options.OnEvent = [&](const std::string& event, const ConnectionRecord& r) {
      json line = eventJSON(event, r);
      std::lock_guard<std::mutex> lock(recordMu);
      record << line.dump() << "\n";
      record.flush();
    };
  }

  // Signals are taken by sigwait below, not by any thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto daemon = Daemon::Start(socketPath, behaviour, options);
  if (!daemon.ok()) {
    std::cerr << "test_install_helper_daemon: " << daemon.error().Message() << "\n";
    return 70;
  }
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*daemon)->Stop();
  return 0;
}
