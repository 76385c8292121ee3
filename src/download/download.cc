/*
 * Fetches an HTTP resource into memory or into a digest-checked file, with one libcurl transfer
 * per try. FetchDocument and FetchFile build a fresh attempt inside withRetries and give it
 * accept, sink and limit; Run drives the transfer, onHeader fills head_, and onBody asks accept
 * once before it passes bytes to sink. The callbacks cannot hand an error through libcurl, so they
 * leave it in refusal_, which Run reads afterwards. In FetchFile the partial file, hash and held
 * describe the same bytes and must change together; the order there is lock, rehash, transfer,
 * compare, flush, rename.
 */
#include "download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "native/fenra_native.h"

namespace download {

// A function-local static is built on first use and its initialization is thread-safe, so the
// error can be used from any thread and during the static initialization of other files. The
// accessors below follow the same pattern.
const base::Error& ErrHTTPStatus() {
  static const base::Error err = base::NewError("unexpected HTTP status");
  return err;
}
const base::Error& ErrTransfer() {
  static const base::Error err = base::NewError("transfer failed");
  return err;
}
const base::Error& ErrStalled() {
  static const base::Error err = base::NewError("transfer stalled");
  return err;
}
const base::Error& ErrTooLarge() {
  static const base::Error err = base::NewError("response is larger than expected");
  return err;
}
// Also returned for an expectation FetchFile cannot work with and for a Content-Range that is not
// the rest of the file, besides a plain difference in length.
const base::Error& ErrSizeMismatch() {
  static const base::Error err = base::NewError("downloaded size does not match");
  return err;
}
const base::Error& ErrDigestMismatch() {
  static const base::Error err = base::NewError("downloaded SHA-256 does not match");
  return err;
}
const base::Error& ErrBusy() {
  static const base::Error err = base::NewError("download already in progress");
  return err;
}
const base::Error& ErrInvalidURL() {
  static const base::Error err = base::NewError("URL is not an http or https URL");
  return err;
}

// The URL is part of this message, which is why urlError passes a StatusError through without a
// second "GET <url>" in front.
std::string StatusError::Message() const { return "GET " + url_ + ": HTTP status " + base::Itoa(status_); }

// The expected digest in the name ties the held bytes to one content: when a new digest is
// expected for the same URL, the old bytes are not resumed by mistake.
std::string PartialName(std::string_view sha256) { return "." + std::string(sha256) + ".partial"; }

namespace {

constexpr long bufferBytes = 512 * 1024;
// The body of a response that is not accepted is read (to keep the connection's framing) up to this.
constexpr int64_t refusedBodyLimit = 64 * 1024;
// Least time between two progress reports from onBody; Run adds a last one at the end, so the
// final count is not lost to this spacing.
constexpr auto progressInterval = std::chrono::milliseconds(100);
// Upper bound of one wait in Run's loop. After at most a second the loop looks at the context and
// the stall clock again, even if no socket or cancel event woke it.
constexpr auto pollSlice = std::chrono::milliseconds(1000);

// Run calls this for each attempt, possibly from several threads. call_once lets one of them
// initialize libcurl while the others wait for it to finish.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET <url>: <cause>"; a status error names its URL already.
base::Error urlError(const std::string& url, base::Error cause) {
  if (base::As<StatusError>(cause) != nullptr) return cause;
  return base::Wrap("GET " + url, std::move(cause));
}

// Only text is lowered, so prefix must be given in lower case: "ETag: x" matches "etag:", but a
// prefix of "ETag:" would match nothing.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Header lines reach onHeader with their line ending, so CR and LF are cut at the back along with
// blanks. A value of blanks alone becomes an empty string.
std::string trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return std::string(v);
}

// The headers of the last response (a redirect's or an interim response's are replaced).
struct responseHead {
  // Stays 0 until a status line has been parsed, and 0 is accepted by neither fetch function.
  long status = 0;
  Validators validators;
  std::string contentRange;
  // Empty when the header is absent or does not parse; the running total in onBody is then the
  // only bound on the body.
  std::optional<int64_t> contentLength;
  std::string location;
};

// Statuses worth another try: 408, 429 and 500 to 599. A 404 or 403 is final on the first attempt.
bool transientStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Sorts libcurl results into failures that may pass and failures that would repeat. Certificate
// errors, too many redirects and refused protocols reach the default and end the retries at once.
bool transientCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// An empty err means success. transient is looked at by withRetries only when err is set, and head
// is the last response seen, even on most failures.
struct attemptOutcome {
  base::Error err;
  bool transient = false;
  responseHead head;
};

// One request. The body of an accepted response goes to accept/sink; limit bounds it.
class attempt {
 public:
  // Called with the response head before its first body byte (and before the end when there is
  // no body). Returns false to refuse the response; err then says why.
  std::function<bool(const responseHead&, base::Error* err)> accept;
  // Gets the accepted body in order, piece by piece, and never more than limit bytes in total. An
  // error returned here ends the transfer and is not retried.
  std::function<base::Error(std::string_view)> sink;
  std::function<void(int64_t received, double rate)> progress;
  // Read by onBody after accept has returned, so accept may still change it; FetchFile does so
  // when a server answers a range request with the whole file.
  int64_t limit = 0;

  // Performs the request and blocks until it ends. The counters and flags below are not reset
  // here, so an attempt object serves for one Run; the callers make a new one inside their retry
  // lambda.
  attemptOutcome Run(const base::Context& ctx, const std::string& url, const Options& options, const std::string& range,
                     const std::vector<std::string>& headers) {
    globalInit();
    attemptOutcome out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return {urlError(url, ErrTransfer()), false, {}};
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl does not copy the header list, so it has to outlive the transfer. Guards and handles
    // are destroyed in reverse order: the easy handle leaves the multi handle, the list is freed,
    // then multi and easy are cleaned up.
    base::ScopeGuard freeList([&] { curl_slist_free_all(list); });
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    const bool https = startsWithNoCase(url, "https://");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are limited by the scheme of the first URL: from https only https may follow,
    // while from http both are allowed, so an upgrade to https works.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.MaxRedirects));
    // Keeps libcurl from using signals for its timeouts, which would not work well in a process
    // with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.CAFile.c_str());
    // A value of 0 selects libcurl's built-in connect timeout, not an immediate failure.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.ConnectTimeout).count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, bufferBytes);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "fenra-update/1");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    // range holds just the span, such as "400-"; libcurl adds the unit and sends "Range:
    // bytes=400-".
    if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &attempt::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &attempt::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // The stall clock starts before the connection exists, so resolving, connecting and the TLS
    // handshake count as silence too. A StallTimeout shorter than ConnectTimeout therefore ends a
    // slow connect first.
    start_ = lastActivity_ = std::chrono::steady_clock::now();
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return {urlError(url, ErrTransfer()), false, {}};
    base::ScopeGuard remove([&] { curl_multi_remove_handle(multi.get(), e); });
    const int cancelFd = ctx.CancelFd();
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return {urlError(url, ErrTransfer()), true, head_};
      // Completion is looked at before the context and the stall clock, so a transfer that
      // finished in this round is not thrown away because the deadline passed at the same moment.
      if (running == 0) break;
      if (base::Error err = ctx.Err()) return {urlError(url, err), false, head_};
      const auto now = std::chrono::steady_clock::now();
      const auto stallLeft = lastActivity_ + options.StallTimeout - now;
      // Reported as transient, so withRetries tries again. The context error above is not, since
      // another attempt would meet the same ended context.
      if (stallLeft <= base::Duration::zero()) return {urlError(url, ErrStalled()), true, head_};
      base::Duration wait = std::min<base::Duration>(stallLeft, pollSlice);
      if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
      // Rounding up turns a remainder of 0.4 ms into 1 ms rather than 0. The max with 1 below
      // covers a remaining time that is already zero or negative, so the loop does not spin
      // without waiting.
      const int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      // The context's cancel descriptor is polled together with libcurl's sockets, so a
      // cancellation wakes the wait. A negative descriptor means there is none to watch.
      curl_waitfd extra{cancelFd, CURL_WAIT_POLLIN, 0};
      if (curl_multi_poll(multi.get(), cancelFd >= 0 ? &extra : nullptr, cancelFd >= 0 ? 1 : 0, std::max(waitMs, 1),
                          nullptr) != CURLM_OK) {
        return {urlError(url, ErrTransfer()), true, head_};
      }
    }
    CURLcode code = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    out.head = head_;
    // Must come before the look at code: a callback that returns 0 makes libcurl report a write
    // error, which would hide the real reason. A refused response with a short body even ends with
    // CURLE_OK.
    if (refusal_) {
      out.err = urlError(url, refusal_);
      out.transient = refusalTransient_;
      return out;
    }
    if (code != CURLE_OK) {
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      // The URL's own scheme was checked: only a redirect can lead to a refused one.
      if (code == CURLE_UNSUPPORTED_PROTOCOL && !head_.location.empty()) {
        detail = "redirect to " + head_.location + " refused (" + (https ? "https leads only to https" : detail) + ")";
      }
      // The result reads "GET <url>: <detail>: transfer failed", and callers can still match
      // ErrTransfer as its cause.
      out.err = base::Wrap("GET " + url + ": " + detail, ErrTransfer());
      out.transient = transientCode(code);
      return out;
    }
    // onBody is not called when there is no body, as with a 304, so accept has to be asked here.
    // Without this an empty 404 would pass as success.
    if (!headChecked_) {  // a response without a body
      base::Error err;
      if (accept && !accept(head_, &err)) {
        out.err = urlError(url, err);
        out.transient = transientStatus(head_.status);
        return out;
      }
    }
    // onBody spaces its reports, so the last bytes may not have been reported yet. A response
    // without a body leaves accepted_ false and gets no report.
    if (accepted_ && progress) progress(received_, rate());
    return out;
  }

  int64_t received() const { return received_; }

 private:
  // Average since the start of the attempt, connecting included, not a momentary speed. It is 0
  // while no time has passed, which avoids a division by zero.
  double rate() const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return seconds > 0 ? static_cast<double>(received_) / seconds : 0;
  }

  // libcurl calls this once per header line, and data is not NUL-terminated, hence the view with
  // an explicit length. Returning anything but n would abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<attempt*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    a->lastActivity_ = std::chrono::steady_clock::now();
    if (startsWithNoCase(line, "http/")) {
      // A status line begins a new response, so the headers of a redirect or interim answer are
      // dropped here and accept sees those of the final one.
      a->head_ = responseHead{};
      const size_t space = line.find(' ');
      // The code is the three characters after the first space: in "HTTP/1.1 200 OK" the space is
      // at 8 and the code at 9 to 11, so at least 12 characters are needed.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        if (auto code = base::ParseInt64(line.substr(space + 1, 3))) a->head_.status = static_cast<long>(*code);
      }
    } else if (startsWithNoCase(line, "etag:")) {
      a->head_.validators.ETag = trimmed(line.substr(5));
    } else if (startsWithNoCase(line, "last-modified:")) {
      a->head_.validators.LastModified = trimmed(line.substr(14));
    } else if (startsWithNoCase(line, "content-range:")) {
      a->head_.contentRange = trimmed(line.substr(14));
    } else if (startsWithNoCase(line, "location:")) {
      a->head_.location = trimmed(line.substr(9));
    } else if (startsWithNoCase(line, "content-length:")) {
      if (auto v = base::ParseInt64(trimmed(line.substr(15)))) a->head_.contentLength = *v;
    }
    return n;
  }

  // Receives body bytes from libcurl. Returning n means all were taken; returning 0 for a
  // non-empty piece aborts the transfer, so refusal_ is set before each such return.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<attempt*>(self);
    const size_t n = size * count;
    a->lastActivity_ = std::chrono::steady_clock::now();
    if (!a->headChecked_) {
      a->headChecked_ = true;
      base::Error err;
      // accept runs before limit is compared below, because it may raise limit. Without an accept
      // function every response is taken.
      a->accepted_ = !a->accept || a->accept(a->head_, &err);
      if (!a->accepted_) {
        a->refusal_ = err;
        a->refusalTransient_ = transientStatus(a->head_.status);
      } else if (a->head_.contentLength && *a->head_.contentLength > a->limit) {
        // A declared length above limit is refused before the first byte reaches sink: with a
        // limit of 600, "Content-Length: 601" ends the attempt here. A missing or understated
        // length is caught by the running total below.
        a->refusal_ = base::Wrap("Content-Length " + base::Itoa(*a->head_.contentLength) + " above " +
                                     base::Itoa(a->limit),
                                 ErrTooLarge());
        return 0;
      }
    }
    if (!a->accepted_) {
      // The refused response's body is dropped; a long one ends the attempt.
      a->refused_ += static_cast<int64_t>(n);
      return a->refused_ > refusedBodyLimit ? 0 : n;
    }
    // Checked before sink is called, so a piece that would cross the limit is dropped whole and
    // nothing beyond the limit is written.
    if (a->received_ + static_cast<int64_t>(n) > a->limit) {
      a->refusal_ = base::Wrap("more than " + base::Itoa(a->limit) + " bytes", ErrTooLarge());
      return 0;
    }
    if (base::Error err = a->sink(std::string_view(data, n))) {
      a->refusal_ = err;
      return 0;
    }
    a->received_ += static_cast<int64_t>(n);
    // lastProgress_ starts at the clock's epoch, so the first piece is normally reported at once
    // and later ones at least 100 ms apart.
    if (a->progress && a->lastActivity_ - a->lastProgress_ >= progressInterval) {
      a->lastProgress_ = a->lastActivity_;
      a->progress(a->received_, a->rate());
    }
    return n;
  }

  responseHead head_;
  bool headChecked_ = false;
  bool accepted_ = false;
  // Why a callback refused or stopped the response. Once set, it decides the outcome of Run over
  // libcurl's own result code.
  base::Error refusal_;
  bool refusalTransient_ = false;
  int64_t received_ = 0;
  int64_t refused_ = 0;
  base::SteadyTime start_{}, lastActivity_{}, lastProgress_{};
};

bool httpURL(const std::string& url) { return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"); }

// Runs attempts until one succeeds, one fails for good, the attempts are used up or ctx ends.
template <typename Once>
base::Error withRetries(const base::Context& ctx, const Options& options, int* attempts, Once once) {
  // With the default options the waits are 500 ms, 1 s and 2 s between four attempts; doubling
  // stops at MaxBackoff.
  base::Duration backoff = options.InitialBackoff;
  for (int i = 1;; ++i) {
    *attempts = i;
    attemptOutcome out = once();
    if (!out.err) return base::Error();
    // The first attempt is always made, even when MaxAttempts is 0 or negative. The error returned
    // is that of the last attempt, not of the earlier ones.
    if (!out.transient || i >= std::max(options.MaxAttempts, 1)) return out.err;
    // When the context ends during the wait, both errors are joined: the caller can match the
    // cancellation and still see what failed before it.
    if (base::Error err = ctx.Sleep(backoff)) return base::Join({err, out.err});
    backoff = std::min(backoff * 2, options.MaxBackoff);
  }
}

// write may take fewer bytes than asked, so it is repeated on the rest. On an error some bytes may
// already be in the file; a later FetchFile reads the file back and hashes what is really there.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = base::RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return base::PathErr("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

}  // namespace

base::Result<Document> FetchDocument(const base::Context& ctx, const std::string& url, size_t maxBytes,
                                     const Validators& known, const Options& options) {
  if (!httpURL(url)) return urlError(url, ErrInvalidURL());
  std::vector<std::string> headers;
  if (!known.ETag.empty()) headers.push_back("If-None-Match: " + known.ETag);
  if (!known.LastModified.empty()) headers.push_back("If-Modified-Since: " + known.LastModified);
  Document doc;
  int attempts = 0;
  base::Error err = withRetries(ctx, options, &attempts, [&] {
    // Each attempt starts with an empty document, or the bytes of a cut attempt would stay in
    // front of the next one's body.
    doc = Document{};
    attempt a;
    a.limit = static_cast<int64_t>(maxBytes);
    a.accept = [&](const responseHead& head, base::Error* why) {
      if (head.status == 200 || head.status == 304) return true;
      *why = base::Error(std::make_shared<StatusError>(url, head.status));
      return false;
    };
    a.sink = [&](std::string_view bytes) {
      doc.Body.append(bytes);
      return base::Error();
    };
    attemptOutcome out = a.Run(ctx, url, options, "", headers);
    if (!out.err) {
      doc.NotModified = out.head.status == 304;
      // A 304 may omit the validators, so the ones that were sent are carried over and the caller
      // can store Current in both cases.
      doc.Current = doc.NotModified ? known : out.head.validators;
      if (doc.NotModified) doc.Body.clear();
    }
    return out;
  });
  if (err) return err;
  return doc;
}

base::Result<FileOutcome> FetchFile(const base::Context& ctx, const std::string& url, const std::string& dir,
                                    const std::string& name, const Expected& expected, const Options& options) {
  if (!httpURL(url)) return urlError(url, ErrInvalidURL());
  // 64 is the length of a SHA-256 in hexadecimal. The check comes before the digest is made part
  // of a file name.
  if (expected.Size <= 0 || expected.SHA256.size() != 64) return urlError(url, ErrSizeMismatch());
  const std::string partialPath = base::JoinPath(dir, PartialName(expected.SHA256));
  const std::string finalPath = base::JoinPath(dir, name);
  // No O_TRUNC, since existing bytes are to be resumed. O_NOFOLLOW refuses a symbolic link under
  // this name, and O_NONBLOCK keeps the open from waiting on a special file, which the S_ISREG
  // check then rejects.
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::open(partialPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600); }));
  if (!fd) return base::PathErr("open", partialPath, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", partialPath, errno);
  if (!S_ISREG(st.st_mode)) return base::PathErr("open", partialPath, EINVAL);
  // flock belongs to the open file, not the process, so two calls within one process exclude each
  // other too. The lock goes when fd is closed, also after a crash.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Wrap(partialPath, ErrBusy());
    return base::PathErr("flock", partialPath, errno);
  }
  bool committed = false;
  // On failure an empty partial file is removed, while one with bytes stays for a later resume.
  // The guard is declared after fd, so it runs while the file is still open and locked.
  base::ScopeGuard dropBroken([&] {
    if (!committed && ::lseek(fd.get(), 0, SEEK_END) == 0) ::unlink(partialPath.c_str());
  });

  // The part already held is hashed again: its bytes were checked by nothing yet.
  auto hash = std::make_unique<base::Sha256>();
  // Number of bytes that are in the file and in hash. It is also the file offset of the next write
  // and the start of the next range request.
  int64_t held = 0;
  // A file longer than expected cannot be a beginning of the wanted one, so it is emptied and held
  // stays 0.
  if (st.st_size > expected.Size) {
    if (::ftruncate(fd.get(), 0) != 0) return base::PathErr("truncate", partialPath, errno);
  } else {
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
      if (n < 0) return base::PathErr("read", partialPath, errno);
      if (n == 0) break;
      hash->Update(std::string_view(buf.data(), static_cast<size_t>(n)));
      held += n;
    }
  }
  if (::lseek(fd.get(), held, SEEK_SET) != held) return base::PathErr("seek", partialPath, errno);

  FileOutcome outcome;
  auto report = [&](int64_t done, double rate) {
    if (options.OnProgress) options.OnProgress(Progress{done, expected.Size, rate});
  };
  // A partial file that is already whole needs no request: Attempts and BytesReceived stay 0 and
  // only the checks and the rename remain.
  if (held < expected.Size) {
    base::Error err = withRetries(ctx, options, &outcome.Attempts, [&] {
      // A fixed copy for this attempt, because sink moves held forward. A retry takes the new held
      // and so asks only for what is still missing.
      const int64_t offset = held;
      attempt a;
      a.limit = expected.Size - offset;
      a.accept = [&](const responseHead& head, base::Error* why) {
        // A 206 is accepted only if a range was asked for. With 400 of 1000 bytes held, the answer
        // must say "bytes 400-999/1000"; another span would put bytes at the wrong place in the
        // file.
        if (head.status == 206 && offset > 0) {
          // Exactly the rest of a file of the expected size.
          const std::string want = "bytes " + base::Itoa(offset) + "-" + base::Itoa(expected.Size - 1) + "/" +
                                   base::Itoa(expected.Size);
          if (head.contentRange != want) {
            *why = base::Wrap("Content-Range \"" + head.contentRange + "\" is not \"" + want + "\"", ErrSizeMismatch());
            return false;
          }
          return true;
        }
        if (head.status == 200) {
          if (offset > 0) {  // the server sends the whole file: start again from its first byte
            if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
              *why = base::PathErr("truncate", partialPath, errno);
              return false;
            }
            // File, hash and held go back to zero together, and limit grows from the missing part
            // to the whole size; otherwise the full body would be refused as too large.
            hash = std::make_unique<base::Sha256>();
            held = 0;
            a.limit = expected.Size;
          }
          return true;
        }
        *why = base::Error(std::make_shared<StatusError>(url, head.status));
        return false;
      };
      a.sink = [&](std::string_view bytes) -> base::Error {
        // Written first, counted after: if the write fails, hash and held still describe only
        // bytes that were completely written.
        RETURN_IF_ERROR(writeAll(fd.get(), bytes, partialPath));
        hash->Update(bytes);
        held += static_cast<int64_t>(bytes.size());
        return base::Error();
      };
      a.progress = [&](int64_t, double rate) { report(held, rate); };
      attemptOutcome out =
          a.Run(ctx, url, options, offset > 0 ? base::Itoa(offset) + "-" : std::string(), {});
      // Added for failed attempts as well, so the sum can exceed the file's size when a server
      // made the file start again.
      outcome.BytesReceived += a.received();
      if (!out.err && held != expected.Size) {
        out.err = urlError(url, base::Wrap("received " + base::Itoa(held) + " of " + base::Itoa(expected.Size) +
                                               " bytes",
                                           ErrSizeMismatch()));
        // A body that ended early without a libcurl error is retried, and the next attempt resumes
        // at held.
        out.transient = held < expected.Size;
      }
      return out;
    });
    if (err) return err;
  }

  if (held != expected.Size) {
    return urlError(url, base::Wrap("held " + base::Itoa(held) + " of " + base::Itoa(expected.Size) + " bytes",
                                    ErrSizeMismatch()));
  }
  const std::string digest = hash->HexDigest();
  // The size is right but the content is not, so there is nothing to resume. If the file stayed,
  // each later call would find it whole, skip the request and fail here again.
  if (digest != expected.SHA256) {
    ::unlink(partialPath.c_str());
    return urlError(url, base::Wrap("sha256 " + digest + ", expected " + expected.SHA256, ErrDigestMismatch()));
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // a file whose content never reached the disk.
  if (FenraFullSync(fd.get()) != 0) return base::PathErr("sync", partialPath, errno);
  if (::rename(partialPath.c_str(), finalPath.c_str()) != 0) {
    return base::LinkErr("rename", partialPath, finalPath, errno);
  }
  committed = true;
  // The rename is a change to the directory, which needs a flush of its own to last through a
  // crash.
  base::UniqueFd dirFd(base::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dirFd) return base::PathErr("open", dir, errno);
  if (FenraFullSync(dirFd.get()) != 0) return base::PathErr("sync", dir, errno);
  report(held, 0);
  return outcome;
}

}  // namespace download
