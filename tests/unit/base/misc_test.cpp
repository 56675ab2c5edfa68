/*
 * Checks small base helpers against fixed inputs and exact expected texts or flags: tab-column
 * alignment, lower-case errno texts, the Error and Result types with wrapping and a timeout kind,
 * the Panic thrown by AbortQuiet, Catch turning escaping exceptions into Errors, UTF-8 checks, and
 * LookPath over a colon-separated search path. Each test calls its helper directly. No state is
 * shared between the tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>

#include "base/catch.h"
#include "base/child_process.h"
#include "base/columns.h"
#include "base/error.h"
#include "base/oserror.h"
#include "base/panic.h"
#include "base/utf8.h"

using namespace orvidel::base;

TEST(Columns, PadsEveryTabCellToItsWidestPlusPadding) {
  // Every cell before a tab is padded to the widest cell of its column plus one blank, and the
  // cell after the last tab is left as is: "  a:" (4) and "  bbb:" (6) both become 7 wide, and "x"
  // and "yy" both become 3.
  EXPECT_EQ(AlignColumns("  a:\t1\tx\t(D)\n  bbb:\t-\tyy\t(C)\n"),
            "  a:   1 x  (D)\n"
            "  bbb: - yy (C)\n");
  // Widths count code points, not bytes.
  EXPECT_EQ(AlignColumns("\xc3\xa9\t1\nab\t2\n"), "\xc3\xa9  1\nab 2\n");
}

TEST(OsError, LowerCaseTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  // PathErrorText joins the operation, the path and the errno text as "op path: text".
  EXPECT_EQ(PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
}

TEST(Error, WrapAndText) {
  EXPECT_EQ(Error().String(), "<nil>");
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error("x"));
  // Wrap puts the new context in front of the old message, joined by ": ".
  EXPECT_EQ(Error("boom").Wrap("error installing update").message(), "error installing update: boom");
  // Wrapping an empty Error leaves it empty, so wrapping a result that may be ok never makes up a
  // failure.
  EXPECT_TRUE(Error().Wrap("x").ok());
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad");
}

TEST(Error, TheTimeoutKindGoesWithTheFailureThroughWrapAndLeavesTheTextAlone) {
  struct Case {
    Error err;
    std::string text;
    bool timeout;
  } cases[] = {
      {Error("timeout"), "timeout", false},
      {Error::Timeout("timeout"), "timeout", true},
      {Error::Timeout("lookup h: i/o timeout").Wrap("dial tcp"), "dial tcp: lookup h: i/o timeout", true},
      {Error("refused").Wrap("dial tcp"), "dial tcp: refused", false},
      {Error(), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.IsTimeout(), c.timeout) << c.text;
  }
  // Equality weighs the timeout kind as well as the text, and a wrapped timeout equals one built
  // directly with the joined text.
  EXPECT_NE(Error::Timeout("timeout"), Error("timeout"));
  EXPECT_TRUE(Error::Timeout("x").Wrap("y") == Error::Timeout("y: x"));
}

TEST(Panic, AbortThrowsWithItsMessage) {
  try {
    AbortQuiet("Unknown config key: Nope");
    // Reached only if AbortQuiet returns instead of throwing Panic.
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Unknown config key: Nope");
    EXPECT_FALSE(p.stack().empty());
  }
}

TEST(Catch, WhatEscapesAsAnExceptionBecomesAFailure) {
  struct Case {
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {[] {}, ""},
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw std::system_error(EMFILE, std::generic_category(), "eventfd_select_interrupter"); },
       "eventfd_select_interrupter: Too many open files"},
      {[] { throw 42; }, "unknown exception"},
  };
  // Catch gives an empty Error when the function returns normally, a std::exception's what() text
  // when one escapes (for a system_error that includes the system's own capitalised message,
  // unlike ErrnoText), and "unknown exception" for any other thrown value.
  for (const auto& c : cases) EXPECT_EQ(Catch(c.fn).message(), c.want);
  // A function that gives a failure itself passes it on.
  EXPECT_EQ(Catch([] { return Error("refused"); }).message(), "refused");
  EXPECT_TRUE(Catch([] { return Error(); }).ok());
  // An abort is no failure of one step: it goes on to the task's top level.
  EXPECT_THROW((void)Catch([] { AbortQuiet("programming error"); }), Panic);
}

TEST(UTF8, ValidityAndReplacement) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  // Each invalid byte counts as one, so "h", the two-byte "é" and "\xff" make 3.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff"), 3u);
}

TEST(LookPath, EmptySearchPathFindsNothing) {
  // "sh" exists in /bin; an empty search path must not fall back to the working directory.
  EXPECT_EQ(orvidel::base::LookPath("sh", ""), std::nullopt);
  // Entries are tried in order, and a directory that does not exist is passed over.
  EXPECT_EQ(orvidel::base::LookPath("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
  // An absolute name is returned as given, even with an empty search path.
  EXPECT_EQ(orvidel::base::LookPath("/bin/sh", ""), std::optional<std::string>("/bin/sh"));
}
