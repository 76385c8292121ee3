// Transfers over HTTP(S) with libcurl: small documents fetched conditionally, and files fetched
// into a directory with resume, bounded size, verification and progress.
//
// Every transfer runs under a context (its deadline and cancellation end it at once), follows at
// most Options::MaxRedirects redirects (never from https to another scheme), verifies TLS peers
// and names, gives up on an attempt that receives nothing for Options::StallTimeout, and retries
// transient failures (connection failures, cuts, stalls, HTTP 408, 429 and 5xx) with exponential
// backoff, at most Options::MaxAttempts attempts in all. Every failure names the URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace download {

const base::Error& ErrHTTPStatus();      // "unexpected HTTP status" (see StatusError)
const base::Error& ErrTransfer();        // "transfer failed": the connection, TLS, redirects, ...
const base::Error& ErrStalled();         // "transfer stalled"
const base::Error& ErrTooLarge();        // "response is larger than expected"
const base::Error& ErrSizeMismatch();    // "downloaded size does not match"
const base::Error& ErrDigestMismatch();  // "downloaded SHA-256 does not match"
const base::Error& ErrBusy();            // "download already in progress"
const base::Error& ErrInvalidURL();      // "URL is not an http or https URL"

// A response with a status the request does not accept: "GET <url>: HTTP status 404".
class StatusError final : public base::ErrorNode {
 public:
  StatusError(std::string url, long status) : url_(std::move(url)), status_(status) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "download.StatusError"; }
  std::vector<base::Error> Causes() const override { return {ErrHTTPStatus()}; }
  const std::string& url() const { return url_; }
  long status() const { return status_; }

 private:
  std::string url_;
  long status_;
};

struct Progress {
  int64_t Done = 0;             // bytes of the file held so far (a resumed part included)
  int64_t Total = 0;            // the file's size
  double BytesPerSecond = 0;    // rate of the current attempt
};

struct Options {
  int MaxRedirects = 5;
  int MaxAttempts = 4;
  base::Duration InitialBackoff = std::chrono::milliseconds(500);
  base::Duration MaxBackoff = std::chrono::seconds(8);
  // An attempt during which no byte arrives for this long is given up (ErrStalled).
  base::Duration StallTimeout = std::chrono::seconds(30);
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  std::string CAFile;  // certificates to trust for https; empty: the system's
  std::function<void(const Progress&)> OnProgress;  // called on the calling thread
};

// The server's validators of a document, sent back to ask whether it changed.
struct Validators {
  std::string ETag;
  std::string LastModified;
  bool operator==(const Validators&) const = default;
};

struct Document {
  bool NotModified = false;  // 304: the document the validators describe is still current
  std::string Body;
  Validators Current;  // the response's validators (the request's on 304)
};

// GET url with If-None-Match / If-Modified-Since from known. 200: the body (at most maxBytes,
// else ErrTooLarge); 304: NotModified; any other status: StatusError.
base::Result<Document> FetchDocument(const base::Context& ctx, const std::string& url, size_t maxBytes,
                                     const Validators& known, const Options& options);

struct Expected {
  int64_t Size = 0;
  std::string SHA256;  // lower-case hexadecimal
};

struct FileOutcome {
  int64_t BytesReceived = 0;  // body bytes received over the network by this call
  int Attempts = 0;
};

// Fetches url into dir/name (dir must exist). The bytes go to "dir/.<sha256>.partial" (mode 0600,
// locked while in use: a second fetch of the same file is ErrBusy), which a later call resumes
// with a range request. The file becomes dir/name (renamed, flushed, directory flushed) only
// once it has exactly the expected size and SHA-256; the response is never read beyond the
// expected size (ErrTooLarge). Bytes that do not hash to the expected digest are
// ErrDigestMismatch and the partial file is removed; dir/name is never touched by a failure.
base::Result<FileOutcome> FetchFile(const base::Context& ctx, const std::string& url, const std::string& dir,
                                    const std::string& name, const Expected& expected, const Options& options);

// The name of the partial file FetchFile keeps for a digest.
std::string PartialName(std::string_view sha256);

}  // namespace download
