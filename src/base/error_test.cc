/*
 * Exercises the error helpers and Result together: chains are built by wrapping, joining or
 * attaching a cause, then searched by identity, by type and by errno. Two sentinels with equal
 * text show that a match depends on the error object and not on its message. The last test sends
 * values and failures through two small integer helpers, so an error made in the inner one must
 * reach the outer one's caller with its identity intact.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace base {
namespace {

const Error& errSentinel() {
  // The static is built on the first call and the same object is returned after that, which gives
  // Is a stable identity to look for.
  static const Error err = NewError("sentinel failure");
  return err;
}

const Error& errOther() {
  static const Error err = NewError("sentinel failure");  // same text, different identity
  return err;
}

class PayloadError final : public ErrorNode {
 public:
  explicit PayloadError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "rejected: " + code_; }
  std::string_view TypeName() const override { return "test.PayloadError"; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Is(none, errSentinel()));
}

TEST(ErrorTest, IdentityThroughWrapJoinAndWithCause) {
  Error wrapped = Wrap("open operation", Wrap("read state", errSentinel()));
  EXPECT_EQ(wrapped.Message(), "open operation: read state: sentinel failure");
  EXPECT_TRUE(Is(wrapped, errSentinel()));
  EXPECT_FALSE(Is(wrapped, errOther()));

  // Unlike Wrap, WithCause does not add the cause's text to the message, so only the chain can
  // reveal the sentinel here.
  Error free_text = WithCause("updater process not found: pid 42", errSentinel());
  EXPECT_EQ(free_text.Message(), "updater process not found: pid 42");
  EXPECT_TRUE(Is(free_text, errSentinel()));

  // Empty entries are dropped: four inputs leave two causes, with one message line for each.
  Error joined = Join({Error(), Wrap("a", errOther()), Error(), free_text});
  EXPECT_EQ(joined.Message(), "a: sentinel failure\nupdater process not found: pid 42");
  EXPECT_TRUE(Is(joined, errSentinel()));
  EXPECT_TRUE(Is(joined, errOther()));
  EXPECT_EQ(joined.Causes().size(), 2u);
}

TEST(ErrorTest, JoinOfNothingIsEmpty) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, TypedPayloadAndSystemStructure) {
  // The payload lies one level below the wrapper, so As has to walk the chain to find it.
  Error payload = Wrap("outer", Error(std::make_shared<PayloadError>("INVALID_JSON")));
  const PayloadError* p = As<PayloadError>(payload);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code(), "INVALID_JSON");
  EXPECT_EQ(As<PayloadError>(errSentinel()), nullptr);

  Error file = Wrap("store", PathErr("open", "/tmp/x", ENOENT));
  EXPECT_EQ(file.Message(), "store: open /tmp/x: no such file or directory");
  const PathError* pe = As<PathError>(file);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "open");
  EXPECT_EQ(pe->path(), "/tmp/x");
  EXPECT_EQ(ErrnoOf(file), ENOENT);
  EXPECT_TRUE(IsErrno(file, ENOENT));
  EXPECT_FALSE(IsErrno(file, EEXIST));

  Error call = SyscallErr("flock", EWOULDBLOCK);
  EXPECT_EQ(As<SyscallError>(call)->call(), "flock");
  EXPECT_EQ(call.TypeName(), "os.SyscallError");

  Error link = LinkErr("link", "/a", "/b", EEXIST);
  EXPECT_EQ(link.Message(), "link /a /b: file exists");
  EXPECT_EQ(As<LinkError>(link)->new_path(), "/b");
}

Result<int> half(int v) {
  if (v % 2) return errSentinel();
  return v / 2;
}

// Halves twice and stops at the first odd number. 8 gives 4, then 2; 6 gives 3, whose failure
// returns before *out is assigned, so the caller's old value stays.
Error quarter(int v, int* out) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(*out, half(h));
  return Error();
}

TEST(ResultTest, ValueOrError) {
  int out = 0;
  EXPECT_FALSE(quarter(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(Is(quarter(6, &out), errSentinel()));
  Result<int> r = half(3);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), errSentinel()));
}

}  // namespace
}  // namespace base
