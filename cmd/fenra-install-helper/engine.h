// The install engine as the daemon uses it: an interface over bundleinstall, so that the
// transaction layer can also be driven by an engine that fails on purpose.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "bundleinstall/bundleinstall.h"

namespace installhelper {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<bundleinstall::PrepareOutcome> Prepare(const base::Context& ctx,
                                                              const bundleinstall::Layout& layout,
                                                              const std::vector<bundleinstall::Archive>& archives) = 0;
  virtual bundleinstall::StageOutcome Stage(const base::Context& ctx, const bundleinstall::Layout& layout,
                                            bundleinstall::Role role, const bundleinstall::Archive& archive,
                                            const bundleinstall::Expectation& expectation) = 0;
  virtual base::Result<bundleinstall::SwapOutcome> Swap(const bundleinstall::Layout& layout,
                                                        bundleinstall::Role role) = 0;
  virtual base::Result<bundleinstall::SwapState> JudgeSwap(const bundleinstall::Layout& layout,
                                                           bundleinstall::Role role,
                                                           const bundleinstall::FileIdentity& staged) = 0;
  virtual base::Error Finalize(const bundleinstall::Layout& layout, std::string_view policy) = 0;
};

// The real engine with these settings.
std::unique_ptr<Engine> NewBundleEngine(bundleinstall::Settings settings);

}  // namespace installhelper
