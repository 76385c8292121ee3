#include "download/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "httpserver/httpserver.h"
#include "tempdir/tempdir.h"

namespace download {
namespace {

using testhttp::Fault;
using K = testhttp::Fault::Kind;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

Options quick() {
  Options o;
  o.MaxAttempts = 3;
  o.InitialBackoff = std::chrono::milliseconds(5);
  o.MaxBackoff = std::chrono::milliseconds(20);
  o.StallTimeout = std::chrono::seconds(20);
  return o;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : server_(served_.path()) {
    data_ = content(3 * 1024 * 1024 + 17);
    writeFile(served_.Join("artifact.tar.gz"), data_);
    expected_ = Expected{static_cast<int64_t>(data_.size()), base::Sha256Hex(data_)};
  }
  base::Result<FileOutcome> fetch(const Options& options, const base::Context& ctx = base::Context::Background()) {
    return FetchFile(ctx, server_.URL("artifact.tar.gz"), cache_.path(), "entry.tar.gz", expected_, options);
  }
  std::string partial() const { return cache_.Join(PartialName(expected_.SHA256)); }

  tempdir::TempDir served_, cache_;
  testhttp::Server server_;
  std::string data_;
  Expected expected_;
};

TEST_F(DownloadTest, FetchesVerifiesAndReportsProgress) {
  Options options = quick();
  Progress last;
  int reports = 0;
  options.OnProgress = [&](const Progress& p) {
    EXPECT_GE(p.Done, last.Done);
    last = p;
    ++reports;
  };
  auto out = fetch(options);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_FALSE(exists(partial()));
  EXPECT_EQ(out->BytesReceived, expected_.Size);
  EXPECT_GT(reports, 0);
  EXPECT_EQ(last.Done, expected_.Size);
  EXPECT_EQ(last.Total, expected_.Size);
  struct stat st {};
  ASSERT_EQ(::stat(cache_.Join("entry.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DownloadTest, ResumesAfterACutWithinOneCall) {
  const int64_t half = expected_.Size / 2;
  server_.Plan("/artifact.tar.gz", {Fault{K::Cut, half}});
  auto out = fetch(quick());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_EQ(out->Attempts, 2);
  EXPECT_EQ(server_.LastHeaders("/artifact.tar.gz")["range"], "bytes=" + std::to_string(half) + "-");
  // The bytes fetched in all stay close to the file's size.
  EXPECT_LE(server_.BodyBytesSent(), expected_.Size + expected_.Size / 100);
  EXPECT_LE(out->BytesReceived, expected_.Size + expected_.Size / 100);
}

TEST_F(DownloadTest, ResumesAPartialFileLeftByAnEarlierCall) {
  const int64_t cut = expected_.Size / 3;
  server_.Plan("/artifact.tar.gz", {Fault{K::Cut, cut}});
  Options once = quick();
  once.MaxAttempts = 1;
  auto first = fetch(once);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Is(first.error(), ErrTransfer())) << first.error().Message();
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
  EXPECT_EQ(readFile(partial()), data_.substr(0, static_cast<size_t>(cut)));

  auto second = fetch(quick());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->BytesReceived, expected_.Size - cut);
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_LE(server_.BodyBytesSent(), expected_.Size + expected_.Size / 100);
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeStartsTheFileAgain) {
  writeFile(partial(), data_.substr(0, 1000));
  server_.Plan("/artifact.tar.gz", {Fault{K::IgnoreRange}});
  auto out = fetch(quick());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
}

TEST_F(DownloadTest, WrongBytesAreRefusedAndTheCacheIsUnchanged) {
  writeFile(cache_.Join("entry.tar.gz"), "the entry held before");
  server_.Plan("/artifact.tar.gz", {Fault{K::WrongBytes, 12345}});
  auto out = fetch(quick());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrDigestMismatch())) << out.error().Message();
  EXPECT_NE(out.error().Message().find(server_.URL("artifact.tar.gz")), std::string::npos);
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), "the entry held before");
  EXPECT_FALSE(exists(partial()));
}

TEST_F(DownloadTest, MisbehavingServersAreRefused) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool sticky;
    base::Error want;
    int attempts;  // requests the server saw; 0: not checked
  };
  const Case cases[] = {
      {"not found", {Fault{K::Status, 0, 404}}, false, ErrHTTPStatus(), 1},
      {"server error every time", {Fault{K::Status, 0, 503}}, true, ErrHTTPStatus(), 3},
      {"redirect loop", {Fault{K::RedirectLoop}}, true, ErrTransfer(), 6},  // the request and 5 redirects
      {"endless body", {Fault{K::EndlessBody}}, false, ErrTooLarge(), 1},
      {"longer than the feed says", {Fault{K::ExtraBytes, 10}}, false, ErrTooLarge(), 1},
      {"cut every time", {Fault{K::Cut, 100}}, true, ErrTransfer(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir::TempDir cache;
    testhttp::Server server(served_.path());
    server.Plan("/artifact.tar.gz", c.faults, c.sticky);
    auto out = FetchFile(base::Context::Background(), server.URL("artifact.tar.gz"), cache.path(), "entry.tar.gz",
                         expected_, quick());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), c.want)) << out.error().Message();
    EXPECT_FALSE(exists(cache.Join("entry.tar.gz")));
    if (c.want == ErrHTTPStatus()) {
      const auto* status = base::As<StatusError>(out.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status(), c.faults[0].status);
    }
    if (c.attempts > 0) {
      EXPECT_EQ(server.Requests("/artifact.tar.gz"), c.attempts);
    }
  }
}

TEST_F(DownloadTest, AShortBodyIsNotTakenForWhole) {
  server_.Plan("/artifact.tar.gz", {Fault{K::ShortBody, 10}});
  Options once = quick();
  once.MaxAttempts = 1;
  auto out = fetch(once);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrSizeMismatch())) << out.error().Message();
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
}

TEST_F(DownloadTest, AStalledServerIsGivenUpOnWithinTheStallBound) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  Options options = quick();
  options.MaxAttempts = 2;
  options.StallTimeout = std::chrono::milliseconds(300);
  // Without the stall bound the call would end only with this context.
  auto out = fetch(options, base::WithTimeout(base::Context::Background(), std::chrono::minutes(5)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrStalled())) << out.error().Message();
  EXPECT_FALSE(base::Is(out.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(server_.Requests("/artifact.tar.gz"), 2);
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
  // Each attempt kept what it received.
  const std::string held = readFile(partial());
  EXPECT_EQ(held.size(), 2u * 4096);
  EXPECT_TRUE(held == data_.substr(0, held.size()));
}

TEST_F(DownloadTest, CancellingTheContextEndsABlockedTransfer) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<FileOutcome> out = base::Error(ErrTransfer());
  std::thread t([&, c = ctx] { out = fetch(quick(), c); });
  ASSERT_TRUE(server_.WaitStalled());
  cancel();
  t.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCancelled())) << out.error().Message();
}

TEST_F(DownloadTest, TheContextDeadlineEndsATransfer) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  auto out = fetch(quick(), base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Message();
}

TEST(FetchDocument, AsksWithTheServersValidators) {
  tempdir::TempDir served;
  writeFile(served.Join("feed.json"), "{\"a\":1}");
  testhttp::Server server(served.path());
  auto first = FetchDocument(base::Context::Background(), server.URL("feed.json"), 1024, {}, quick());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->NotModified);
  EXPECT_EQ(first->Body, "{\"a\":1}");
  ASSERT_FALSE(first->Current.ETag.empty());
  ASSERT_FALSE(first->Current.LastModified.empty());

  auto again = FetchDocument(base::Context::Background(), server.URL("feed.json"), 1024, first->Current, quick());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->NotModified);
  EXPECT_EQ(again->Current, first->Current);
  EXPECT_EQ(server.LastHeaders("/feed.json")["if-none-match"], first->Current.ETag);

  auto tooSmall = FetchDocument(base::Context::Background(), server.URL("feed.json"), 3, {}, quick());
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_TRUE(base::Is(tooSmall.error(), ErrTooLarge()));

  auto notHTTP = FetchDocument(base::Context::Background(), "file:///etc/passwd", 1024, {}, quick());
  ASSERT_FALSE(notHTTP.ok());
  EXPECT_TRUE(base::Is(notHTTP.error(), ErrInvalidURL()));
}

}  // namespace
}  // namespace download
