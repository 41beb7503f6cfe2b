/*
 * Checks that error texts and cause chains survive wrapping, formatting and joining, and that
 * Result carries either a value or an error. The sentinels at the top share one text, so only
 * identity can tell them apart. Half and Check are small producers for the Result cases.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include "pkg/base/result.h"

namespace vestrion::base {
namespace {

const Error ErrThing = Sentinel("thing: not found");
const Error ErrOther = Sentinel("thing: not found");  // same text, different identity

TEST(ErrorTest, SentinelThroughPrefixes) {
  const Error e1 = Wrap(ErrThing, "store: get %d", 7);
  // The chain is e3 to e2 to e1 to ErrThing, so Is has to descend three levels to find the
  // sentinel.
  const Error e2 = Errorf("handler: %w (after %d tries)", e1, 3);
  const Error e3 = Wrap(e2, "request");
  EXPECT_EQ(e3.Message(), "request: handler: store: get 7: thing: not found (after 3 tries)");
  EXPECT_TRUE(e3.Is(ErrThing));
  EXPECT_TRUE(e3.Is(e1));
  EXPECT_FALSE(e3.Is(ErrOther)) << "identity, not text";
  // %v formats the text but does not keep the cause reachable.
  EXPECT_FALSE(Errorf("flat: %v", e1).Is(ErrThing));
  EXPECT_TRUE(Errorf("flat: %v", e1).Message().ends_with("thing: not found"));
}

TEST(ErrorTest, CommandStyleFormatKeepsCauseInTheMiddle) {
  const Error exit = New("exit status 1");
  const Error e = Errorf("sshd -t: %w: %s", exit, "bad config line 3");
  EXPECT_EQ(e.Message(), "sshd -t: exit status 1: bad config line 3");
  EXPECT_TRUE(e.Is(exit));
}

TEST(ErrorTest, JoinKeepsEveryCauseAndSkipsEmpty) {
  const Error a = New("a failed");
  // ErrThing sits one level deeper than a, beneath the "b" prefix, so this also covers descent
  // through a joined error.
  const Error joined = Join({a, Error(), Wrap(ErrThing, "b")});
  EXPECT_EQ(joined.Message(), "a failed\nb: thing: not found");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(ErrThing));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, ErrnoTextsAndKinds) {
  struct Case {
    int Code;
    const char* Text;
  };
  const Case cases[] = {{ENOENT, "no such file or directory"},
                        {EEXIST, "file exists"},
                        {EDQUOT, "disk quota exceeded"},
                        {EACCES, "permission denied"},
                        {ENOTEMPTY, "directory not empty"}};
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.Code), c.Text);

  // The errno detail lies two levels down: Wrap holds the PathError, which holds the SysError that
  // carries ENOENT.
  const Error e = Wrap(PathError("open", "/etc/x", ENOENT), "config");
  EXPECT_EQ(e.Message(), "config: open /etc/x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));
  EXPECT_FALSE(e.Is(ErrExist));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  // EPERM and EACCES both count as ErrPermission.
  EXPECT_TRUE(SysError(EPERM).Is(ErrPermission));
}

Result<int> Half(int v) {
  // The Error converts to a failed Result, so no explicit wrapping is needed.
  if (v % 2 != 0) return Errorf("half: %d is odd", v);
  return v / 2;
}

Result<void> Check(bool ok) {
  if (!ok) return New("check failed");
  // For Result<void>, the empty braces mean success.
  return {};
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Half(8), 4);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "half: 3 is odd");
  EXPECT_TRUE(Check(true));
  EXPECT_FALSE(Check(false));
  // ErrorOf gives the empty error for a success, which tests as false.
  EXPECT_FALSE(ErrorOf(Half(8)));
}

}  // namespace
}  // namespace vestrion::base
