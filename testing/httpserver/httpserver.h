// Test support: a small HTTP/1.1 server on the loopback interface that serves a directory (GET,
// byte ranges, ETag and Last-Modified with conditional requests) and misbehaves on request: cuts
// a response after N bytes, stalls, sends wrong bytes or sizes, answers with a status, redirects
// in a loop or sends a body that never ends. Every connection is closed after one response.
//
// Bounded: at most maxConnections connections at once (more are closed at once), requests of at
// most 16 KiB read within 10 seconds; a stalled or endless response ends when the client closes
// its side or when the server stops. Stopping (the destructor) ends every connection and joins
// every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testhttp {

struct Fault {
  enum class Kind {
    Cut,           // the whole head, then `bytes` bytes of the body, then the connection closes
    Stall,         // `bytes` bytes of the body, then nothing more until the client gives up
    WrongBytes,    // the body with the byte at offset `bytes` changed
    ExtraBytes,    // the body followed by `bytes` more bytes (Content-Length says so)
    ShortBody,     // the body without its last `bytes` bytes (Content-Length says so)
    Status,        // `status` with a short body
    RedirectLoop,  // 302 to the same path, again and again
    EndlessBody,   // 200 without Content-Length and a body that never ends
    IgnoreRange,   // 200 with the whole file even when a range was asked for
  };
  Kind kind = Kind::Cut;
  int64_t bytes = 0;
  int status = 0;
};

class Server {
 public:
  static constexpr int maxConnections = 32;

  // Serves root (a directory) on 127.0.0.1 at a port of the system's choice.
  explicit Server(std::string root);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>/" + path.
  std::string URL(std::string_view path) const;
  // Faults for the next requests of a path ("/a/b"), one per request in order; later requests
  // are served normally. With sticky, the last fault stays for every later request.
  void Plan(const std::string& path, std::vector<Fault> faults, bool sticky = false);
  // Body bytes written to clients, all responses together.
  int64_t BodyBytesSent() const { return bodyBytes_.load(); }
  // Requests received for a path, and the header lines of the last one (lower-case names).
  int Requests(const std::string& path) const;
  std::map<std::string, std::string> LastHeaders(const std::string& path) const;
  // Waits (at most 30 seconds) until the server holds a stalled response; false if it never did.
  bool WaitStalled();

 private:
  struct plan {
    std::vector<Fault> faults;
    bool sticky = false;
  };
  void acceptLoop();
  void serve(int fd);
  bool takeFault(const std::string& path, Fault* fault);
  bool sendAll(int fd, std::string_view data, bool body);
  void waitForClose(int fd);

  std::string root_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, plan> plans_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::map<std::string, std::string>> lastHeaders_;
  std::vector<std::thread> workers_;
  std::atomic<int> active_{0};
  int stalled_ = 0;  // guarded by mu_
  std::condition_variable stalledChanged_;
  std::atomic<int64_t> bodyBytes_{0};
};

}  // namespace testhttp
