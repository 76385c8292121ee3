// pagrel's print dialog on a virtual display: each test starts its own Xvfb (which picks a free
// display number itself), drives the dialog with xdotool and reads the helper's events.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "pagrel/inspection.h"
#include "pagrel_process.h"
#include "pdffixture/pdffixture.h"
#include "tempdir/tempdir.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEventTimeout = 60s;
constexpr auto kWindowTimeout = 30s;

const std::string kLabels =
    R"({"title":"Scaling","actualSize":"Actual size","shrinkToFit":"Shrink to fit",)"
    R"("notice":"Pages larger than the paper are cut off unless they are shrunk to fit the printable area."})";

struct Output {
  int exitCode = -1;
  std::string out;
};

// Runs a tool to its end with the test display; standard error is discarded.
Output runTool(const std::vector<std::string>& args, const std::string& display) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::UniqueFd read(out[0]), write(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string displayVar = "DISPLAY=" + display;
  std::vector<char*> envp{displayVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Output result;
  EXPECT_EQ(rc, 0) << args[0] << ": " << std::strerror(rc);
  if (rc != 0) return result;
  write.Reset();
  char buf[65536];
  for (ssize_t n; (n = base::RetryEintr([&] { return ::read(read.get(), buf, sizeof buf); })) > 0;) {
    result.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A private X server for one test.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    base::UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "Xvfb: " << std::strerror(rc);
    if (rc != 0) return;
    writeEnd.Reset();
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    Clock::time_point deadline = Clock::now() + kWindowTimeout;
    while (number.find('\n') == std::string::npos) {
      struct pollfd p {readEnd.get(), POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[32];
      ssize_t n = base::RetryEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    struct pollfd p {pidfd.get(), POLLIN, 0};
    if (!pidfd.valid() || ::poll(&p, 1, 10000) <= 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class PagrelDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty());
    // Page 1 sets the paper (letter); page 2 is four times as wide, entirely blue.
    pdffixture::FixturePage letter;
    letter.content = "0 0 1 rg 0 0 612 792 re f\n";
    pdffixture::FixturePage wide{"[0 0 2448 792]"};
    wide.content = "0 0 1 rg 0 0 2448 792 re f\n";
    pdf_ = dir_.Join("doc.pdf");
    ASSERT_TRUE(pdffixture::WriteFile(pdf_, pdffixture::MakePdf({letter, wide})));
  }

  static constexpr const char* kPrepared =
      R"({"event":"prepared","pages":[{"width":612,"height":792},{"width":2448,"height":792}]})";

  std::unique_ptr<PagrelProcess> start(const std::string& prepared = kPrepared) {
    PagrelOptions options;
    options.args = {"--print", pdf_, "Display test job", std::to_string(::getpid()), kLabels};
    // The file printer writes output.pdf into the working directory.
    options.environment = {"DISPLAY=" + display_.name(), "HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_.path(),
                           "NO_AT_BRIDGE=1"};
    options.workingDirectory = dir_.path();
    auto process = std::make_unique<PagrelProcess>(PAGREL_BINARY, options);
    EXPECT_EQ(process->ReadLine(kEventTimeout), prepared);
    EXPECT_EQ(process->ReadLine(kEventTimeout), R"({"event":"dialog-open"})");
    window_ = findDialog();
    return process;
  }

  // Polls for the visible print dialog until the deadline.
  std::string findDialog() { return findWindow({"--name", "^Print$"}, ""); }

  // Polls until a visible window matching `criteria` other than `except` appears; "" at the
  // deadline.
  std::string findWindow(const std::vector<std::string>& criteria, const std::string& except) {
    std::vector<std::string> args{"xdotool", "search", "--onlyvisible"};
    args.insert(args.end(), criteria.begin(), criteria.end());
    Clock::time_point deadline = Clock::now() + kWindowTimeout;
    do {
      Output found = runTool(args, display_.name());
      std::istringstream ids(found.out);
      for (std::string id; found.exitCode == 0 && std::getline(ids, id);) {
        if (!id.empty() && id != except) return id;
      }
    } while (Clock::now() < deadline);
    ADD_FAILURE() << "no window appeared";
    return "";
  }

  // Sends keys to the dialog, in order.
  void keys(const std::vector<std::string>& names) {
    ASSERT_EQ(runTool({"xdotool", "windowfocus", "--sync", window_}, display_.name()).exitCode, 0);
    std::vector<std::string> args{"xdotool", "key", "--clearmodifiers"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(runTool(args, display_.name()).exitCode, 0);
  }

  std::string screen() { return runTool({"import", "-window", "root", "ppm:-"}, display_.name()).out; }

  // The colour at (x, y) of page `page` of the output, rendered at 9 dots per inch (8 points a
  // dot); "white" or "blue" or the RGB values.
  std::string colourAt(const std::string& pdf, int page, int x, int y) {
    Output ppm = runTool({"pdftoppm", "-r", "9", "-f", std::to_string(page), "-l", std::to_string(page), pdf},
                         display_.name());
    std::istringstream in(ppm.out);
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    in.get();
    std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (magic != "P6" || x >= width || y >= height || pixels.size() < size_t(width * height * 3)) return "no image";
    size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
    unsigned r = static_cast<unsigned char>(pixels[at]), g = static_cast<unsigned char>(pixels[at + 1]),
             b = static_cast<unsigned char>(pixels[at + 2]);
    if (r > 240 && g > 240 && b > 240) return "white";
    if (r < 16 && g < 16 && b > 240) return "blue";
    return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
  }

  // The rest of a print to the file printer, to its successful end; the output's path.
  std::string expectPrinted(PagrelProcess& pagrel) {
    EXPECT_EQ(pagrel.ReadLine(kEventTimeout), R"({"event":"submitting"})");
    EXPECT_EQ(pagrel.ReadLine(kEventTimeout), R"({"event":"accepted"})");
    EXPECT_EQ(pagrel.Wait(kEventTimeout), 0);
    EXPECT_EQ(pagrel.RestOfOutput(), "");
    EXPECT_EQ(pagrel.ErrorOutput(), "");
    return dir_.Join("output.pdf");
  }

  void expectPrintedPages(const std::string& output, size_t pages = 2, double width = 612, double height = 792) {
    std::ifstream f(output, std::ios::binary);
    ASSERT_TRUE(f) << output << " was not written";
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    pagrel::Inspection printed = pagrel::InspectPdf(bytes);
    ASSERT_FALSE(printed.failure);
    ASSERT_EQ(printed.pages.size(), pages);
    for (const pagrel::PageGeometry& page : printed.pages) {
      EXPECT_NEAR(page.mediaBox.Width(), width, 0.01);
      EXPECT_NEAR(page.mediaBox.Height(), height, 0.01);
    }
  }

  tempdir::TempDir dir_;
  VirtualDisplay display_;
  std::string pdf_;
  std::string window_;
};

TEST_F(PagrelDisplayTest, PrintToFileWritesEveryPageOnTheFirstPagesPaper) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  keys({"Down", "alt+p"});  // choose the file printer, then Print
  std::string output = expectPrinted(*pagrel);
  expectPrintedPages(output);
  // Actual size: the wide page is centred and cut off left and right, so blue reaches the top.
  EXPECT_EQ(colourAt(output, 2, 34, 1), "blue");
  EXPECT_EQ(colourAt(output, 2, 34, 49), "blue");
}

TEST_F(PagrelDisplayTest, AWideFirstPagePrintsOnLandscapePaper) {
  pdffixture::FixturePage wide{"[0 0 792 612]"};
  wide.content = "0 0 1 rg 0 0 792 612 re f\n";
  ASSERT_TRUE(pdffixture::WriteFile(pdf_, pdffixture::MakePdf({wide, pdffixture::FixturePage{}})));
  auto pagrel = start(R"({"event":"prepared","pages":[{"width":792,"height":612},{"width":612,"height":792}]})");
  ASSERT_FALSE(window_.empty());
  keys({"Down", "alt+p"});
  std::string output = expectPrinted(*pagrel);
  expectPrintedPages(output, 2, 792, 612);
  EXPECT_EQ(colourAt(output, 1, 1, 1), "blue");   // the wide page covers the whole sheet
  EXPECT_EQ(colourAt(output, 1, 97, 66), "blue");
}

TEST_F(PagrelDisplayTest, ShrinkToFitFromTheScalingTab) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  keys({"Down"});
  std::string general = screen();
  // Leave the printer list, go two tabs on to the scaling tab.
  keys({"Tab", "ctrl+Page_Down", "ctrl+Page_Down"});
  // The screenshot for a reviewer, once the dialog shows something other than the first tab.
  Clock::time_point deadline = Clock::now() + kWindowTimeout;
  while (screen() == general && Clock::now() < deadline) {
  }
  ::mkdir(PAGREL_ARTIFACT_DIR, 0755);
  std::string artifact = std::string(PAGREL_ARTIFACT_DIR) + "/pagrel-scaling-tab.png";
  EXPECT_EQ(runTool({"import", "-window", "root", artifact}, display_.name()).exitCode, 0);
  keys({"Down", "alt+p"});  // the scaling choice's second item, then Print
  std::string output = expectPrinted(*pagrel);
  expectPrintedPages(output);
  // Shrunk to a quarter: a blue band across the middle of the paper, white above and below.
  EXPECT_EQ(colourAt(output, 2, 34, 1), "white");
  EXPECT_EQ(colourAt(output, 2, 34, 49), "blue");
  EXPECT_EQ(colourAt(output, 2, 34, 97), "white");
}

TEST_F(PagrelDisplayTest, AJobThatCannotBeWrittenFailsAfterSubmitting) {
  // The file printer's output.pdf is a directory: the dialog asks whether to replace it, and
  // writing it then fails.
  ASSERT_EQ(::mkdir(dir_.Join("output.pdf").c_str(), 0755), 0);
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  keys({"Down", "alt+p"});
  std::string question = findWindow({"--class", "pagrel"}, window_);
  ASSERT_FALSE(question.empty());
  window_ = question;
  keys({"alt+r"});  // Replace
  EXPECT_EQ(pagrel->ReadLine(kEventTimeout), R"({"event":"submitting"})");
  EXPECT_EQ(pagrel->ReadLine(kEventTimeout), R"({"event":"failed","code":"submission-failed"})");
  EXPECT_EQ(pagrel->Wait(kEventTimeout), 1);
  EXPECT_EQ(pagrel->RestOfOutput(), "");
  EXPECT_EQ(pagrel->ErrorOutput(), "");
}

TEST_F(PagrelDisplayTest, EscapeCancels) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  keys({"Escape"});
  EXPECT_EQ(pagrel->ReadLine(kEventTimeout), R"({"event":"cancelled"})");
  EXPECT_EQ(pagrel->Wait(kEventTimeout), 0);
  EXPECT_EQ(pagrel->RestOfOutput(), "");
  EXPECT_EQ(pagrel->ErrorOutput(), "");
  struct stat st {};
  EXPECT_NE(::stat(dir_.Join("output.pdf").c_str(), &st), 0);
}

TEST_F(PagrelDisplayTest, OwnerClosingStandardInputEndsTheHelperWhileTheDialogIsOpen) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());  // the helper is in the dialog
  pagrel->CloseStdin();
  EXPECT_EQ(pagrel->Wait(kEventTimeout), 0);
  EXPECT_EQ(pagrel->RestOfOutput(), "");
  EXPECT_EQ(pagrel->ErrorOutput(), "");
}

TEST_F(PagrelDisplayTest, ThePanelOpensInFrontWithTheKeyboard) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  // Nobody focused it: the helper brought its panel to the front by itself.
  Clock::time_point deadline = Clock::now() + kWindowTimeout;
  std::string focused;
  do {
    focused = runTool({"xdotool", "getwindowfocus"}, display_.name()).out;
    if (!focused.empty() && focused.back() == '\n') focused.pop_back();
  } while (focused != window_ && Clock::now() < deadline);
  EXPECT_EQ(focused, window_);
}

TEST_F(PagrelDisplayTest, PreviewShowsThePagesThenReturnsToThePanel) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  // The file printer; on the scaling tab, shrink to fit; then Preview.
  keys({"Down", "Tab", "ctrl+Page_Down", "ctrl+Page_Down", "Down", "alt+v"});
  std::string preview = findWindow({"--name", "^Display test job$"}, window_);
  ASSERT_FALSE(preview.empty());
  window_ = preview;
  keys({"Escape"});  // back to the panel
  window_ = findDialog();
  ASSERT_FALSE(window_.empty());
  keys({"alt+p"});
  // Nothing ended the job at the preview: the next events are the print's, and the scaling chosen
  // before the preview still holds.
  std::string output = expectPrinted(*pagrel);
  expectPrintedPages(output);
  EXPECT_EQ(colourAt(output, 2, 34, 1), "white");
  EXPECT_EQ(colourAt(output, 2, 34, 49), "blue");
}

TEST_F(PagrelDisplayTest, DecliningToReplaceThenCancellingIsACancel) {
  // The file printer's output.pdf exists: the panel asks whether to replace it.
  ASSERT_TRUE(pdffixture::WriteFile(dir_.Join("output.pdf"), "kept"));
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  std::string panel = window_;
  keys({"Down", "alt+p"});
  std::string question = findWindow({"--class", "pagrel"}, panel);
  ASSERT_FALSE(question.empty());
  window_ = question;
  keys({"Escape"});  // do not replace: back to the panel
  window_ = panel;
  keys({"Escape"});
  EXPECT_EQ(pagrel->ReadLine(kEventTimeout), R"({"event":"cancelled"})");
  EXPECT_EQ(pagrel->Wait(kEventTimeout), 0);
  EXPECT_EQ(pagrel->RestOfOutput(), "");
  EXPECT_EQ(pagrel->ErrorOutput(), "");
  std::ifstream kept(dir_.Join("output.pdf"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "kept");
}

TEST_F(PagrelDisplayTest, PrintAtHalfTheUserScale) {
  auto pagrel = start();
  ASSERT_FALSE(window_.empty());
  // The file printer; on the Page Setup tab, the scale at 50 %; back on the first tab (where
  // alt+p is Print alone), Print.
  keys({"Down", "Tab", "ctrl+Page_Down", "alt+a", "ctrl+a", "5", "0", "Tab", "ctrl+Page_Up", "alt+p"});
  std::string output = expectPrinted(*pagrel);
  expectPrintedPages(output);
  // Page 1 (letter, all blue) at half size, centred: x 153-459 and y 198-594 points, 19-57 and
  // 25-74 dots. Drawn at a quarter (the scale applied twice) it would miss (22, 30); drawn whole
  // (the scale taken out twice) it would reach the corners.
  EXPECT_EQ(colourAt(output, 1, 3, 3), "white");
  EXPECT_EQ(colourAt(output, 1, 22, 30), "blue");
  EXPECT_EQ(colourAt(output, 1, 34, 49), "blue");
  EXPECT_EQ(colourAt(output, 1, 34, 80), "white");
  // Page 2 (four papers wide) at half size: as wide as two papers, cut at the sides; half high.
  EXPECT_EQ(colourAt(output, 2, 2, 49), "blue");
  EXPECT_EQ(colourAt(output, 2, 34, 3), "white");
}

}  // namespace
}  // namespace e2e
