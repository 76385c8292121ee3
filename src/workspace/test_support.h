// Test support for the workspace tests: an operation directory and a controller for the calling
// user, built field by field (construction itself has its own tests).
#pragma once

#include <unistd.h>

#include <string>

#include "health/endpoint.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "workspace/controller.h"

namespace workspace {

// A valid boot session for records made up by tests.
inline constexpr const char* kTestBootSession = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct testOperation {
  operationfixture::TempDir temp;
  operationfixture::PreparedOperation prepared;
  macosWorkspaceController controller;

  // An operation under <temp>/data and a controller for the bundle <temp>/Document.app.
  testOperation() {
    prepared = operationfixture::PrepareOperation(temp.Join("data"));
    controller.userDataPath = prepared.userDataPath;
    controller.applicationPath = temp.Join("Document.app");
    controller.executablePath = controller.applicationPath + "/Contents/MacOS/Document";
    auto endpoint = health::RestartUnixEndpointAddress(prepared.requestDigest);
    controller.healthEndpoint = endpoint.ok() ? *endpoint : std::string();
    controller.reference = {prepared.operationId, prepared.requestDigest};
    controller.principalUserID = static_cast<uint32_t>(::geteuid());
    controller.effects = defaultMacosWorkspaceEffects();
  }

  macosWorkspaceRecord record(std::string_view role, std::string_view phase, int64_t authorization = 0,
                              std::optional<ProcessSnapshot> process = std::nullopt) const {
    macosWorkspaceRecord r = controller.newRecord(role, kTestBootSession, authorization);
    r.Phase = std::string(phase);
    r.Process = std::move(process);
    return r;
  }
};

}  // namespace workspace
