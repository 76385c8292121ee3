/*
 * Connects the daemon's engine interface to the bundleinstall functions. Each override passes its
 * arguments straight on and returns the result unchanged, so the rules for staging, swapping and
 * restoring are those of bundleinstall. The only state is the settings given at construction,
 * which are added to the calls that take them.
 */
#include "engine.h"

namespace installhelper {

namespace {

// ClearSwapMarker is not overridden, as the base class already forwards it to bundleinstall.
class bundleEngine final : public Engine {
 public:
  explicit bundleEngine(bundleinstall::Settings settings) : settings_(std::move(settings)) {}

  base::Result<bundleinstall::PrepareOutcome> Prepare(const base::Context& ctx, const bundleinstall::Layout& layout,
                                                      const std::vector<bundleinstall::Archive>& archives) override {
    return bundleinstall::Prepare(ctx, settings_, layout, archives);
  }
  bundleinstall::StageOutcome Stage(const base::Context& ctx, const bundleinstall::Layout& layout,
                                    bundleinstall::Role role, const bundleinstall::Archive& archive,
                                    const bundleinstall::Expectation& expectation) override {
    return bundleinstall::Stage(ctx, settings_, layout, role, archive, expectation);
  }
  // Takes no context, unlike Prepare and Stage: the caller's deadline is not passed on to a swap.
  base::Result<bundleinstall::SwapOutcome> Swap(const bundleinstall::Layout& layout,
                                                bundleinstall::Role role) override {
    return bundleinstall::Swap(layout, role);
  }
  base::Result<bundleinstall::SwapState> JudgeSwap(const bundleinstall::Layout& layout, bundleinstall::Role role,
                                                   const bundleinstall::FileIdentity& staged) override {
    return bundleinstall::JudgeSwap(layout, role, staged);
  }
  base::Error Finalize(const bundleinstall::Layout& layout, std::string_view policy) override {
    return bundleinstall::Finalize(layout, policy);
  }
  // Must be overridden: the base version reports success without removing anything.
  base::Error RemoveWorkDirectories(const std::string& applicationsDir, const std::string& bundleName,
                                    const std::function<bool(std::string_view)>& keep) override {
    return bundleinstall::RemoveWorkDirectories(applicationsDir, bundleName, keep);
  }
  // Must be overridden as well: the base version answers ErrNotStaged, and no backup would be put
  // back.
  base::Error RestoreBackup(const bundleinstall::Layout& layout, bundleinstall::Role role,
                            const bundleinstall::FileIdentity& staged, const appbundle::Identity& backup) override {
    return bundleinstall::RestoreBackup(settings_, layout, role, staged, backup);
  }

 private:
  // Set once by the constructor; the methods here only read it.
  bundleinstall::Settings settings_;
};

}  // namespace

// The class is local to this source file, so callers get the real engine through this function and
// own what it returns.
std::unique_ptr<Engine> NewBundleEngine(bundleinstall::Settings settings) {
  return std::make_unique<bundleEngine>(std::move(settings));
}

}  // namespace installhelper
