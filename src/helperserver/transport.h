// The daemon's side of the helper socket: listening, accepting, receiving descriptor messages, and
// reads and writes that end with a context.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/result.h"
#include "base/socket.h"

namespace helperserver {

// Refusals of the listening rules.
const base::Error& ErrSocketDirectoryUnsafe();  // "helper socket directory is unsafe"
const base::Error& ErrSocketPathOccupied();     // "helper socket path is occupied"
const base::Error& ErrSocketInUse();            // "helper socket is in use by another server"

struct ListenOptions {
  // Checks the directory (a directory owned by this user and writable by no one else), replaces
  // a stale socket left at the path (one nobody answers on), refuses anything else there, and
  // gives the socket `mode`. Without it the path is bound as it is.
  bool Guarded = false;
  mode_t Mode = 0600;
  int Backlog = 64;
};

// A listening unix stream socket at a path; the path is removed again by the destructor.
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const ListenOptions& options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection until the context ends. A failed accept is returned as it is
  // (the caller decides whether to go on).
  base::Result<base::UniqueFd> Accept(const base::Context& ctx);
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Listener(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Device and inode of an open file.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
base::Result<FileIdentity> IdentityOf(int fd);

// One data byte with the descriptors that travelled with it (none for a plain byte).
struct MessageByte {
  char Byte = 0;
  std::vector<base::UniqueFd> Files;
  bool Truncated = false;  // the sender passed more descriptors than fit the receive buffer
};
// Receives exactly one byte and its rights message, waiting until the context ends.
base::Result<MessageByte> ReceiveMessageByte(const base::Context& ctx, int fd);

// Reads from a socket until the context ends; `prefix` is handed out before the socket's bytes.
class ContextReader final : public base::Reader {
 public:
  ContextReader(const base::Context& ctx, int fd, std::string prefix = {})
      : ctx_(ctx), fd_(fd), prefix_(std::move(prefix)) {}
  base::Result<size_t> Read(char* buf, size_t len) override;
  // Later reads end with this context instead (each read may get its own deadline).
  void SetContext(const base::Context& ctx) { ctx_ = ctx; }
  // Hands these bytes out before anything else.
  void Unread(std::string bytes) { prefix_ = std::move(bytes) + prefix_; }

 private:
  base::Context ctx_;
  int fd_;
  std::string prefix_;
};

// Writes to a socket until the context ends.
class ContextWriter final : public base::Writer {
 public:
  ContextWriter(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  base::Result<size_t> Write(const char* buf, size_t len) override;
  void SetContext(const base::Context& ctx) { ctx_ = ctx; }

 private:
  base::Context ctx_;
  int fd_;
};

}  // namespace helperserver
