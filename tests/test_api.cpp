// The lifecycle flag, the error text and its 1,023-character cut.
#include "testutil.h"
#include "error.h"
#include "quarvel.h"

TEST(Api, RepairBeforeInitFailsWithoutTouchingFiles)
{
    // Another test in the same program may have left the library initialised, so the flag is
    // cleared first.
    quarvel_cleanup();
    qt::TempDir d;
    std::string out = d.file("out.pdf");
    // The input path does not exist, so the expected message can come only if the flag is tested
    // before the input is opened.
    EXPECT_EQ(quarvel_fix("/nonexistent/in.pdf", out.c_str()), 0);
    EXPECT_STREQ(quarvel_last_error(), "call quarvel_init first");
    EXPECT_EQ(quarvel_rebuild_xref("/nonexistent/in.pdf", out.c_str()), 0);
    EXPECT_STREQ(quarvel_last_error(), "call quarvel_init first");
    EXPECT_FALSE(qt::file_exists(out));
}

TEST(Api, InitClearsErrorAndCleanupReturnsToUninitialised)
{
    quarvel_cleanup();
    // This call fails for want of initialisation and leaves a message, so that there is something
    // for quarvel_init to clear.
    quarvel_fix("a", "b");
    ASSERT_STRNE(quarvel_last_error(), "");
    EXPECT_EQ(quarvel_init(), 1);
    EXPECT_STREQ(quarvel_last_error(), "");
    EXPECT_EQ(quarvel_init(), 1);  // again: harmless
    quarvel_cleanup();
    EXPECT_STREQ(quarvel_last_error(), "");
    EXPECT_EQ(quarvel_rebuild_xref("a", "b"), 0);
    EXPECT_STREQ(quarvel_last_error(), "call quarvel_init first");
}

TEST(Api, LastErrorIsAlwaysTheSameBuffer)
{
    // These compare the pointers, not the text.
    EXPECT_EQ(quarvel_last_error(), quarvel_last_error());
    EXPECT_NE(quarvel_last_error(), nullptr);
}

TEST(Api, SetErrorCutsAt1023Characters)
{
    std::string longpath(1100, 'x');
    set_error("cannot open %s", longpath.c_str());
    // The prefix "cannot open " has 12 characters, so the whole text would be 1,112 long; the cut
    // leaves 1,011 of the 1,100 x's.
    EXPECT_EQ(strlen(quarvel_last_error()), 1023u);
    EXPECT_EQ(std::string(quarvel_last_error()).rfind("cannot open ", 0), 0u);
    set_error("short %d", 5);
    EXPECT_STREQ(quarvel_last_error(), "short 5");
}
