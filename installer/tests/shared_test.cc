#include "shared.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace dovranel {
namespace {

// The kind of an operating-system failure is set once, from its errno, and no annotation
// changes it: callers decide on the kind however many contexts the error has gathered.
TEST(ErrorKinds, AnnotationKeepsKindAndErrnoAndChangesOnlyTheText) {
  struct Case {
    int errno_value;
    ErrorKind kind;
    bool permanent;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound, false},
      {ENOTDIR, ErrorKind::NotFound, false},
      {EACCES, ErrorKind::PermissionDenied, false},
      {EEXIST, ErrorKind::AlreadyExists, false},
      {EINTR, ErrorKind::Interrupted, false},
      {ELOOP, ErrorKind::InvalidInput, false},
      {EIO, ErrorKind::Other, false},
      {ENOSPC, ErrorKind::Other, false},
      {ENAMETOOLONG, ErrorKind::Permanent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errno_value);
    const Error e = Error::from_errno(c.errno_value);
    EXPECT_EQ(e.text(), std::string(strerror(c.errno_value)) + " (os error " +
                            std::to_string(c.errno_value) + ")");
    Result<int> failed = e;
    Result<int> twice = ann_err(ann_err(failed, "inner step"), "outer step");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().text(), "outer step: inner step: " + e.text());
    EXPECT_EQ(twice.error().kind(), c.kind);
    EXPECT_EQ(twice.error().os_error(), c.errno_value);
    EXPECT_EQ(twice.error().is_permanent(), c.permanent);
    Error value = ann_err(e, "reading length");
    EXPECT_EQ(value.text(), "reading length: " + e.text());
    EXPECT_EQ(value.kind(), c.kind);
  }
  Error permanent = ann_err(permanent_error("blob was not bytes"), "Write f");
  EXPECT_EQ(permanent.text(), "Write f: blob was not bytes");
  EXPECT_TRUE(permanent.is_permanent());
  EXPECT_EQ(permanent.os_error(), 0);
}

TEST(ErrorKinds, AnnotationPassesSuccessUntouched) {
  Result<std::string> ok = std::string("value");
  Result<std::string> out = ann_err(std::move(ok), "reading length");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "value");
  Status done = ann_err(Status(), "flushing");
  EXPECT_TRUE(done.ok());
}

// A setting in the environment counts only when it holds something: unset and "NAME=" both
// leave the built-in value, and a value is taken as it is, spaces included.
TEST(EnvSetting, SetAndNotEmptyElseTheBuiltInValue) {
  constexpr const char* kName = "DOVRANEL_TEST_ENV_SETTING";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"https://example.test/api/", "https://example.test/api/"},
      {" ", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ASSERT_EQ(::setenv(kName, c.value, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(env_setting(kName), c.expected);
    EXPECT_EQ(env_setting_or(kName, "built-in"), c.expected.value_or("built-in"));
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace dovranel
