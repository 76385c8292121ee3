/*
 * Checks which command lines ParseInvocation accepts, which failure code each refusal gives, and
 * what an accepted one stores. A fixed parent pid is passed in, so the results do not depend on
 * the process running the tests. HasPrintLabels is tested apart, on labels parsed directly by
 * ParseLabels, because ParseInvocation does not ask for a complete set.
 */
#include "pagrel/arguments.h"

#include <gtest/gtest.h>

#include "pagrel/events.h"

namespace pagrel {
namespace {

// The accepted rows spell this number out as text, so a change here must be made there as well.
constexpr pid_t kParent = 4242;

// The row with owner "1" and labels "[]" breaks two rules and expects the owner code, which pins
// the order of the checks. "04242" is accepted because the parsed number is compared, not its
// spelling. The last row has none of the print labels and still passes.
TEST(ArgumentsTest, RefusalsInOrder) {
  // The rows keep string_views into this string, so it must outlive the table.
  const std::string labels = R"({"title":"T","actualSize":"A","shrinkToFit":"S","notice":"N"})";
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> want;
  } cases[] = {
      {"three in all", {"pagrel", "--inspect", "/a.pdf"}, kInvalidArguments},
      {"seven in all", {"pagrel", "--inspect", "/a.pdf", "t", "4242", labels, "x"}, kInvalidArguments},
      {"mode with a capital", {"pagrel", "--Print", "/a.pdf", "t"}, kInvalidArguments},
      {"unknown mode", {"pagrel", "print", "/a.pdf", "t"}, kInvalidArguments},
      {"relative path", {"pagrel", "--inspect", "a.pdf", "t"}, kInvalidArguments},
      {"empty path", {"pagrel", "--inspect", "", "t"}, kInvalidArguments},
      {"path not UTF-8", {"pagrel", "--inspect", "/a\xff.pdf", "t"}, kInvalidArguments},
      {"title not UTF-8", {"pagrel", "--inspect", "/a.pdf", "t\xc0\xaf"}, kInvalidArguments},
      {"owner zero", {"pagrel", "--inspect", "/a.pdf", "t", "0"}, kInvalidOwner},
      {"owner negative", {"pagrel", "--inspect", "/a.pdf", "t", "-4242"}, kInvalidOwner},
      {"owner with trailing letters", {"pagrel", "--inspect", "/a.pdf", "t", "4242abc"}, kInvalidOwner},
      {"owner with a plus", {"pagrel", "--inspect", "/a.pdf", "t", "+4242"}, kInvalidOwner},
      {"owner not the parent", {"pagrel", "--inspect", "/a.pdf", "t", "4243"}, kInvalidOwner},
      {"owner empty", {"pagrel", "--inspect", "/a.pdf", "t", ""}, kInvalidOwner},
      {"owner refused before labels", {"pagrel", "--inspect", "/a.pdf", "t", "1", "[]"}, kInvalidOwner},
      {"labels an array", {"pagrel", "--print", "/a.pdf", "t", "4242", "[]"}, kInvalidLabels},
      {"labels not JSON", {"pagrel", "--print", "/a.pdf", "t", "4242", "{title"}, kInvalidLabels},
      {"labels with trailing text", {"pagrel", "--print", "/a.pdf", "t", "4242", "{} {}"}, kInvalidLabels},
      {"labels not UTF-8", {"pagrel", "--print", "/a.pdf", "t", "4242", "{\"t\":\"\xff\"}"}, kInvalidLabels},
      {"inspect, no owner", {"pagrel", "--inspect", "/a.pdf", "t"}, std::nullopt},
      {"print with owner and labels", {"pagrel", "--print", "/a b/ä.pdf", "", "04242", labels}, std::nullopt},
      {"labels any object", {"pagrel", "--print", "/a.pdf", "t", "4242", R"({"x":[1.5,{"y":null}]})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvocationOutcome out = ParseInvocation(c.args, kParent);
    // Both sides are optionals: a nullopt row demands acceptance, and the other rows demand that
    // exact code.
    EXPECT_EQ(out.failure, c.want);
  }
}

TEST(ArgumentsTest, AcceptedInvocation) {
  InvocationOutcome out = ParseInvocation(
      {"pagrel", "--print", "/tmp/x.pdf", "Job", "4242", R"({"title":"Scale","notice":7,"extra":"e"})"}, kParent);
  // Stops the test here, since the checks below mean nothing for a refused command line.
  ASSERT_FALSE(out.failure);
  EXPECT_FALSE(out.invocation.inspect);
  EXPECT_EQ(out.invocation.path, "/tmp/x.pdf");
  EXPECT_EQ(out.invocation.title, "Job");
  EXPECT_EQ(out.invocation.owner, kParent);
  // Must be fatal, because the next lines dereference the optional.
  ASSERT_TRUE(out.invocation.labels);
  EXPECT_EQ(out.invocation.labels->Text("title"), "Scale");
  EXPECT_EQ(out.invocation.labels->Text("notice"), "");  // not a string

  // Owner and labels stay unset when their arguments are left out, which differs from labels given
  // as an empty object.
  InvocationOutcome inspect = ParseInvocation({"pagrel", "--inspect", "/x.pdf", "Job"}, kParent);
  ASSERT_FALSE(inspect.failure);
  EXPECT_TRUE(inspect.invocation.inspect);
  EXPECT_FALSE(inspect.invocation.owner);
  EXPECT_FALSE(inspect.invocation.labels);
}

// Every row is a valid object, so only HasPrintLabels decides. A missing key, an empty string,
// true and null all reach it as empty text, and the extra member changes nothing.
TEST(ArgumentsTest, PrintNeedsFourNonEmptyStringLabels) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {R"({"title":"T","actualSize":"A","shrinkToFit":"S","notice":"N","other":1})", true},
      {R"({"title":"T","actualSize":"A","shrinkToFit":"S"})", false},
      {R"({"title":"T","actualSize":"A","shrinkToFit":"S","notice":""})", false},
      {R"({"title":"T","actualSize":"A","shrinkToFit":true,"notice":"N"})", false},
      {R"({"title":null,"actualSize":"A","shrinkToFit":"S","notice":"N"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<Labels> labels = ParseLabels(c.json);
    ASSERT_TRUE(labels);
    EXPECT_EQ(HasPrintLabels(*labels), c.want);
  }
}

}  // namespace
}  // namespace pagrel
