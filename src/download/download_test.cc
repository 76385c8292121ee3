/*
 * Runs both fetch functions against real local sockets: a test HTTP server that can be told to
 * misbehave, an openssl TLS server, and a port that never answers. The fixture serves one artifact
 * from served_ and fetches it into cache_, so tests compare the final file, the partial file, the
 * returned error and the server's own counts. Faults are planned before the fetch that should meet
 * them. Time bounds are tested by making one of them short and the others long, so the kind of
 * error shows which one ended the call.
 */
#include "download/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/fd.h"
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
// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Repeatable bytes that differ by position: i * 131 alone repeats every 256 bytes, and i / 977
// shifts the pattern as it goes. Data resumed at a wrong offset therefore does not compare equal
// by accident. The first bytes are 0, 131 and 6.
std::string content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Short waits keep the retries fast: 5 ms and 10 ms between three attempts. The stall bound stays
// long at 20 s, so tests that do not shorten it are not ended by it.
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
    // 3145745 bytes, a size that is no multiple of a power-of-two buffer, so the last piece is a
    // partial one.
    data_ = content(3 * 1024 * 1024 + 17);
    writeFile(served_.Join("artifact.tar.gz"), data_);
    expected_ = Expected{static_cast<int64_t>(data_.size()), base::Sha256Hex(data_)};
  }
  // Calls always use the same URL, directory and expectation, so a second call in one test finds
  // the partial file of the first.
  base::Result<FileOutcome> fetch(const Options& options, const base::Context& ctx = base::Context::Background()) {
    return FetchFile(ctx, server_.URL("artifact.tar.gz"), cache_.path(), "entry.tar.gz", expected_, options);
  }
  std::string partial() const { return cache_.Join(PartialName(expected_.SHA256)); }

  // Members are built in this order, and server_ takes the path of served_, so served_ has to stay
  // declared before it.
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
    // Done may not go backwards here, as nothing makes this download start again. The callback
    // runs on the calling thread, so the counters need no lock.
    EXPECT_GE(p.Done, last.Done);
    last = p;
    ++reports;
  };
  auto out = fetch(options);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_FALSE(exists(partial()));
  // Equal to the size, so nothing was fetched twice.
  EXPECT_EQ(out->BytesReceived, expected_.Size);
  EXPECT_GT(reports, 0);
  EXPECT_EQ(last.Done, expected_.Size);
  EXPECT_EQ(last.Total, expected_.Size);
  struct stat st {};
  ASSERT_EQ(::stat(cache_.Join("entry.tar.gz").c_str(), &st), 0);
  // The mode is that given to the partial file when it was created; the rename keeps it. The mask
  // removes the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DownloadTest, ResumesAfterACutWithinOneCall) {
  const int64_t half = expected_.Size / 2;
  // One fault is planned, so the first request is cut after half of the body, 1572872 bytes, and
  // the second is served normally.
  server_.Plan("/artifact.tar.gz", {Fault{K::Cut, half}});
  auto out = fetch(quick());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_EQ(out->Attempts, 2);
  // The second request starts exactly at the first missing byte, as the server saw it.
  EXPECT_EQ(server_.LastHeaders("/artifact.tar.gz")["range"], "bytes=" + std::to_string(half) + "-");
  // The bytes fetched in all stay close to the file's size.
  EXPECT_LE(server_.BodyBytesSent(), expected_.Size + expected_.Size / 100);
  EXPECT_LE(out->BytesReceived, expected_.Size + expected_.Size / 100);
}

TEST_F(DownloadTest, ResumesAPartialFileLeftByAnEarlierCall) {
  const int64_t cut = expected_.Size / 3;
  server_.Plan("/artifact.tar.gz", {Fault{K::Cut, cut}});
  Options once = quick();
  // A single attempt makes the first call fail at the cut, so that the resuming is left to the
  // second call.
  once.MaxAttempts = 1;
  auto first = fetch(once);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Is(first.error(), ErrTransfer())) << first.error().Message();
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
  // The partial file holds exactly the bytes before the cut, 1048581 of them, and they are a true
  // beginning of the data.
  EXPECT_EQ(readFile(partial()), data_.substr(0, static_cast<size_t>(cut)));

  auto second = fetch(quick());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Only the remaining 2097164 bytes come over the network; the part on disk is hashed again but
  // not fetched.
  EXPECT_EQ(second->BytesReceived, expected_.Size - cut);
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
  EXPECT_LE(server_.BodyBytesSent(), expected_.Size + expected_.Size / 100);
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeStartsTheFileAgain) {
  // These 1000 bytes are correct, so a range request is made. The full 200 answer must then
  // replace them: added behind them, it would make the file 1000 bytes too long.
  writeFile(partial(), data_.substr(0, 1000));
  server_.Plan("/artifact.tar.gz", {Fault{K::IgnoreRange}});
  auto out = fetch(quick());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), data_);
}

TEST_F(DownloadTest, WrongBytesAreRefusedAndTheCacheIsUnchanged) {
  // An older file under the final name shows whether a failed fetch leaves it alone.
  writeFile(cache_.Join("entry.tar.gz"), "the entry held before");
  server_.Plan("/artifact.tar.gz", {Fault{K::WrongBytes, 12345}});
  auto out = fetch(quick());
  ASSERT_FALSE(out.ok());
  // ErrDigestMismatch rather than a size error: the length was right and the content was caught by
  // the hash alone.
  EXPECT_TRUE(base::Is(out.error(), ErrDigestMismatch())) << out.error().Message();
  EXPECT_NE(out.error().Message().find(server_.URL("artifact.tar.gz")), std::string::npos);
  EXPECT_EQ(readFile(cache_.Join("entry.tar.gz")), "the entry held before");
  // The bad bytes must not stay, or the next call would take them for a complete download.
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
  // Attempts tell final failures from transient ones: a 404 is asked for once, a 503 three times
  // as quick() allows. Faults marked sticky are repeated for later requests; the two oversized
  // bodies need just one, since ErrTooLarge is not retried.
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
    // A new directory and server for each case, so no partial file or request count carries over
    // from the one before.
    tempdir::TempDir cache;
    testhttp::Server server(served_.path());
    server.Plan("/artifact.tar.gz", c.faults, c.sticky);
    auto out = FetchFile(base::Context::Background(), server.URL("artifact.tar.gz"), cache.path(), "entry.tar.gz",
                         expected_, quick());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), c.want)) << out.error().Message();
    EXPECT_FALSE(exists(cache.Join("entry.tar.gz")));
    if (c.want == ErrHTTPStatus()) {
      // The status is readable from the typed error, and the message names the URL once, without a
      // second "GET" from urlError.
      const auto* status = base::As<StatusError>(out.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status(), c.faults[0].status);
      EXPECT_EQ(out.error().Message(),
                "GET " + server.URL("artifact.tar.gz") + ": HTTP status " + std::to_string(c.faults[0].status));
    }
    if (c.attempts > 0) {
      EXPECT_EQ(server.Requests("/artifact.tar.gz"), c.attempts);
    }
  }
}

TEST_F(DownloadTest, AShortBodyIsNotTakenForWhole) {
  server_.Plan("/artifact.tar.gz", {Fault{K::ShortBody, 10}});
  Options once = quick();
  // With more attempts the call would resume after the short body and could succeed, hiding the
  // error looked for here.
  once.MaxAttempts = 1;
  auto out = fetch(once);
  ASSERT_FALSE(out.ok());
  // libcurl saw no failure in this response, or the error would be ErrTransfer. It is the
  // comparison of held with the expected size that finds the missing bytes.
  EXPECT_TRUE(base::Is(out.error(), ErrSizeMismatch())) << out.error().Message();
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
}

TEST_F(DownloadTest, AStalledServerIsGivenUpOnWithinTheStallBound) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  Options options = quick();
  // Two attempts show that a stall is retried and that the limit on attempts still holds.
  options.MaxAttempts = 2;
  options.StallTimeout = std::chrono::milliseconds(300);
  // Without the stall bound the call would end only with this context.
  auto out = fetch(options, base::WithTimeout(base::Context::Background(), std::chrono::minutes(5)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrStalled())) << out.error().Message();
  // The stall bound ended the call, not the five-minute context.
  EXPECT_FALSE(base::Is(out.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(server_.Requests("/artifact.tar.gz"), 2);
  EXPECT_FALSE(exists(cache_.Join("entry.tar.gz")));
  // Each attempt kept what it received.
  const std::string held = readFile(partial());
  // The first attempt leaves 4096 bytes, and the second resumes there and adds 4096 more before it
  // stalls as well, which makes 8192.
  EXPECT_EQ(held.size(), 2u * 4096);
  EXPECT_TRUE(held == data_.substr(0, held.size()));
}

TEST_F(DownloadTest, CancellingTheContextEndsABlockedTransfer) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Result needs a value before the thread assigns the real one. It is read only after join, so
  // there is no concurrent access.
  base::Result<FileOutcome> out = base::Error(ErrTransfer());
  std::thread t([&, c = ctx] { out = fetch(quick(), c); });
  // Cancelling waits until the server has stalled, so the transfer is really blocked at that
  // moment and not still starting.
  ASSERT_TRUE(server_.WaitStalled());
  cancel();
  t.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCancelled())) << out.error().Message();
}

TEST_F(DownloadTest, TheContextDeadlineEndsATransfer) {
  server_.Plan("/artifact.tar.gz", {Fault{K::Stall, 4096}}, true);
  // 200 ms is far below the 20 s stall bound, so the deadline is what ends the transfer.
  auto out = fetch(quick(), base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Message();
}

// A loopback port whose connects never complete: a listener with a backlog of 0 that never
// accepts, its accept queue filled by connects made here, so that the kernel drops further SYNs.
class unansweredPort {
 public:
  // Any failure on the way returns early and leaves pending_ false, which the test checks before
  // it relies on the port.
  unansweredPort() {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the address and is written by getsockname. Binding to port 0 lets the
    // kernel choose a free port, which getsockname then puts into addr.
    socklen_t len = sizeof(addr);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 0) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // Connects complete until the queue is full; the first one left in progress shows that it is.
    for (int i = 0; i < 8 && !pending_; ++i) {
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) return;
      // The socket is non-blocking, so a connect that cannot finish returns EINPROGRESS instead of
      // holding up the loop.
      const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      if (rc != 0 && errno != EINPROGRESS) return;
      pollfd p{fd.get(), POLLOUT, 0};
      // poll returning 0 after 200 ms means the connect has neither succeeded nor failed. A
      // completed one makes the socket writable, and the loop goes on to fill the queue further.
      pending_ = rc != 0 && ::poll(&p, 1, 200) == 0;
      // Kept open for the life of the object; the connections must stay in the queue for it to
      // remain full.
      filling_.push_back(std::move(fd));
    }
    port_ = ntohs(addr.sin_port);
  }
  // True once a connect to the port was seen to stay in progress.
  bool pending() const { return pending_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  base::UniqueFd listener_;
  std::vector<base::UniqueFd> filling_;
  int port_ = 0;
  bool pending_ = false;
};

TEST(FetchDocument, AConnectThatNeverCompletesEndsWithinTheConnectBound) {
  unansweredPort port;
  ASSERT_TRUE(port.pending()) << "could not make a port whose connects stay pending";
  Options options = quick();
  // A connect timeout is transient, so a single attempt is needed to measure one bound and not
  // several with waits between.
  options.MaxAttempts = 1;
  options.ConnectTimeout = std::chrono::milliseconds(300);
  options.StallTimeout = std::chrono::minutes(10);  // longer than the context: only the connect bound can end it
  // Without the connect bound the call would end only with this context.
  auto out = FetchDocument(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)), port.URL("feed.json"),
                           1024, {}, options);
  ASSERT_FALSE(out.ok());
  // libcurl's own timeout is reported as a transfer failure, unlike the stall bound and the
  // context, which have their own errors.
  EXPECT_TRUE(base::Is(out.error(), ErrTransfer())) << out.error().Message();
  EXPECT_FALSE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Message();
  EXPECT_NE(out.error().Message().find(port.URL("feed.json")), std::string::npos);
}

// `openssl s_server` serving dir over TLS with a certificate made for 127.0.0.1 (dir/cert.pem). With
// "-WWW" it answers with the files; with "-HTTP" each file is sent as it is, a whole response.
class tlsServer {
 public:
  explicit tlsServer(const std::string& dir, const char* mode = "-WWW") {
    // The address is in subjectAltName because the client connects to an IP and the name check
    // looks for it there. -nodes leaves the key without a passphrase, so the server can start
    // without a prompt.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    // On failure port_ stays 0, and the tests stop at their check of port().
    if (std::system(make.c_str()) != 0) return;
    int out[2];
    // Both ends close on exec, but dup2 in the child makes a standard output without that flag, so
    // the server writes into the pipe and holds no other copy of it.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // The server looks up requested files and the relative names cert.pem and key.pem in its
      // current directory.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execlp("openssl", "openssl", "s_server", mode, "-accept", "127.0.0.1:0", "-cert", "cert.pem",
               "-key", "key.pem", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The server says where it listens: "ACCEPT 127.0.0.1:<port>".
    std::string said;
    // Waits for the whole line, not just the word, because a read may end in the middle of the
    // port number. While "ACCEPT" is missing, the inner find gives npos and so does the outer one.
    while (said.find('\n', said.find("ACCEPT")) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      char buf[256];
      // Up to 30 seconds of silence are allowed per read. A timeout, an error or the end of the
      // output all leave the loop.
      ssize_t n = ::poll(&p, 1, 30000) == 1 ? ::read(out[0], buf, sizeof(buf)) : -1;
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    output_ = out[0];  // kept open: the server logs each connection there
    const size_t colon = said.find(':', said.find("ACCEPT"));
    if (said.find("ACCEPT") != std::string::npos && colon != std::string::npos) port_ = std::atoi(said.c_str() + colon + 1);
  }
  ~tlsServer() {
    // The check matters: pid_ is -1 when no child was started, and kill with -1 would signal every
    // process this user may signal. waitpid then collects the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;
};

TEST(FetchDocument, TLSPeersAreVerified) {
  tempdir::TempDir served;
  writeFile(served.Join("feed.json"), "{\"a\":1}");
  tlsServer tls(served.path());
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  // quick() leaves CAFile empty, so the system's certificates apply, and the one made a moment ago
  // is not among them.
  auto untrusted = FetchDocument(base::Context::Background(), tls.URL("feed.json"), 1024, {}, quick());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(base::Is(untrusted.error(), ErrTransfer())) << untrusted.error().Message();
  EXPECT_NE(untrusted.error().Message().find(tls.URL("feed.json")), std::string::npos);

  Options trusting = quick();
  // The certificate is self-signed, so trusting it directly is enough. The host and file are
  // unchanged, which leaves trust as the one difference between the two fetches.
  trusting.CAFile = served.Join("cert.pem");
  auto trusted = FetchDocument(base::Context::Background(), tls.URL("feed.json"), 1024, {}, trusting);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->Body, "{\"a\":1}");
}

TEST(FetchDocument, AnHTTPSURLIsNeverRedirectedToAnotherScheme) {
  tempdir::TempDir served;
  testhttp::Server plain(served.path());
  writeFile(served.Join("feed.json"), "{\"a\":1}");
  // With "-HTTP" the file is the complete response, so it carries its own status line and headers.
  // Content-Length 7 is the length of {"a":1}.
  writeFile(served.Join("feed.response"), "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  writeFile(served.Join("to-https"), "HTTP/1.0 302 Found\r\nLocation: /feed.response\r\nContent-Length: 0\r\n\r\n");
  // The target is a working http URL that would deliver the document, so a failure can come only
  // from the refusal of the scheme.
  writeFile(served.Join("to-http"),
            "HTTP/1.0 302 Found\r\nLocation: " + plain.URL("feed.json") + "\r\nContent-Length: 0\r\n\r\n");
  tlsServer tls(served.path(), "-HTTP");
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  Options options = quick();
  options.CAFile = served.Join("cert.pem");

  // A redirect that stays on https is followed.
  auto within = FetchDocument(base::Context::Background(), tls.URL("to-https"), 1024, {}, options);
  ASSERT_TRUE(within.ok()) << within.error().Message();
  EXPECT_EQ(within->Body, "{\"a\":1}");

  auto across = FetchDocument(base::Context::Background(), tls.URL("to-http"), 1024, {}, options);
  ASSERT_FALSE(across.ok());
  EXPECT_TRUE(base::Is(across.error(), ErrTransfer())) << across.error().Message();
  // The text names the target of the redirect and the rule that refused it, in place of libcurl's
  // own wording.
  EXPECT_EQ(across.error().Message(), "GET " + tls.URL("to-http") + ": redirect to " + plain.URL("feed.json") +
                                          " refused (https leads only to https): transfer failed");
  // The refusal came before any request was sent to the plain server, not after its answer.
  EXPECT_EQ(plain.Requests("/feed.json"), 0);

  // The plain server counts the requests that reach it.
  auto direct = FetchDocument(base::Context::Background(), plain.URL("feed.json"), 1024, {}, options);
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  EXPECT_EQ(plain.Requests("/feed.json"), 1);
}

TEST(FetchDocument, AsksWithTheServersValidators) {
  tempdir::TempDir served;
  writeFile(served.Join("feed.json"), "{\"a\":1}");
  testhttp::Server server(served.path());
  // Empty validators send no conditional headers, so the server has to answer with the full
  // document.
  auto first = FetchDocument(base::Context::Background(), server.URL("feed.json"), 1024, {}, quick());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->NotModified);
  EXPECT_EQ(first->Body, "{\"a\":1}");
  ASSERT_FALSE(first->Current.ETag.empty());
  ASSERT_FALSE(first->Current.LastModified.empty());

  auto again = FetchDocument(base::Context::Background(), server.URL("feed.json"), 1024, first->Current, quick());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->NotModified);
  // On a 304 the validators sent with the request are returned, so a caller can store Current
  // without looking at NotModified.
  EXPECT_EQ(again->Current, first->Current);
  EXPECT_EQ(server.LastHeaders("/feed.json")["if-none-match"], first->Current.ETag);

  // The body has 7 bytes and the limit is 3. No validators are sent, so a 304 cannot get around
  // the limit.
  auto tooSmall = FetchDocument(base::Context::Background(), server.URL("feed.json"), 3, {}, quick());
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_TRUE(base::Is(tooSmall.error(), ErrTooLarge()));

  // Refused by its scheme before any transfer is set up.
  auto notHTTP = FetchDocument(base::Context::Background(), "file:///etc/passwd", 1024, {}, quick());
  ASSERT_FALSE(notHTTP.ok());
  EXPECT_TRUE(base::Is(notHTTP.error(), ErrInvalidURL()));
}

}  // namespace
}  // namespace download
