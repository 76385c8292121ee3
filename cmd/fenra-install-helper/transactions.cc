/*
 * Keeps one directory per operation below a private state directory, with the transaction record,
 * the request and a copy of the coordinator. Open prepares the tree, KeepSources stores the
 * copies, Save writes the record that lets List find them, and SyncCoordinator makes the
 * executable durable before the application may change. Finalized transactions stay until
 * PruneFinalized removes the oldest. The store holds only its path in memory, so each call works
 * from what is on disk at that moment.
 */
#include "transactions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/path.h"
#include "native/fenra_native.h"
#include "operation/files.h"
#include "protocol/protocol.h"

namespace installhelper {

namespace {

// 1 MiB, the limit Load sets when it reads a record, so a damaged file cannot make it read without
// end.
constexpr int64_t maxRecordBytes = 1 << 20;
constexpr const char* recordName = "transaction.json";
constexpr const char* requestName = "request.json";
constexpr const char* coordinatorName = "coordinator";

// A directory it creates is flushed into its parent, so that what is flushed inside it later
// cannot lose its way there in a power cut.
base::Error ensurePrivateDirectory(const std::string& path) {
  // mkdir itself tells whether the directory is new. Looking first would leave a gap in which
  // another process could create it.
  const bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return base::PathErr("mkdir", path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  // lstat does not follow a link, so a symbolic link to a directory is refused as well. An
  // existing directory with mode 0755 passes, one with 0775 gives EPERM because its group could
  // replace entries.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::PathErr("open", path, EPERM);
  }
  if (created) return operation::syncDirectory(operation::SystemFileCalls(), base::DirName(path));
  return base::Error();
}

// Copies every byte of fd (from offset 0, leaving its file offset alone) into a new file at path
// with mode, in the kernel where the file systems allow it. The copy is not flushed here.
base::Error copyFile(int fd, const std::string& path, mode_t mode) {
  // The copy grows under a temporary name and is renamed when complete, so path never shows a
  // half-written file to a running process. A leftover of an interrupted copy goes first, since
  // O_EXCL would refuse it.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return base::PathErr("open", tmp, errno);
  // Covers each early return below. It is dismissed after the rename, when the temporary name is
  // gone.
  base::ScopeGuard removeTmp([&] { ::unlink(tmp.c_str()); });
  loff_t offset = 0;
  bool inKernel = true;
  for (;;) {
    ssize_t n = -1;
    if (inKernel) {
      // The kernel advances offset itself and moves the output's file position. A call copies at
      // most 1 GiB, so a larger file takes several turns.
      n = base::RetryEintr([&] { return ::copy_file_range(fd, &offset, out.get(), nullptr, size_t{1} << 30, 0); });
      // Switching to read and write is allowed only while nothing has been copied: EXDEV at offset
      // 0 falls back, the same error later is returned, and so is ENOSPC at any offset.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && offset == 0) {
        inKernel = false;
        continue;
      }
      if (n < 0) return base::LinkErr("copy_file_range", "coordinator", tmp, errno);
    } else {
      char buf[1 << 16];
      n = base::RetryEintr([&] { return ::pread(fd, buf, sizeof(buf), offset); });
      if (n < 0) return base::SyscallErr("pread", errno);
      // write may take less than it is offered: if 40000 of 65536 bytes go out, the next turn
      // starts at buf + 40000 with 25536 left.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = base::RetryEintr([&] { return ::write(out.get(), buf + done, static_cast<size_t>(n - done)); });
        if (w < 0) return base::PathErr("write", tmp, errno);
        done += w;
      }
      offset += n;
    }
    // Zero means end of file in both branches. An empty source gets here on its first turn and
    // gives an empty copy.
    if (n == 0) break;
  }
  // The mode given to open is cut by the umask: with 077, 0755 would become 0700 and the
  // operation's user could not execute the copy. fchmod sets the exact bits.
  if (::fchmod(out.get(), mode) != 0) return base::PathErr("chmod", tmp, errno);
  // Closed before the rename, because some file systems report a failed write only on close.
  RETURN_IF_ERROR(out.Close());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::LinkErr("rename", tmp, path, errno);
  removeTmp.Dismiss();
  return base::Error();
}

}  // namespace

const base::Error& ErrTransactionRecordInvalid() {
  static const base::Error err = base::NewError("install helper transaction record is invalid");
  return err;
}

// Either step is enough: an open record with a finished install and no rollback gives true, the
// same record once finalized gives false.
bool TransactionRecord::MutationPossible() const {
  // Unpacking beside the application changes nothing; from the swap on it may have changed.
  auto changed = [](const StepRecord& s) { return s.Progress == StepSwapping || s.Progress == StepFinished; };
  return State == TransactionOpen && (changed(Install) || changed(Rollback));
}

// A relative path is refused with EINVAL, as it would depend on the working directory. Only the
// last component of stateDir is created, so its parent must exist.
base::Result<std::unique_ptr<TransactionStore>> TransactionStore::Open(const std::string& stateDir) {
  if (!base::IsAbsolutePath(stateDir)) return base::PathErr("open", stateDir, EINVAL);
  std::string state = base::CleanPath(stateDir);
  RETURN_IF_ERROR(ensurePrivateDirectory(state));
  std::string dir = base::JoinPath(state, "transactions");
  RETURN_IF_ERROR(ensurePrivateDirectory(dir));
  return std::unique_ptr<TransactionStore>(new TransactionStore(dir));
}

// Joins the id as it is, so it must be a valid operation id before it gets here. Load, Save,
// KeepSources and SyncCoordinator check it first.
std::string TransactionStore::transactionDir(std::string_view operationId) const {
  return dir_ + "/" + std::string(operationId);
}

// Creates a transaction's directory; a new one is flushed into its parent before anything is
// written inside it, so that a flushed record can never lose its directory entry.
base::Error TransactionStore::makeTransactionDir(const std::string& dir) const {
  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return base::PathErr("mkdir", dir, errno);
  if (created) return operation::syncDirectory(operation::SystemFileCalls(), dir_);
  return base::Error();
}

base::Result<std::optional<TransactionRecord>> TransactionStore::Load(std::string_view operationId) const {
  if (!protocol::IsValidOperationID(operationId)) return ErrTransactionRecordInvalid();
  std::string path = transactionDir(operationId) + "/" + recordName;
  struct stat st {};
  // Only ENOENT means that there is no such transaction. Other lstat errors leave the verdict to
  // the read below, so trouble with the disk is not mistaken for a missing record.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<TransactionRecord>();
  base::Result<std::string> bytes = operation::readBoundedFile(operation::SystemFileCalls(), path, maxRecordBytes);
  if (!bytes.ok()) return base::Join({ErrTransactionRecordInvalid(), bytes.error()});
  TransactionRecord record;
  // The id inside must match the directory's name, so a record moved into another transaction's
  // directory is refused.
  if (strictjson::Decode(*bytes, &record, strictjson::DefaultMaximumDepth) || record.OperationID != operationId) {
    return ErrTransactionRecordInvalid();
  }
  return std::optional<TransactionRecord>(std::move(record));
}

base::Error TransactionStore::Save(const TransactionRecord& record) const {
  if (!protocol::IsValidOperationID(record.OperationID)) return ErrTransactionRecordInvalid();
  std::string dir = transactionDir(record.OperationID);
  RETURN_IF_ERROR(makeTransactionDir(dir));
  return operation::writeAtomicFile(operation::SystemFileCalls(), dir, recordName, ".transaction-",
                                    strictjson::Encode(record));
}

// One bad record does not hide the others: its error is collected under its id and the readable
// ones are still returned. With a null err these errors are dropped. A directory that has no
// record yet is left out without an error.
std::vector<TransactionRecord> TransactionStore::List(base::Error* err) const {
  std::vector<TransactionRecord> out;
  std::vector<base::Error> errors;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (err) *err = base::PathErr("opendir", dir_, errno);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!protocol::IsValidOperationID(name)) continue;
    base::Result<std::optional<TransactionRecord>> r = Load(name);
    if (!r.ok()) {
      errors.push_back(base::Wrap(name, r.error()));
    } else if (*r) {
      out.push_back(std::move(**r));
    }
  }
  ::closedir(d);
  if (err) *err = base::Join(std::move(errors));
  return out;
}

// The descriptor is only read and stays open for the caller. If the request cannot be written, the
// copied coordinator remains in the directory, and a later call replaces it.
base::Error TransactionStore::KeepSources(std::string_view operationId, std::string_view requestBytes,
                                          int coordinatorFd) const {
  if (!protocol::IsValidOperationID(operationId)) return ErrTransactionRecordInvalid();
  std::string dir = transactionDir(operationId);
  RETURN_IF_ERROR(makeTransactionDir(dir));
  // Executable by the operation's user, who runs it through a descriptor: the directory keeps
  // everyone else from reaching it. Its data is flushed only by SyncCoordinator: until the
  // application may have changed, nothing starts it, and a copy torn by a power loss never passes
  // the digest check that comes before every start.
  RETURN_IF_ERROR(copyFile(coordinatorFd, dir + "/" + coordinatorName, 0755));
  // The request's directory flush makes both names durable at once, before the record that names
  // them is written (one flush: a second one of the same directory would add nothing).
  return operation::writeAtomicFile(operation::SystemFileCalls(), dir, requestName, ".request-", requestBytes);
}

base::Error TransactionStore::SyncCoordinator(std::string_view operationId) const {
  if (!protocol::IsValidOperationID(operationId)) return ErrTransactionRecordInvalid();
  const std::string path = CoordinatorPath(operationId);
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", path, errno);
  // The call returns an errno value, with 0 for success.
  if (int e = FenraFullSync(fd.get())) return base::PathErr("sync", path, e);
  return base::Error();
}

base::Result<std::string> TransactionStore::RequestBytes(std::string_view operationId) const {
  return operation::readBoundedFile(operation::SystemFileCalls(), transactionDir(operationId) + "/" + requestName,
                                    protocol::RequestMaxBytes);
}

std::string TransactionStore::CoordinatorPath(std::string_view operationId) const {
  return transactionDir(operationId) + "/" + coordinatorName;
}

// The result is ignored, so dropping a copy that is already gone does no harm. The request and the
// record stay.
void TransactionStore::DropCoordinator(std::string_view operationId) const {
  ::unlink(CoordinatorPath(operationId).c_str());
}

// Age is the record's modification time, so it runs from the last Save. Open transactions are
// neither counted nor removed, and records that List cannot read are passed over.
std::vector<std::string> TransactionStore::PruneFinalized(size_t keep) const {
  std::vector<std::pair<int64_t, std::string>> finalized;  // (record time in ns, id)
  for (const TransactionRecord& rec : List()) {
    if (rec.State != TransactionFinalized) continue;
    struct stat st {};
    if (::lstat((transactionDir(rec.OperationID) + "/" + recordName).c_str(), &st) != 0) continue;
    // One number of nanoseconds, so pairs sort by time and then by id: 1700000005 s and 7 ns give
    // 1700000005000000007.
    finalized.emplace_back(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, rec.OperationID);
  }
  std::vector<std::string> removed;
  if (finalized.size() <= keep) return removed;
  std::sort(finalized.begin(), finalized.end());
  // Adding keep to i avoids an unsigned subtraction. With 5 records and keep 2, i takes 0, 1 and
  // 2, and the two newest stay.
  for (size_t i = 0; i + keep < finalized.size(); ++i) {
    const std::string dir = transactionDir(finalized[i].second);
    // The record goes last: if the process ends before that, List still finds the transaction and
    // the next prune can finish it. rmdir fails on a directory that holds anything else, and its
    // id is then not returned.
    for (const char* name : {coordinatorName, requestName, recordName}) ::unlink((dir + "/" + name).c_str());
    if (::rmdir(dir.c_str()) == 0) removed.push_back(finalized[i].second);
  }
  if (!removed.empty()) (void)operation::syncDirectory(operation::SystemFileCalls(), dir_);
  return removed;
}

TransactionsReport TransactionStore::Report(base::Error* err) const {
  TransactionsReport report;
  for (const TransactionRecord& rec : List(err)) {
    if (rec.State == TransactionFinalized) {
      ++report.FinalizedRecords;
      continue;
    }
    report.Open.push_back({rec.OperationID, rec.UID, rec.UserDataPath, rec.MutationPossible(), rec.Install.Progress,
                           rec.Rollback.Progress, rec.RecoveryLaunches});
  }
  // Directory order is arbitrary, so sorting by id keeps the report the same from one call to the
  // next.
  std::sort(report.Open.begin(), report.Open.end(),
            [](const OpenTransactionLine& a, const OpenTransactionLine& b) { return a.OperationID < b.OperationID; });
  report.StateBytes = UsageBytes();
  return report;
}

// Counts allocated space, not file lengths. st_blocks is in units of 512 bytes, so a file of 1
// byte that occupies 8 of them adds 4096.
uint64_t TransactionStore::UsageBytes() const {
  uint64_t total = 0;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  };
  add(dir_);
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return total;
  // Goes through all entries, not just valid operation ids as List does, because leftovers take up
  // space too. Two levels cover the store's own layout.
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = dir_ + "/" + name;
    add(sub);
    DIR* inner = ::opendir(sub.c_str());
    if (!inner) continue;
    while (dirent* f = ::readdir(inner)) {
      if (std::string(f->d_name) != "." && std::string(f->d_name) != "..") add(sub + "/" + f->d_name);
    }
    ::closedir(inner);
  }
  ::closedir(d);
  return total;
}

}  // namespace installhelper
