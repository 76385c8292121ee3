/*
 * Runs one acceptor thread and one worker thread per served connection; a worker reads a request,
 * takes at most one planned fault, sends one response and ends. A mutex guards the plans, request
 * records, worker list and stall count, while the connection and body byte counts are atomic. Each
 * socket wait also polls the stop pipe, whose byte is never read, so a single write wakes all
 * threads. Some faults replace the response before a file is opened, and the others alter the
 * normal file response on its way out.
 */
#include "httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

namespace testhttp {
namespace {

constexpr size_t requestLimit = 16 * 1024;
constexpr int ioTimeoutMs = 10000;
constexpr size_t chunkBytes = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

std::string httpDate(time_t t) {
  struct tm tm {};
  // Workers run at the same time, so this uses gmtime_r and not gmtime, which shares one static
  // result.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string head(int status, const std::vector<std::string>& fields) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const std::string& f : fields) h += f + "\r\n";
  // Since the connection closes after the response, a body sent without Content-Length ends where
  // the connection does.
  h += "Connection: close\r\n\r\n";
  return h;
}

// "bytes=N-" or "bytes=N-M" against a file of size; nullopt when absent or not of this form.
std::optional<std::pair<int64_t, int64_t>> parseRange(const std::string& value, int64_t size) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = value.substr(6);
  const size_t dash = spec.find('-');
  // A suffix range such as "bytes=-5" is not supported: it counts as malformed, and serve answers
  // it with 416.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  int64_t first = 0, last = size - 1;
  auto number = [](std::string_view text, int64_t& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be a number, which also turns away lists such as "bytes=0-1,4-5".
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  };
  if (!number(std::string_view(spec).substr(0, dash), first)) return std::nullopt;
  if (dash + 1 < spec.size() && !number(std::string_view(spec).substr(dash + 1), last)) return std::nullopt;
  // The end is cut to the file: for a size of 100, both "bytes=90-" and "bytes=90-200" give 90 to
  // 99. A start past the end is left for serve to refuse.
  return std::make_pair(first, std::min(last, size - 1));
}

}  // namespace

Server::Server(std::string root) : root_(std::move(root)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  // Started last, because acceptLoop needs both the listening socket and the stop pipe.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() {
  if (stopPipe_[1] >= 0) {
    char b = 1;
    (void)!::write(stopPipe_[1], &b, 1);
  }
  // The acceptor goes first: once it has ended, no new worker can be added to the list taken
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the lock but joined without it, since a running worker may need mu_ before it
    // can end.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // Closed only after the joins, because the threads poll these descriptors.
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Server::URL(std::string_view path) const {
  std::string p(path);
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + p;
}

void Server::Plan(const std::string& path, std::vector<Fault> faults, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever was left of an earlier plan for the path. The key is compared with the
  // request target as sent, so a query string is part of it.
  plans_[path] = plan{std::move(faults), sticky};
}

int Server::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::map<std::string, std::string> Server::LastHeaders(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lastHeaders_.find(path);
  return it == lastHeaders_.end() ? std::map<std::string, std::string>{} : it->second;
}

bool Server::takeFault(const std::string& path, Fault* fault) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = plans_.find(path);
  if (it == plans_.end() || it->second.faults.empty()) return false;
  *fault = it->second.faults.front();
  // A sticky plan of Cut then Status gives the first request Cut and all later ones Status,
  // because the last entry is not erased. Without sticky the list runs empty and requests are
  // served normally.
  if (!(it->second.sticky && it->second.faults.size() == 1)) it->second.faults.erase(it->second.faults.begin());
  return true;
}

void Server::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (active_.load() >= maxConnections) {
      ::close(fd);
      continue;
    }
    // Raised here and not in the worker, so that a connection counts towards the limit even before
    // its thread runs. The closer in serve lowers it again.
    ++active_;
    std::lock_guard<std::mutex> lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool Server::sendAll(int fd, std::string_view data, bool body) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, ioTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // A timeout counts as failure too: a client that takes nothing for 10 seconds loses its
    // response. The time starts anew after each partial send, so a slow but steady reader is not
    // cut off.
    if (n <= 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // Counts what send accepted, so a response that breaks off is counted up to that point.
    if (body) bodyBytes_ += w;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool Server::WaitStalled() {
  std::unique_lock<std::mutex> lock(mu_);
  // Looks at the present count: a stall begun before the call is seen at once, but one that is
  // already over is not.
  return stalledChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return stalled_ > 0; });
}

void Server::waitForClose(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++stalled_;
  }
  stalledChanged_.notify_all();
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // No timeout here, so the stall lasts until the client closes or the server stops.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) break;
    // Input is read and dropped because the client's close shows only as a read of 0 once earlier
    // bytes are gone.
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --stalled_;
}

void Server::serve(int fd) {
  // Covers every return below. As the first local with a destructor it is destroyed last, and it
  // closes the socket before giving up the slot in active_.
  struct closer {
    int fd;
    std::atomic<int>* active;
    ~closer() {
      ::close(fd);
      --*active;
    }
  } connection{fd, &active_};

  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    // A head still unfinished past the limit gets no response; the connection just closes.
    if (request.size() > requestLimit) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, ioTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
    request.append(buf, static_cast<size_t>(r));
  }
  const size_t lineEnd = request.find("\r\n");
  const std::string line = request.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  // If there is no first space, sp1 + 1 wraps to 0; the result is not used, since both positions
  // are checked next.
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::map<std::string, std::string> headers;
  size_t pos = lineEnd + 2;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string h = request.substr(pos, end - pos);
    size_t colon = h.find(':');
    // "Range: bytes=5-" is stored as "range" with the value "bytes=5-". When a name is repeated,
    // the last value wins.
    if (colon != std::string::npos) headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
    pos = end + 2;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any answer goes out, so a client that has its response already finds the
    // request counted, faulty ones included.
    ++requests_[path];
    lastHeaders_[path] = headers;
  }
  Fault fault;
  const bool faulty = takeFault(path, &fault);
  using K = Fault::Kind;

  // This fault and the next two are answered before method and path are checked, so they also work
  // for a path with no file behind it.
  if (faulty && fault.kind == K::Status) {
    const std::string body = "status " + std::to_string(fault.status) + "\n";
    sendAll(fd, head(fault.status, {"Content-Length: " + std::to_string(body.size())}) + body, false);
    return;
  }
  if (faulty && fault.kind == K::RedirectLoop) {
    sendAll(fd, head(302, {"Location: " + path, "Content-Length: 0"}), false);
    return;
  }
  if (faulty && fault.kind == K::EndlessBody) {
    if (!sendAll(fd, head(200, {}), false)) return;
    const std::string chunk(chunkBytes, 'z');
    // Ends when sendAll fails: the client closed or stopped reading, or the server is stopping.
    while (sendAll(fd, chunk, true)) {
    }
    return;
  }

  // Two dots in a row are refused anywhere, even in "/a..b", so the path joined to root_ cannot
  // name a parent directory.
  if (method != "GET" || path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
    sendAll(fd, head(404, {"Content-Length: 0"}), false);
    return;
  }
  const std::string file = root_ + path;
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) ::close(in);
    sendAll(fd, head(404, {"Content-Length: 0"}), false);
    return;
  }
  struct fileCloser {
    int fd;
    ~fileCloser() { ::close(fd); }
  } closeIn{in};
  const int64_t size = st.st_size;
  // Built from size and modification time without reading the file: 5 bytes changed at 100 s and 7
  // ns give "5-100.7", quotes included.
  const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\"";
  const std::string lastModified = httpDate(st.st_mtim.tv_sec);
  const std::vector<std::string> validators = {"ETag: " + etag, "Last-Modified: " + lastModified};
  // If-None-Match takes precedence, and the date counts only without it. Dates are compared as
  // text, so a later date that differs from Last-Modified still gets the full file.
  if ((headers.count("if-none-match") && headers["if-none-match"] == etag) ||
      (!headers.count("if-none-match") && headers.count("if-modified-since") &&
       headers["if-modified-since"] == lastModified)) {
    sendAll(fd, head(304, validators), false);
    return;
  }

  // For an empty file last is -1, which makes length 0 below; any range on it gets 416.
  int64_t first = 0, last = size - 1;
  int status = 200;
  std::vector<std::string> fields = validators;
  fields.push_back("Accept-Ranges: bytes");
  if (headers.count("range") && !(faulty && fault.kind == K::IgnoreRange)) {
    auto range = parseRange(headers["range"], size);
    if (!range || range->first >= size || range->first > range->second) {
      sendAll(fd, head(416, {"Content-Range: bytes */" + std::to_string(size), "Content-Length: 0"}), false);
      return;
    }
    first = range->first;
    last = range->second;
    status = 206;
    fields.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(size));
  }
  int64_t length = last - first + 1;
  int64_t extra = 0;
  if (faulty && fault.kind == K::ExtraBytes) extra = fault.bytes;
  // For the range 10-19 and a fault of 3 bytes, ShortBody announces and sends 7 bytes, while
  // ExtraBytes announces 13 and adds three at the end.
  if (faulty && fault.kind == K::ShortBody) length = std::max<int64_t>(0, length - fault.bytes);
  fields.push_back("Content-Length: " + std::to_string(length + extra));
  if (!sendAll(fd, head(status, fields), false)) return;

  int64_t limit = length;  // body bytes to send from the file
  // Lowered only after Content-Length has gone out with the full length, so the client can tell
  // that bytes are missing.
  if (faulty && (fault.kind == K::Cut || fault.kind == K::Stall)) limit = std::min(limit, fault.bytes);
  std::string buf(chunkBytes, '\0');
  int64_t sent = 0;
  while (sent < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - sent, static_cast<int64_t>(buf.size())));
    ssize_t r = ::pread(in, buf.data(), want, first + sent);
    // The file may have shrunk since fstat; the response then ends early.
    if (r <= 0) return;
    // The offset counts from the start of the body, not of the file: with the range 100-199 and
    // bytes 10, file byte 110 changes. For bytes 300000 the second chunk starts at 262144, so
    // index 37856 is hit.
    if (faulty && fault.kind == K::WrongBytes && fault.bytes >= sent && fault.bytes < sent + r) {
      buf[static_cast<size_t>(fault.bytes - sent)] ^= 0x5a;
    }
    if (!sendAll(fd, std::string_view(buf.data(), static_cast<size_t>(r)), true)) return;
    sent += r;
  }
  if (extra > 0) sendAll(fd, std::string(static_cast<size_t>(extra), 'x'), true);
  if (faulty && fault.kind == K::Stall) waitForClose(fd);
  if (faulty && fault.kind == K::Cut) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace testhttp
