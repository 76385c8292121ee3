// Recording decorators in front of the operation runtime and the install helper session: each
// call is timed and journaled, and its results are passed back exactly as the wrapped call gave
// them.
#pragma once

#include <memory>
#include <string_view>

#include "ravelon/diagnostics.h"
#include "ravelon/runtime_interfaces.h"

namespace ravelon {

class diagnosticRuntime final : public operationRuntime {
 public:
  // diagnostics may be null (nothing is recorded).
  diagnosticRuntime(std::unique_ptr<operationRuntime> runtime, std::shared_ptr<operationDiagnostics> diagnostics);

  // action.started and action.completed; the funnel stage "installed" after a verified target.
  effectResult execute(const base::Context& ctx, const coordinator::Action& action,
                       const protocol::OperationRequestDocument& request,
                       const protocol::OperationStateDocument& state) override;
  // operation.completed, then the funnel stage "committed" or the funnel exit.
  base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) override;
  // runtime.closed.
  base::Error close(const base::Context& ctx) override;

 private:
  std::unique_ptr<operationRuntime> runtime_;
  std::shared_ptr<operationDiagnostics> diagnostics_;
};

class diagnosticHelperSession final : public helperSession {
 public:
  // diagnostics may be null (nothing is recorded).
  diagnosticHelperSession(std::unique_ptr<helperSession> helper, std::shared_ptr<operationDiagnostics> diagnostics);

  base::Error Close() override;
  base::Result<helperwire::ActionResponse> Finalize(const base::Context& ctx, std::string_view policy) override;
  base::Result<helperwire::ActionResponse> Install(const base::Context& ctx) override;
  base::Result<helperwire::ActionResponse> Prepare(const base::Context& ctx) override;
  base::Result<helperwire::ActionResponse> Rollback(const base::Context& ctx) override;

 private:
  template <typename Call>
  base::Result<helperwire::ActionResponse> recorded(std::string_view verb, Call call);

  std::unique_ptr<helperSession> helper_;
  std::shared_ptr<operationDiagnostics> diagnostics_;
};

}  // namespace ravelon
