/*
 * Exercises the file layer on real temporary directories, and streamio::WriteAll with scripted
 * writers. Failures and races are produced by substituting FileCalls: swapAfterInspection changes
 * a path between lstat and open, growBeforeRead lengthens a file between fstat and the first read,
 * and FaultCalls fails one chosen step. Most tests loop over a table of cases and clear or
 * recreate their files for each row, so no row depends on an earlier one. The checks cover the
 * returned error and also what is left on disk.
 */
#include "operation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "operation/streamio.h"
#include "operation/transactionstore.h"
#include "operationfixture/fault_calls.h"
#include "operationfixture/tempdir.h"

namespace operation {
namespace {

using operationfixture::Exists;
using operationfixture::FaultCalls;
using operationfixture::FaultStep;
using operationfixture::FaultStepName;
using operationfixture::ListDir;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using operationfixture::WriteFile;

using Outcome = base::Result<size_t>;

// A writer that replays scripted outcomes.
class scriptedWriter final : public base::Writer {
 public:
  explicit scriptedWriter(std::function<Outcome(std::string_view)> fn) : fn_(std::move(fn)) {}
  // The call is counted before the script runs, so failing calls count too.
  Outcome Write(const char* buf, size_t len) override {
    ++calls;
    return fn_(std::string_view(buf, len));
  }
  int calls = 0;

 private:
  std::function<Outcome(std::string_view)> fn_;
};

TEST(WriteAllTest, Cases) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    const char* name;
    std::string data;
    std::function<Outcome(std::string_view)> write;
    base::Error want;  // empty: success
    std::string want_written;
  };
  // The lambdas capture this string by reference and add the bytes they claim to have accepted. It
  // is shared by all rows and cleared before each one.
  std::string written;
  // "one byte per call" needs five calls for "hello", which shows that WriteAll continues after a
  // short count. A count of 0 would loop forever and a count of 6 for 5 offered bytes would run
  // past the end, so both must end in ErrShortWrite. The empty input has a writer that fails, so
  // its success shows that the writer was not used.
  std::vector<Case> cases = {
      {"one byte per call", "hello", [&](std::string_view d) { written += d.substr(0, 1); return Outcome(size_t{1}); }, {}, "hello"},
      {"everything at once", "hello", [&](std::string_view d) { written += d; return Outcome(d.size()); }, {}, "hello"},
      {"error returned at once", "hello", [&](std::string_view) { return Outcome(boom); }, boom, ""},
      {"zero bytes without error", "hello", [&](std::string_view) { return Outcome(size_t{0}); }, streamio::ErrShortWrite(), ""},
      {"more than offered", "hello", [&](std::string_view d) { return Outcome(d.size() + 1); }, streamio::ErrShortWrite(), ""},
      {"empty input", "", [&](std::string_view) { return Outcome(boom); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    written.clear();
    scriptedWriter w(c.write);
    base::Error err = streamio::WriteAll(&w, c.data);
    // An empty base::Error converts to false, so rows without an expected error take the success
    // branch.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(written, c.want_written);
    if (c.data.empty()) { EXPECT_EQ(w.calls, 0); }
  }
  // A null writer is reported as a short write and not dereferenced.
  EXPECT_TRUE(base::Is(streamio::WriteAll(nullptr, "x"), streamio::ErrShortWrite()));
  EXPECT_EQ(streamio::ErrShortWrite().Message(), "short write");
}

TEST(WriteAllTest, FdWriterWritesToAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  streamio::FdWriter w(p[1]);
  ASSERT_FALSE(streamio::WriteAll(&w, "abc"));
  ::close(p[1]);
  // The buffer is zeroed and longer than the three bytes sent, so what is read is a terminated
  // string for EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(p[0]);
  // Both pipe ends are closed by now and nothing has been opened since, so the old descriptor
  // number is invalid and the write fails with EBADF.
  streamio::FdWriter closed(p[1]);
  EXPECT_TRUE(base::IsErrno(streamio::WriteAll(&closed, "x"), EBADF));
}

TEST(SyncDirectoryTest, FlushesAnExistingDirectoryAndReportsAMissingOne) {
  TempDir dir;
  EXPECT_FALSE(transactionstore::SyncDirectory(dir.path()));
  base::Error err = transactionstore::SyncDirectory(dir.Join("missing"));
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.Message();
  // The error has to carry the failing path as a PathError, not only the errno, so that a message
  // can name the directory.
  ASSERT_NE(base::As<base::PathError>(err), nullptr);
  EXPECT_EQ(base::As<base::PathError>(err)->path(), dir.Join("missing"));
}

// FileCalls that run a hook right after the inspection of one path.
class swapAfterInspection final : public FileCalls {
 public:
  swapAfterInspection(std::string path, std::function<void()> swap) : path_(std::move(path)), swap_(std::move(swap)) {}
  int Lstat(const std::string& path, struct stat* st) override {
    // The real lstat runs first, so the caller gets the attributes of the old file while the path
    // already leads to the new one.
    int r = FileCalls::Lstat(path, st);
    // The exchange empties swap_ before the hook is called, so it runs at most once. A null hook
    // leaves the path alone.
    if (path == path_ && swap_) std::exchange(swap_, nullptr)();
    return r;
  }

 private:
  std::string path_;
  std::function<void()> swap_;
};

TEST(OpenRegularFileTest, RefusesWhatIsNotTheInspectedRegularFile) {
  TempDir dir;
  const std::string target = dir.Join("doc");
  const std::string other = dir.Join("other");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> swap;  // between inspection and open
    base::Error want;
    int want_errno;
  };
  // Rows with a null swap test the inspection itself; the last three change the path after it.
  // "replaced by another file" renames a regular file with the same content over the target, so
  // only the inode gives it away. The symbolic link fails in open with ELOOP. The FIFO opens
  // without blocking because of O_NONBLOCK and is then refused by its type.
  std::vector<Case> cases = {
      {"regular file", [&] { WriteFile(target, "x"); }, nullptr, {}, 0},
      {"missing", [] {}, nullptr, {}, ENOENT},
      {"symbolic link to a regular file", [&] { WriteFile(other, "x"); ::symlink(other.c_str(), target.c_str()); }, nullptr, errNotOwnedFile(), 0},
      {"directory", [&] { ::mkdir(target.c_str(), 0700); }, nullptr, errNotOwnedFile(), 0},
      {"fifo", [&] { ::mkfifo(target.c_str(), 0600); }, nullptr, errNotOwnedFile(), 0},
      {"replaced by another file", [&] { WriteFile(target, "x"); WriteFile(other, "x"); },
       [&] { ::rename(other.c_str(), target.c_str()); }, errFileChanged(), 0},
      {"replaced by a symbolic link", [&] { WriteFile(target, "x"); WriteFile(other, "x"); },
       [&] { ::unlink(target.c_str()); ::symlink(other.c_str(), target.c_str()); }, errFileChanged(), 0},
      {"replaced by a fifo", [&] { WriteFile(target, "x"); },
       [&] { ::unlink(target.c_str()); ::mkfifo(target.c_str(), 0600); }, errFileChanged(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RemoveTree is used because an earlier row may have left a directory, a link or a FIFO under
    // these names.
    operationfixture::RemoveTree(target);
    operationfixture::RemoveTree(other);
    c.prepare();
    swapAfterInspection calls(target, c.swap);
    auto opened = openRegularFile(calls, target, O_RDONLY);
    // Success is expected only when a row names neither an error nor an errno; "missing" sets just
    // the errno.
    if (!c.want && c.want_errno == 0) {
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_TRUE(S_ISREG(opened->info.st_mode));
      continue;
    }
    // A failed ASSERT returns from the whole test, so reading error() below is reached only with a
    // failed result.
    ASSERT_FALSE(opened.ok());
    if (c.want) { EXPECT_TRUE(base::Is(opened.error(), c.want)) << opened.error().Message(); }
    if (c.want_errno) { EXPECT_TRUE(base::IsErrno(opened.error(), c.want_errno)) << opened.error().Message(); }
  }
}

// FileCalls that append to the file after its size was taken, before it is read.
class growBeforeRead final : public FileCalls {
 public:
  explicit growBeforeRead(std::string path) : path_(std::move(path)) {}
  ssize_t Read(int fd, void* buf, size_t n) override {
    // Only the first read triggers the growth. The size was taken by then, so the four added bytes
    // are seen by the reading loop but not by the recorded size.
    if (!grown_) {
      grown_ = true;
      int w = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (w >= 0) {
        (void)!::write(w, "more", 4);
        ::close(w);
      }
    }
    return FileCalls::Read(fd, buf, n);
  }

 private:
  std::string path_;
  bool grown_ = false;
};

TEST(ReadBoundedFileTest, SizeLimitsAndChangesWhileReading) {
  TempDir dir;
  const std::string path = dir.Join("doc");
  struct Case {
    const char* name;
    std::string content;
    base::Error want;
  };
  // The limit is 16 in each row, so 16 and 17 bytes lie on either side of the upper bound, and 1
  // and 0 on either side of the lower one.
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(16, 'a'), {}},
      {"one byte", "a", {}},
      {"one byte over the limit", std::string(17, 'a'), errDocumentSize()},
      {"empty", "", errDocumentSize()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    auto data = readBoundedFile(SystemFileCalls(), path, 16);
    if (c.want) {
      ASSERT_FALSE(data.ok());
      EXPECT_TRUE(base::Is(data.error(), c.want)) << data.error().Message();
    } else {
      ASSERT_TRUE(data.ok()) << data.error().Message();
      EXPECT_EQ(*data, c.content);
    }
  }
  // Three bytes are recorded and seven are read. Seven is still under the limit of 16, so the
  // refusal comes from the comparison with the recorded size, not from the limit.
  WriteFile(path, "abc");
  growBeforeRead calls(path);
  auto grown = readBoundedFile(calls, path, 16);
  ASSERT_FALSE(grown.ok());
  EXPECT_TRUE(base::Is(grown.error(), errDocumentChanged())) << grown.error().Message();
}

// A failure at any step of a replacement or a publication leaves the old file whole and no
// temporary name behind.
TEST(AtomicWriteTest, EveryFailedStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    FaultStep step;
    bool atomic;
    bool target_written;  // the step comes after the new content reached the name
  };
  // For a replacement the name changes at the rename, so only the three directory steps come after
  // it. For a publication it appears at the link, which puts RemoveTemp among the later steps too.
  const std::vector<Case> cases = {
      {FaultStep::CreateTemp, true, false},     {FaultStep::ChmodTemp, true, false},
      {FaultStep::WriteTemp, true, false},      {FaultStep::SyncTemp, true, false},
      {FaultStep::CloseTemp, true, false},      {FaultStep::Rename, true, false},
      {FaultStep::OpenDirectory, true, true},   {FaultStep::SyncDirectory, true, true},
      {FaultStep::CloseDirectory, true, true},  {FaultStep::CreateTemp, false, false},
      {FaultStep::ChmodTemp, false, false},     {FaultStep::WriteTemp, false, false},
      {FaultStep::SyncTemp, false, false},      {FaultStep::CloseTemp, false, false},
      {FaultStep::Link, false, false},          {FaultStep::RemoveTemp, false, true},
      {FaultStep::OpenDirectory, false, true},  {FaultStep::SyncDirectory, false, true},
      {FaultStep::CloseDirectory, false, true},
  };
  for (const Case& c : cases) {
    // The same step can occur in both halves of the table, so the trace also names the operation.
    SCOPED_TRACE(std::string(c.atomic ? "replace: " : "publish: ") + FaultStepName(c.step));
    TempDir dir;
    const std::string target = dir.Join("doc.json");
    // A publication starts without the target, since an existing name would make the link fail
    // before the later steps are reached.
    if (c.atomic) WriteFile(target, "old");
    FaultCalls calls(c.step);
    base::Error err = c.atomic ? writeAtomicFile(calls, dir.path(), "doc.json", ".doc.", "new")
                               : writeImmutableFile(calls, dir.path(), "doc.json", ".doc.", "new");
    // Without this check a row could look covered although its step was never reached.
    EXPECT_TRUE(calls.fired());
    EXPECT_TRUE(base::IsErrno(err, EIO)) << err.Message();
    if (c.target_written) {
      // An error after the name has changed does not undo the change: the caller gets EIO while
      // the new content is in place.
      EXPECT_EQ(ReadFile(target), "new");
    } else if (c.atomic) {
      EXPECT_EQ(ReadFile(target), "old");
    } else {
      EXPECT_FALSE(Exists(target));
    }
    // The whole listing is compared, so a leftover temporary file fails the row whatever its
    // random name is. For RemoveTemp this relies on the second Unlink in writeImmutableFile.
    EXPECT_EQ(ListDir(dir.path()), c.target_written || c.atomic ? std::vector<std::string>{"doc.json"}
                                                                 : std::vector<std::string>{});
  }
}

TEST(AtomicWriteTest, WritesMode0600AndPublicationNeverReplaces) {
  TempDir dir;
  // With an empty umask the permission bits come from the code under test alone. The umask belongs
  // to the whole process, so it is restored before the checks.
  const mode_t old_mask = ::umask(0);
  ASSERT_FALSE(writeAtomicFile(SystemFileCalls(), dir.path(), "a.json", ".a.", "one"));
  ASSERT_FALSE(writeAtomicFile(SystemFileCalls(), dir.path(), "a.json", ".a.", "two"));
  ASSERT_FALSE(writeImmutableFile(SystemFileCalls(), dir.path(), "b.json", ".b.", "first"));
  // The name is taken, so this call has to fail and leave "first" in place, while the second
  // replacement of a.json above succeeds.
  base::Error err = writeImmutableFile(SystemFileCalls(), dir.path(), "b.json", ".b.", "second");
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(dir.Join("a.json")), "two");
  EXPECT_EQ(ReadFile(dir.Join("b.json")), "first");
  EXPECT_TRUE(base::IsErrno(err, EEXIST)) << err.Message();
  const base::LinkError* link = base::As<base::LinkError>(err);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->op(), "link");
  EXPECT_EQ(link->new_path(), dir.Join("b.json"));
  for (const char* name : {"a.json", "b.json"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
    // The mask 07777 includes the set-ID and sticky bits, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(AppendJournalLineTest, AppendsOnlyToAnExistingRegularFile) {
  TempDir dir;
  const std::string journal = dir.Join("journal.jsonl");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: absent
    bool symlink;
    std::optional<std::string> after;   // none: absent
  };
  // In the unterminated row a newline goes before the new entry, giving two separate lines. The
  // empty file gets no leading newline, because there is no last line to end.
  const std::vector<Case> cases = {
      {"absent stays absent", std::nullopt, false, std::nullopt},
      {"empty file", "", false, "{\"s\":1}\n"},
      {"ends with a newline", "{\"s\":0}\n", false, "{\"s\":0}\n{\"s\":1}\n"},
      {"last line unterminated", "{\"s\":0}", false, "{\"s\":0}\n{\"s\":1}\n"},
      {"symbolic link ignored", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operationfixture::RemoveTree(journal);
    const std::string real = dir.Join("real.jsonl");
    operationfixture::RemoveTree(real);
    // For the link row the content goes to the real file and the journal name only points to it.
    if (c.before) WriteFile(c.symlink ? real : journal, *c.before);
    if (c.symlink) { ASSERT_EQ(::symlink(real.c_str(), journal.c_str()), 0); }
    appendJournalLine(SystemFileCalls(), journal, "{\"s\":1}");
    if (c.symlink) {
      // The function returns nothing, so a refused link shows only in the unchanged target.
      EXPECT_EQ(ReadFile(real), *c.before);
    } else if (c.after) {
      EXPECT_EQ(ReadFile(journal), *c.after);
    } else {
      EXPECT_FALSE(Exists(journal));
    }
  }
}

TEST(OpenOrCreateAppendFileTest, CreatesAppendsAndRefusesLinks) {
  TempDir dir;
  const std::string path = dir.Join("log");
  {
    // The block closes the first descriptor. The next call then finds the name taken and goes
    // through the branch for existing files.
    auto created = openOrCreateAppendFile(SystemFileCalls(), path);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    ASSERT_EQ(::write(created->get(), "a", 1), 1);
  }
  {
    auto existing = openOrCreateAppendFile(SystemFileCalls(), path);
    ASSERT_TRUE(existing.ok()) << existing.error().Message();
    ASSERT_EQ(::write(existing->get(), "b", 1), 1);
  }
  // Both bytes are there only if the second open neither truncated the file nor wrote from its
  // start.
  EXPECT_EQ(ReadFile(path), "ab");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the group and other bits are checked, because the umask could still clear owner bits.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto refused = openOrCreateAppendFile(SystemFileCalls(), link);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errNotOwnedFile())) << refused.error().Message();
  const std::string dangling = dir.Join("dangling");
  // O_CREAT without O_EXCL could create the target of a dangling link. The link has to be refused
  // like any other, and "nowhere" must stay absent.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);
  refused = openOrCreateAppendFile(SystemFileCalls(), dangling);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errNotOwnedFile())) << refused.error().Message();
  EXPECT_FALSE(Exists(dir.Join("nowhere")));
  EXPECT_EQ(ReadFile(path), "ab");
}

}  // namespace
}  // namespace operation
