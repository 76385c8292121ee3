// The install engine as the daemon uses it: an interface over bundleinstall, so that the
// transaction layer can also be driven by an engine that fails on purpose.
#pragma once

#include <functional>
#include <memory>
#include <string>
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
  virtual base::Error ClearSwapMarker(const bundleinstall::Layout& layout, bundleinstall::Role role) {
    return bundleinstall::ClearSwapMarker(layout, role);
  }
  // Retention and restoring a backup (bundleinstall::RemoveWorkDirectories, RestoreBackup); an
  // engine without them keeps every work directory and restores nothing.
  virtual base::Error RemoveWorkDirectories(const std::string& /*applicationsDir*/, const std::string& /*bundleName*/,
                                            const std::function<bool(std::string_view)>& /*keep*/) {
    return base::Error();
  }
  virtual base::Error RestoreBackup(const bundleinstall::Layout& /*layout*/, bundleinstall::Role /*role*/,
                                    const bundleinstall::FileIdentity& /*staged*/,
                                    const appbundle::Identity& /*backup*/) {
    return bundleinstall::ErrNotStaged();
  }
};

// The real engine with these settings.
std::unique_ptr<Engine> NewBundleEngine(bundleinstall::Settings settings);

}  // namespace installhelper
