/*
 * Tests the service layer and the administration command against a fake table of native functions.
 * The fakes note what they were asked in the current test's fakeNative and answer from it; the
 * fixture points the shared pointer at that record before a test and clears it afterwards. A test
 * sets the wanted answer first, calls the code, then compares the call list, the returned values
 * and the number of record releases. The name rule is tested without the fixture, since it makes
 * no native call.
 */
#include "appservice/appservice.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace appservice {
namespace {

// What the fake native layer was asked and what it answers. Function pointers cannot capture, so
// the fake keeps one record per test.
struct fakeNative {
  std::vector<std::string> calls;
  long status = 0;
  // 1 makes the fake operations succeed; any other value makes them fail and fill the error
  // record.
  int result = 1;
  const char* domain = nullptr;
  long code = 0;
  const char* message = nullptr;
  int freed = 0;
};
// Null outside an AppServiceTest, so the functions of fakeCalls may run only while such a test
// does.
fakeNative* fake = nullptr;

// Copies to the heap because the fake errorFree passes the texts to free; null stays null to stand
// for a missing text.
char* copy(const char* s) { return s ? ::strdup(s) : nullptr; }

// Ends the fake operations that take an error record: on 1 the record stays untouched, otherwise
// it is filled as a refusal. The result is returned either way.
int fail(FenraServiceError* error) {
  if (fake->result != 1) {
    error->domain = copy(fake->domain);
    error->code = fake->code;
    error->message = copy(fake->message);
  }
  return fake->result;
}

const nativeCalls fakeCalls{
    .status =
        [](const char* name) {
          fake->calls.push_back(std::string("status ") + name);
          return fake->status;
        },
    .registerService =
        [](const char* name, FenraServiceError* error) {
          fake->calls.push_back(std::string("register ") + name);
          return fail(error);
        },
    .unregisterService =
        [](const char* name, FenraServiceError* error) {
          fake->calls.push_back(std::string("unregister ") + name);
          return fail(error);
        },
    .openSettings =
        [] {
          fake->calls.push_back("openSettings");
          return 1;
        },
    .errorFree =
        [](FenraServiceError* error) {
          ++fake->freed;
          std::free(error->domain);
          std::free(error->message);
          error->domain = error->message = nullptr;
        },
    .createRegistry =
        [](FenraServiceError* error) {
          fake->calls.push_back("create");
          return fail(error);
        },
    .approve =
        [](const char* name, char* approval, FenraServiceError* error) {
          fake->calls.push_back(std::string("approve ") + name);
          if (fake->result == 1) std::strcpy(approval, R"({"label":"com.example.helper","plistDigest":"ab"})");
          return fail(error);
        },
    .revoke =
        [](const char* name, FenraServiceError* error) {
          fake->calls.push_back(std::string("revoke ") + name);
          return fail(error);
        },
};

// GoogleTest builds a new fixture object for each test, so native_ starts with its defaults and no
// call list carries over.
class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &native_; }
  void TearDown() override { fake = nullptr; }
  fakeNative native_;
  Service service_{fakeCalls};
};

TEST_F(AppServiceTest, QueryPassesTheValueThrough) {
  // 4, -2 and 1 << 40 lie outside the named statuses; the last also shows that the value is not
  // cut to 32 bits on the way.
  for (long value : {-1L, 0L, 1L, 2L, 3L, 4L, -2L, 1L << 40}) {
    SCOPED_TRACE(value);
    native_.status = value;
    EXPECT_EQ(static_cast<int64_t>(service_.Query("a.plist")), value);
  }
  EXPECT_EQ(native_.calls.back(), "status a.plist");
}

// The rows with kinds 2 and -1 set a successful native result, so their failure can come only from
// the check of the kind.
TEST_F(AppServiceTest, RunOperation) {
  const struct {
    const char* name;
    int kind;
    int result;
    std::vector<std::string> calls;
    bool failed;
  } cases[] = {
      {"register accepted", operationRegister, 1, {"register x.plist"}, false},
      {"register refused", operationRegister, 0, {"register x.plist"}, true},
      {"unregister accepted", operationUnregister, 1, {"unregister x.plist"}, false},
      {"unregister refused", operationUnregister, 0, {"unregister x.plist"}, true},
      {"unknown kind", 2, 1, {}, true},
      {"negative kind", -1, 1, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per row; otherwise calls and freed would add up across the table.
    native_ = fakeNative{};
    native_.result = c.result;
    native_.domain = "org.example.registry";
    native_.code = -7;
    native_.message = "refused here";
    const std::optional<OperationError> err = service_.runOperation(c.kind, "x.plist");
    EXPECT_EQ(native_.calls, c.calls);
    ASSERT_EQ(err.has_value(), c.failed);
    if (!c.failed) continue;
    if (c.calls.empty()) {
      // No native call, an empty error.
      EXPECT_EQ(err->Domain, "");
      EXPECT_EQ(err->Code, 0);
      EXPECT_EQ(err->Message, "");
      EXPECT_EQ(native_.freed, 0);
    } else {
      EXPECT_EQ(err->Domain, "org.example.registry");
      EXPECT_EQ(err->Code, -7);
      EXPECT_EQ(err->Message, "refused here");
      EXPECT_EQ(native_.freed, 1);
    }
  }
}

// Null domain and message must become empty strings while the code 3 is kept, and the record is
// still released once.
TEST_F(AppServiceTest, RefusalWithoutTexts) {
  native_.result = 0;
  native_.code = 3;
  const std::optional<OperationError> err = service_.runOperation(operationRegister, "x.plist");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Domain, "");
  EXPECT_EQ(err->Code, 3);
  EXPECT_EQ(err->Message, "");
  EXPECT_EQ(native_.freed, 1);
}

TEST_F(AppServiceTest, OpenSettingsIsAlwaysTrue) {
  EXPECT_TRUE(service_.OpenSettings());
  EXPECT_EQ(native_.calls, std::vector<std::string>{"openSettings"});
}

// The last row gives its length, 8, because a plain literal would end at the zero byte and test
// only x. The row a..b.plist fits the pattern and fails on the two dots alone.
TEST(PlistNameTest, Rule) {
  const std::string longest = std::string(122, 'a') + ".plist";  // 128 bytes
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.plist", true},
      {"x.y-z.plist", true},
      {"com.zantor.document.updater.helper.v2.plist", true},
      {"0.plist", true},
      {longest, true},
      {"a" + longest, false},  // 129 bytes
      {"Helper.plist", false},
      {"-x.plist", false},
      {"x-.plist", false},
      {"a..b.plist", false},
      {".plist", false},
      {"x.PLIST", false},
      {"x.plist.bak", false},
      {"x", false},
      {"", false},
      {"a/b.plist", false},
      {"../x.plist", false},
      {"x_y.plist", false},
      {std::string("x\0.plist", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidPlistName(c.name), c.valid);
  }
}

// Rows stopped by a check before the native call keep the result 1 and expect an empty call list,
// which shows that the refusal came from the command and not from the fake.
TEST_F(AppServiceTest, Administration) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    unsigned uid;
    int result;
    int code;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
  } cases[] = {
      {"approve", {"approve", "x.plist"}, 0, 1, 0, {"approve x.plist"},
       "approved x.plist {\"label\":\"com.example.helper\",\"plistDigest\":\"ab\"}\n", ""},
      {"revoke", {"revoke", "x.plist"}, 0, 1, 0, {"revoke x.plist"}, "revoked x.plist\n", ""},
      {"init", {"init"}, 0, 1, 0, {"create"}, "service registry ready\n", ""},
      {"approve refused", {"approve", "x.plist"}, 0, 0, 65, {"approve x.plist"}, "",
       "service approve x.plist: refused here\n"},
      {"not root", {"approve", "x.plist"}, 1000, 1, 65, {}, "",
       "service approve: only root may administer services\n"},
      {"invalid name", {"approve", "../x.plist"}, 0, 1, 64, {}, "", "service approve: invalid service name\n"},
      {"no arguments", {}, 0, 1, 64, {}, "", "usage: fenra-install-helper service init | approve NAME | revoke NAME\n"},
      {"no name", {"approve"}, 0, 1, 64, {}, "", "usage: fenra-install-helper service init | approve NAME | revoke NAME\n"},
      {"extra argument", {"revoke", "x.plist", "y"}, 0, 1, 64, {}, "",
       "usage: fenra-install-helper service init | approve NAME | revoke NAME\n"},
      {"unknown word", {"Approve", "x.plist"}, 0, 1, 64, {}, "",
       "usage: fenra-install-helper service init | approve NAME | revoke NAME\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native_ = fakeNative{};
    native_.result = c.result;
    native_.message = "refused here";
    std::ostringstream out, err;
    EXPECT_EQ(runServiceAdministration(c.args, out, err, fakeCalls, c.uid), c.code);
    EXPECT_EQ(native_.calls, c.calls);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Only a refused native call leaves a record to release: the row "approve refused" makes one
    // call and expects 1, the rows with result 1 expect 0.
    EXPECT_EQ(native_.freed, c.result == 1 ? 0 : static_cast<int>(c.calls.size()));
  }
  // Output that cannot be written is an internal failure.
  native_ = fakeNative{};
  std::ostringstream broken;
  // The revoke itself succeeds here, so 70 comes from finish finding the stream failed and not
  // from a refusal, which would give 65.
  broken.setstate(std::ios::badbit);
  std::ostringstream err;
  EXPECT_EQ(runServiceAdministration({"revoke", "x.plist"}, broken, err, fakeCalls, 0), 70);
}

}  // namespace
}  // namespace appservice
