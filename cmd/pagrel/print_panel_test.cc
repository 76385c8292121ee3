/*
 * Tests PanelProgress without GTK: a recorder stands in for the emitter, and the order of event
 * names is compared with the looks and responses fed in.
 */
#include "pagrel/print_panel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pagrel {
namespace {

struct Recorder {
  std::vector<std::string> names;
  // The lambda holds this, so a Recorder must stay where it was built. names is declared first
  // because progress writes to it.
  PanelProgress progress{[this](const Event& e) { names.push_back(e.name); }};
};

TEST(PanelProgressTest, DialogOpenOnceAndAlwaysBeforeSubmitting) {
  struct Case {
    const char* name;
    std::vector<int> ticks;  // what each look saw: 1 a visible window, 0 none
    // No value means the dialog never answered, which differs from false, a dismissal.
    std::optional<bool> response;
    std::vector<std::string> want;
  } cases[] = {
      {"seen, then confirmed", {0, 1, 1}, true, {"dialog-open", "submitting"}},
      {"confirmed before any look saw it", {0}, true, {"dialog-open", "submitting"}},
      {"seen, then dismissed", {1}, false, {"dialog-open"}},
      {"dismissed unseen", {}, false, {}},
      {"still open", {1, 1, 1}, std::nullopt, {"dialog-open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    for (int seen : c.ticks) r.progress.Tick(seen != 0);
    if (c.response) r.progress.Responded(*c.response);
    EXPECT_EQ(r.names, c.want);
    EXPECT_EQ(r.progress.responded(), c.response.has_value());
    EXPECT_EQ(r.progress.accepted(), c.response.value_or(false));
  }
}

TEST(PanelProgressTest, OnlyTheFirstResponseCounts) {
  Recorder r;
  r.progress.Responded(false);
  // Were this late confirmation counted, it would emit both "dialog-open" and "submitting".
  r.progress.Responded(true);
  EXPECT_FALSE(r.progress.accepted());
  EXPECT_TRUE(r.names.empty());
}

}  // namespace
}  // namespace pagrel
