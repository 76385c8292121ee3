// powercut-fs STATE MOUNTPOINT: a passthrough file system over STATE/live that keeps, beside the
// live tree, what a power cut would leave on a device that keeps only what POSIX promises:
//
// - a file's data as of its last fsync/fdatasync (a file created since the mount: empty until
//   then; a file that existed at the mount: its content then, until it is flushed);
// - a directory's entries as of its last fsync (a directory created since the mount: none until
//   then; one that existed at the mount: its entries then).
//
// Metadata (mode, owner, times) is not modelled: the durable tree takes the current one. When the
// file system is unmounted, the durable tree is written to STATE/durable (which must not exist);
// mounting that tree is the power cut. Every inode stays allocated until then (names that go are
// moved to STATE/grave), so an inode number names one file for the whole mount.
//
// A file keeps its inode number across a cut, as on a device (programs tell files apart by it
// after a restart): the numbers shown are the model's, not the backing tree's. At the end the
// model writes STATE/durable.inodes and STATE/live.inodes ("NUMBER PATH" lines for the durable and
// the live tree); a start with STATE/inodes (the one of them the tree it mounts was made from)
// shows those numbers for those files again. A file created since shows its backing number marked
// with the mount's generation (STATE/generation, counted up at each start), so that it meets no
// number kept from before.
//
// Runs in the foreground, single-threaded; prints "ready" once mounted. Mounted with
// default_permissions, allow_other and suid: the kernel checks permissions, every user may enter,
// and a set-group-id program (the installed coordinator) runs with its group as on a disk.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// libfuse keeps small allocations of its option parsing until exit; a leak report would turn the
// sanitizer build's exit status into a failure of the cut.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string gState, gLive, gGrave, gShadow, gDurable;

enum class Content { kShadow, kEmpty };  // absent: the content at the mount, still the live one

struct Model {
  std::map<ino_t, Content> files;
  std::map<ino_t, std::map<std::string, ino_t>> dirs;  // absent: unchanged since the mount
};
Model gModel;

// The number shown for a backing inode: kept from before the mount, or the backing one marked with
// this mount's generation.
std::map<ino_t, ino_t> gShownIno;
ino_t gGeneration = 0;
constexpr int kGenerationShift = 44;

ino_t shown(ino_t backing) {
  auto kept = gShownIno.find(backing);
  return kept != gShownIno.end() ? kept->second : (backing | (gGeneration << kGenerationShift));
}

struct Handle {
  int fd;
  ino_t ino;
};

std::string real(const char* path) { return gLive + path; }

std::string parentOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

int err() { return -errno; }

std::map<std::string, ino_t> entriesOf(int dirFd) {
  std::map<std::string, ino_t> out;
  int copy = ::dup(dirFd);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    out[e->d_name] = e->d_ino;
  }
  ::closedir(d);
  return out;
}

std::map<std::string, ino_t> entriesAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::map<std::string, ino_t> out = entriesOf(fd);
  ::close(fd);
  return out;
}

// Before a directory changes for the first time, its entries at the mount are what is durable.
void touchDir(const std::string& livePath) {
  struct stat st {};
  if (::lstat(livePath.c_str(), &st) != 0) return;
  if (!gModel.dirs.count(st.st_ino)) gModel.dirs[st.st_ino] = entriesAt(livePath);
}

// Copies what is readable through fd (any open mode) to the file's shadow.
int copyToShadow(int fd, ino_t ino) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int in = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err();
  const std::string tmp = gShadow + "/" + std::to_string(ino) + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = err();
    ::close(in);
    return e;
  }
  char buf[65536];
  ssize_t n;
  int rc = 0;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      rc = -EIO;
      break;
    }
  }
  if (n < 0) rc = err();
  ::close(in);
  ::close(out);
  if (rc == 0 && ::rename(tmp.c_str(), (gShadow + "/" + std::to_string(ino)).c_str()) != 0) rc = err();
  if (rc == 0) gModel.files[ino] = Content::kShadow;
  return rc;
}

// Before a file's content changes for the first time, its content at the mount is what is
// durable: kept in its shadow.
int touchFile(int fd, ino_t ino) {
  if (gModel.files.count(ino)) return 0;
  return copyToShadow(fd, ino);
}

int touchFileAt(const std::string& livePath) {
  int fd = ::open(livePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP || errno == ENXIO ? 0 : err();
  struct stat st {};
  int rc = ::fstat(fd, &st) != 0 ? err() : S_ISREG(st.st_mode) ? touchFile(fd, st.st_ino) : 0;
  ::close(fd);
  return rc;
}

// A name about to go: when it is the inode's last, the inode moves to the grave instead.
int bury(const std::string& livePath, bool moveEvenIfLinked) {
  struct stat st {};
  if (::lstat(livePath.c_str(), &st) != 0) return err();
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !moveEvenIfLinked) return 1;  // the caller removes the name
  const std::string grave = gGrave + "/" + std::to_string(st.st_ino);
  if (S_ISDIR(st.st_mode)) touchDir(livePath);
  if (::rename(livePath.c_str(), grave.c_str()) != 0) return err();
  return 0;
}

void ownToCaller(const std::string& livePath) {
  fuse_context* ctx = fuse_get_context();
  (void)::lchown(livePath.c_str(), ctx->uid, ctx->gid);
}

ino_t inoOf(const std::string& livePath) {
  struct stat st {};
  return ::lstat(livePath.c_str(), &st) == 0 ? st.st_ino : 0;
}

void* fsInit(fuse_conn_info* conn, fuse_config* cfg) {
  conn->want &= ~FUSE_CAP_DONT_MASK;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const int rc = fi != nullptr ? (::fstat(reinterpret_cast<Handle*>(fi->fh)->fd, st) == 0 ? 0 : err())
                               : (::lstat(real(path).c_str(), st) == 0 ? 0 : err());
  if (rc == 0) st->st_ino = shown(st->st_ino);
  return rc;
}

int fsReadlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return err();
  buf[n] = '\0';
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t rdev) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  if (::mknod(p.c_str(), mode, rdev) != 0) return err();
  ownToCaller(p);
  gModel.files[inoOf(p)] = Content::kEmpty;
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  if (::mkdir(p.c_str(), mode) != 0) return err();
  ownToCaller(p);
  gModel.dirs[inoOf(p)] = {};
  return 0;
}

int fsSymlink(const char* target, const char* path) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  if (::symlink(target, p.c_str()) != 0) return err();
  ownToCaller(p);
  gModel.files[inoOf(p)] = Content::kEmpty;
  return 0;
}

int fsUnlink(const char* path) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  int rc = bury(p, false);
  if (rc == 1) rc = ::unlink(p.c_str()) == 0 ? 0 : err();
  return rc;
}

int fsRmdir(const char* path) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  if (!entriesAt(p).empty()) return -ENOTEMPTY;
  return bury(p, true);
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  const std::string f = real(from), t = real(to);
  touchDir(parentOf(f));
  touchDir(parentOf(t));
  struct stat fst {}, tst {};
  if (::lstat(f.c_str(), &fst) != 0) return err();
  const bool replaces = !(flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) && ::lstat(t.c_str(), &tst) == 0 &&
                        !(fst.st_ino == tst.st_ino);
  std::string kept;  // the replaced inode's grave name, to undo when the rename fails
  if (replaces && (S_ISDIR(tst.st_mode) || tst.st_nlink == 1)) {
    if (S_ISDIR(tst.st_mode)) {
      if (!S_ISDIR(fst.st_mode)) return -EISDIR;
      if (!entriesAt(t).empty()) return -ENOTEMPTY;
      touchDir(t);
    } else if (S_ISDIR(fst.st_mode)) {
      return -ENOTDIR;
    }
    kept = gGrave + "/" + std::to_string(tst.st_ino);
    if (::rename(t.c_str(), kept.c_str()) != 0) return err();
  }
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), flags) != 0) {
    int e = err();
    if (!kept.empty()) (void)::rename(kept.c_str(), t.c_str());
    return e;
  }
  return 0;
}

int fsLink(const char* from, const char* to) {
  const std::string t = real(to);
  touchDir(parentOf(t));
  return ::link(real(from).c_str(), t.c_str()) == 0 ? 0 : err();
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return ::fchmod(reinterpret_cast<Handle*>(fi->fh)->fd, mode) == 0 ? 0 : err();
  return ::fchmodat(AT_FDCWD, real(path).c_str(), mode, 0) == 0 ? 0 : err();
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return ::fchown(reinterpret_cast<Handle*>(fi->fh)->fd, uid, gid) == 0 ? 0 : err();
  return ::lchown(real(path).c_str(), uid, gid) == 0 ? 0 : err();
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) {
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    if (int rc = touchFile(h->fd, h->ino)) return rc;
    return ::ftruncate(h->fd, size) == 0 ? 0 : err();
  }
  const std::string p = real(path);
  if (int rc = touchFileAt(p)) return rc;
  return ::truncate(p.c_str(), size) == 0 ? 0 : err();
}

int fsUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return ::futimens(reinterpret_cast<Handle*>(fi->fh)->fd, tv) == 0 ? 0 : err();
  return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : err();
}

int openHandle(int fd, fuse_file_info* fi) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = err();
    ::close(fd);
    return e;
  }
  fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, st.st_ino});
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  const std::string p = real(path);
  if (fi->flags & O_TRUNC) {
    if (int rc = touchFileAt(p)) return rc;
  }
  int fd = ::open(p.c_str(), (fi->flags & ~O_CREAT) | O_CLOEXEC);
  if (fd < 0) return err();
  return openHandle(fd, fi);
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  const std::string p = real(path);
  touchDir(parentOf(p));
  int fd = ::open(p.c_str(), fi->flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST && !(fi->flags & O_EXCL)) return fsOpen(path, fi);
  if (fd < 0) return err();
  fuse_context* ctx = fuse_get_context();
  (void)::fchown(fd, ctx->uid, ctx->gid);
  if (int rc = openHandle(fd, fi)) return rc;
  gModel.files[reinterpret_cast<Handle*>(fi->fh)->ino] = Content::kEmpty;
  return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = ::pread(reinterpret_cast<Handle*>(fi->fh)->fd, buf, size, offset);
  return n < 0 ? err() : static_cast<int>(n);
}

int fsWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (int rc = touchFile(h->fd, h->ino)) return rc;
  // O_APPEND on the backing descriptor puts the bytes at its end, as the caller asked.
  ssize_t n = ::pwrite(h->fd, buf, size, offset);
  return n < 0 ? err() : static_cast<int>(n);
}

int fsStatfs(const char*, struct statvfs* st) { return ::statvfs(gLive.c_str(), st) == 0 ? 0 : err(); }

int fsFlush(const char*, fuse_file_info*) { return 0; }

int fsRelease(const char*, fuse_file_info* fi) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  ::close(h->fd);
  delete h;
  return 0;
}

// The flush: the file's content now is what survives.
int fsFsync(const char*, int, fuse_file_info* fi) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  return copyToShadow(h->fd, h->ino);
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err();
  return openHandle(fd, fi);
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  int copy = ::dup(h->fd);
  if (copy < 0) return err();
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int e = err();
    ::close(copy);
    return e;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    st.st_ino = shown(e->d_ino);
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int fsReleasedir(const char* path, fuse_file_info* fi) { return fsRelease(path, fi); }

// The flush of a directory: its entries now are what survives.
int fsFsyncdir(const char*, int, fuse_file_info* fi) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  gModel.dirs[h->ino] = entriesOf(h->fd);
  return 0;
}

int fsFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (int rc = touchFile(h->fd, h->ino)) return rc;
  return ::fallocate(h->fd, mode, offset, length) == 0 ? 0 : err();
}

// ---- the durable tree -------------------------------------------------------------------------

// Where each inode is now (live or in the grave).
void indexTree(const std::string& path, std::map<ino_t, std::string>& where) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  where.emplace(st.st_ino, path);
  if (!S_ISDIR(st.st_mode)) return;
  for (const auto& [name, ino] : entriesAt(path)) indexTree(path + "/" + name, where);
}

bool copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(in, buf, sizeof buf)) > 0) ok = ok && ::write(out, buf, static_cast<size_t>(n)) == n;
  ::close(in);
  ::close(out);
  return ok && n == 0;
}

struct Writer {
  const std::map<ino_t, std::string>& where;
  std::map<ino_t, std::string> written;  // files already written: further names are hard links
  std::set<ino_t> dirsWritten;           // a directory moved between two flushed parents appears once
  bool ok = true;
  std::string inodes;                    // "NUMBER PATH" of each file written, its path below gDurable

  void metadata(const std::string& out, const struct stat& st) {
    if (::lchown(out.c_str(), st.st_uid, st.st_gid) != 0) ok = false;
    if (!S_ISLNK(st.st_mode) && ::chmod(out.c_str(), st.st_mode & 07777) != 0) ok = false;
  }

  void directory(ino_t ino, const std::string& out) {
    auto live = where.find(ino);
    std::map<std::string, ino_t> entries;
    auto durable = gModel.dirs.find(ino);
    if (durable != gModel.dirs.end()) {
      entries = durable->second;
    } else if (live != where.end()) {
      entries = entriesAt(live->second);
    }
    for (const auto& [name, child] : entries) entry(name, child, out + "/" + name);
  }

  void entry(const std::string& name, ino_t ino, const std::string& out) {
    inodes += std::to_string(shown(ino)) + " " + out.substr(gDurable.size()) + "\n";
    auto live = where.find(ino);
    if (live == where.end()) {
      fprintf(stderr, "powercut-fs: inode %llu of %s is gone\n", static_cast<unsigned long long>(ino), name.c_str());
      ok = false;
      return;
    }
    struct stat st {};
    if (::lstat(live->second.c_str(), &st) != 0) {
      ok = false;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!dirsWritten.insert(ino).second) return;
      if (::mkdir(out.c_str(), 0700) != 0) {
        ok = false;
        return;
      }
      directory(ino, out);
      metadata(out, st);
      return;
    }
    auto linked = written.find(ino);
    if (linked != written.end()) {
      if (::link(linked->second.c_str(), out.c_str()) != 0) ok = false;
      return;
    }
    if (S_ISREG(st.st_mode)) {
      auto state = gModel.files.find(ino);
      if (state == gModel.files.end()) {
        ok = copyFile(live->second, out) && ok;
      } else if (state->second == Content::kShadow) {
        ok = copyFile(gShadow + "/" + std::to_string(ino), out) && ok;
      } else {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) ok = false;
        else ::close(fd);
      }
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(live->second.c_str(), target, sizeof target - 1);
      if (n < 0) {
        ok = false;
        return;
      }
      target[n] = '\0';
      if (::symlink(target, out.c_str()) != 0) ok = false;
    } else {
      if (::mknod(out.c_str(), st.st_mode, st.st_rdev) != 0) ok = false;
    }
    metadata(out, st);
    written[ino] = out;
  }
};

bool writeText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool readText(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

bool writeDurableTree() {
  std::map<ino_t, std::string> where;
  indexTree(gLive, where);
  for (const auto& [name, ino] : entriesAt(gGrave)) indexTree(gGrave + "/" + name, where);
  struct stat root {};
  if (::lstat(gLive.c_str(), &root) != 0 || ::mkdir(gDurable.c_str(), 0700) != 0) return false;
  Writer w{where, {}, {}, true, std::to_string(shown(root.st_ino)) + " \n"};
  w.dirsWritten.insert(root.st_ino);
  w.directory(root.st_ino, gDurable);
  w.metadata(gDurable, root);
  // The numbers of the live tree (for a start on it again, as after a flush of everything).
  std::string live;
  for (const auto& [ino, path] : where) {
    if (path == gLive || path.compare(0, gLive.size() + 1, gLive + "/") == 0) {
      live += std::to_string(shown(ino)) + " " + path.substr(gLive.size()) + "\n";
    }
  }
  return w.ok && writeText(gState + "/durable.inodes", w.inodes) && writeText(gState + "/live.inodes", live);
}

// Shows again the numbers a file had before this start (see the top).
bool loadShownNumbers() {
  std::string text;
  if (!readText(gState + "/generation", text) && errno != ENOENT) return false;
  gGeneration = text.empty() ? 0 : static_cast<ino_t>(std::stoull(text)) + 1;
  if (!writeText(gState + "/generation", std::to_string(gGeneration))) return false;
  text.clear();
  if (!readText(gState + "/inodes", text)) return errno == ENOENT;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from), space = text.find(' ', from);
    if (end == std::string::npos || space == std::string::npos || space > end) return false;
    struct stat st {};
    if (::lstat((gLive + text.substr(space + 1, end - space - 1)).c_str(), &st) == 0) {
      gShownIno[st.st_ino] = static_cast<ino_t>(std::stoull(text.substr(from, space - from)));
    }
    from = end + 1;
  }
  return ::unlink((gState + "/inodes").c_str()) == 0;
}

bool makeEmptyDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: powercut-fs STATE MOUNTPOINT\n");
    return 64;
  }
  ::umask(0);
  const std::string state = argv[1];
  gState = state;
  gLive = state + "/live";
  gGrave = state + "/grave";
  gShadow = state + "/shadow";
  gDurable = state + "/durable";
  struct stat st {};
  if (::lstat(gLive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !makeEmptyDir(gGrave) || !makeEmptyDir(gShadow) ||
      ::lstat(gDurable.c_str(), &st) == 0) {
    fprintf(stderr, "powercut-fs: %s needs live/ and no grave/, shadow/ or durable/\n", state.c_str());
    return 66;
  }
  if (!loadShownNumbers()) {
    fprintf(stderr, "powercut-fs: %s/inodes or generation unreadable\n", state.c_str());
    return 66;
  }

  fuse_operations ops {};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.symlink = fsSymlink;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.utimens = fsUtimens;
  ops.open = fsOpen;
  ops.create = fsCreate;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.fsyncdir = fsFsyncdir;
  ops.fallocate = fsFallocate;

  std::vector<std::string> words = {argv[0], "-o", "default_permissions,allow_other,suid,fsname=powercut,subtype=powercut"};
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  // fuse_new may have copied the arguments into memory of its own; they are the caller's to free.
  struct freeArgs {
    fuse_args* a;
    ~freeArgs() { fuse_opt_free_args(a); }
  } argsGuard{&fargs};
  if (fs == nullptr) return 70;
  if (fuse_mount(fs, argv[2]) != 0) {
    fuse_destroy(fs);
    return 70;
  }
  printf("ready\n");
  fflush(stdout);
  int rc = fuse_loop(fs);
  fuse_unmount(fs);
  fuse_destroy(fs);
  if (rc != 0) return 70;
  return writeDurableTree() ? 0 : 71;
}
