/*
 * Parses command flags, loads or hashes input files, and writes output files so that their final
 * name appears once the content is complete. For an output, Create opens a temporary file, Write
 * fills it and Commit flushes and names it, in that order. digestOf can feed the same Write, so
 * one pass over an input yields both its digest and its copy.
 */
#include "release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "native/fenra_native.h"

namespace releasetool {

std::optional<std::map<std::string, std::string>> command::Parse(const std::vector<std::string>& args,
                                                                 const std::vector<std::string>& required,
                                                                 const std::vector<std::string>& optional) {
  std::map<std::string, std::string> flags;
  auto known = [&](const std::string& n) {
    return std::find(required.begin(), required.end(), n) != required.end() ||
           std::find(optional.begin(), optional.end(), n) != optional.end();
  };
  // An odd count means a flag without its value, so no pair is parsed.
  bool ok = args.size() % 2 == 0;
  for (size_t i = 0; ok && i + 1 < args.size(); i += 2) {
    ok = known(args[i]) && flags.count(args[i]) == 0;
    if (ok) flags[args[i]] = args[i + 1];
  }
  // The count test comes before flags[n], because operator[] would insert a missing flag with an
  // empty value.
  for (const std::string& n : required) ok = ok && flags.count(n) != 0 && !flags[n].empty();
  if (!ok) {
    err_ << usage_ << "\n";
    return std::nullopt;
  }
  return flags;
}

int command::Fail(const std::string& why, int code) {
  err_ << "fenra-release: " << name_ << ": " << why << "\n";
  return code;
}

servedFile::servedFile(std::string dir, std::string name, unsigned mode)
    : dir_(std::move(dir)), name_(std::move(name)), mode_(mode) {}

servedFile::~servedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

base::Error servedFile::Create() {
  auto r = base::Random32();
  if (!r.ok()) return r.error();
  tmp_ = base::JoinPath(dir_, "." + name_ + "." +
                                  base::HexEncode(std::string_view(reinterpret_cast<const char*>(r->data()), 6)) +
                                  ".tmp");
  fd_ = base::RetryEintr(
      [&] { return ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_); });
  if (fd_ < 0) {
    // errno is saved before the calls below can change it. Clearing tmp_ stops the destructor from
    // unlinking a name this object did not create, such as one that made O_EXCL fail.
    int e = errno;
    tmp_.clear();
    return base::PathErr("create", base::JoinPath(dir_, name_), e);
  }
  // The umask cuts the mode given to open, so 0644 under umask 077 would give 0600; fchmod sets
  // the full mode.
  if (::fchmod(fd_, mode_) != 0) return base::PathErr("chmod", tmp_, errno);
  return base::Error();
}

base::Error servedFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = base::RetryEintr([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) return base::PathErr("write", tmp_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error servedFile::Commit(bool replace) {
  // The data is flushed before the name appears, so that a crash does not leave the final name on
  // a partly written file.
  if (FenraFullSync(fd_) != 0) return base::PathErr("sync", tmp_, errno);
  if (::close(fd_) != 0) {
    fd_ = -1;
    return base::PathErr("close", tmp_, errno);
  }
  fd_ = -1;
  const std::string final = base::JoinPath(dir_, name_);
  // link fails with EEXIST when the name is taken, where rename would replace it, so no separate
  // existence check is needed.
  if (replace ? ::rename(tmp_.c_str(), final.c_str()) != 0 : ::link(tmp_.c_str(), final.c_str()) != 0) {
    return base::LinkErr(replace ? "rename" : "link", tmp_, final, errno);
  }
  if (!replace) ::unlink(tmp_.c_str());
  // From here the file stays in place, even if the directory flush below returns an error.
  committed_ = true;
  return syncDirectory(dir_);
}

base::Error syncDirectory(const std::string& dir) {
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", dir, errno);
  if (FenraFullSync(fd.get()) != 0) return base::PathErr("sync", dir, errno);
  return base::Error();
}

namespace {

base::Result<base::UniqueFd> openRegular(const std::string& path, struct stat* st) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the S_ISREG test then
  // refuses with EINVAL.
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) return base::PathErr("open", path, errno);
  if (::fstat(fd.get(), st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st->st_mode)) return base::PathErr("open", path, EINVAL);
  return fd;
}

}  // namespace

base::Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  struct stat st {};
  ASSIGN_OR_RETURN(base::UniqueFd fd, openRegular(path, &st));
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) return base::PathErr("read", path, EFBIG);
  std::string data;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    // The limit is tested again because the file may have grown since fstat.
    if (data.size() > limit) return base::PathErr("read", path, EFBIG);
  }
  return data;
}

base::Result<fileDigest> digestOf(const std::string& path, servedFile* copy) {
  struct stat st {};
  ASSIGN_OR_RETURN(base::UniqueFd fd, openRegular(path, &st));
  base::Sha256 hash;
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    total += n;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // The copy gets the same buffer that was hashed, so the digest describes the copied bytes even
    // if the source changes later. Committing is left to the caller.
    if (copy != nullptr) RETURN_IF_ERROR(copy->Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return fileDigest{total, hash.HexDigest()};
}

}  // namespace releasetool
