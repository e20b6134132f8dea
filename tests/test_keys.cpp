// Key name correction: the cut to the outermost dictionary (hex strings as
// one piece), the one-edit correction against the known words, and the
// narrow rules that keep names such as /Font1 and /Typ as they are.
#include "testutil.h"

namespace {

struct Case {
    const char *name;
    std::string in;
    std::string out;
};

std::string clean(const std::string &in)
{
    uint64_t n = 0;
    char *t = clean_dict_text(in.c_str(), &n);
    if (!t)
        return "<null>";
    std::string r(t, n);
    EXPECT_EQ(strlen(t), n);
    qv_free(t);
    return r;
}

const Case kCorrection[] = {
    {"mixed dictionary",
     "<</ColorSpac /Font1 /Typ3 /Pag3 /Kid5 /C0unt /Count1 /Typ /ColorSpac3>>",
     "<</ColorSpace /Font1 /Type /Page /Kids /Count /Count1 /Typ /ColorSpace>>"},
    {"word and digit is its own name, next word wins", "/Page1", "/Pages"},
    {"two edits away", "/Page12", "/Page12"},
    {"digit for a letter", "/P4ge", "/Page"},
    {"Image", "/Imag3", "/Image"},
    {"Form", "/F0rm", "/Form"},
    {"URI", "/UR1", "/URI"},
    {"Width", "/Widt1", "/Width"},
    {"short word needs a digit", "/URl", "/URl"},
    {"long word without digit", "/ViewerPreference", "/ViewerPreferences"},
    {"FlateDecode", "/FlateDecod", "/FlateDecode"},
    {"JBIG2Decode", "/JBIG2Decod", "/JBIG2Decode"},
    {"ASCII85Decode", "/ASCII85Decod", "/ASCII85Decode"},
    {"long word and digit stays", "/FlateDecode1", "/FlateDecode1"},
    {"long word and digits stays", "/ViewerPreferences1", "/ViewerPreferences1"},
    {"token ends at #", "/Typ3#20", "/Type#20"},
    {"underscore belongs to the token", "/Typ3_", "/Typ3_"},
    {"plus belongs to the token, no digit", "/Fo+nt", "/Fo+nt"},
    {"no letter", "/123", "/123"},
    {"no letter with underscore", "/_1", "/_1"},
    {"names in strings too", "(/Typ3) /Lengt4 <</Type/Pag3>>", "(/Type) /Length <</Type/Page>>"},
    {"known word unchanged", "<</Type /Page /Kids [] /Count 0>>", "<</Type /Page /Kids [] /Count 0>>"},
    {"case matters", "/type3", "/type3"},
    {"token ends at a high byte", "/Kid5\xFFx", "/Kids\xFFx"},
    {"empty token", "/ /Typ3", "/ /Type"},
    {"deletion", "/Len3gth", "/Length"},
    {"insertion into a long word", "/ColorSpce", "/ColorSpace"},
    {"empty", "", ""},
    {"one byte", "x", "x"},
    {"slash alone", "/", "/"},
    {"slash at the end", "<</A 1 /", "<</A 1 /"},
    {"token longer than any word", "/" + std::string(200, 'a') + "1", "/" + std::string(200, 'a') + "1"},
};

TEST(CleanDictText, Correction)
{
    for (const Case &c : kCorrection)
        EXPECT_EQ(clean(c.in), c.out) << c.name;
}

const Case kCut[] = {
    {"trailing text dropped", "<< /A << /B 1 >> >> trailing >> x", "<< /A << /B 1 >> >>"},
    {"text before the first << kept", "x >> << /K1ds [1 0 R] >> >>", "x >> << /Kids [1 0 R] >>"},
    {"stream data dropped", "<</Length 3>>stream\nabc\nendstream", "<</Length 3>>"},
    {"never closed: whole text", "<</A <</B 1>>", "<</A <</B 1>>"},
    {"hex string before the close", "<</ID <4142>>>", "<</ID <4142>>>"},
    {"hex string, then stream", "<</ID <4142>>>stream\nxyz", "<</ID <4142>>>"},
    {"empty hex string", "<</A <>>> tail", "<</A <>>>"},
    {"hex string with blanks", "<</A <41 42>>> tail", "<</A <41 42>>>"},
    {"hex strings in an array", "<</ID [<01><02>]>> x", "<</ID [<01><02>]>>"},
    {"< in a literal string is no hex string", "<</A (x<y) /B 1>> tail", "<</A (x<y) /B 1>>"},
    {"literal strings not recognised", "<</A (>>) /B 1>>", "<</A (>>"},
    {"hex string never closed", "<</A <41", "<</A <41"},
};

TEST(CleanDictText, Cut)
{
    for (const Case &c : kCut)
        EXPECT_EQ(clean(c.in), c.out) << c.name;
}

TEST(CleanDictText, NullTextIsEmpty)
{
    char *t = clean_dict_text(nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    qv_free(t);
}

TEST(CleanDictText, ManyNames)
{
    // Every corrected name may grow by one byte: the output must hold them
    // all. "/Kid" without a digit stays, "/Kid5" becomes "/Kids".
    std::string in = "<<", want = "<<";
    for (int i = 0; i < 5000; i++) {
        in += (i % 2) ? "/Kid5" : "/Kid";
        want += (i % 2) ? "/Kids" : "/Kid";
    }
    EXPECT_EQ(clean(in + ">>"), want + ">>");
    std::string grow = "<<", grown = "<<";
    for (int i = 0; i < 5000; i++) {
        grow += "/FlateDecod";
        grown += "/FlateDecode";
    }
    EXPECT_EQ(clean(grow + ">>"), grown + ">>");
}

TEST(CleanDictText, AllocationFailureGivesNullAndHoldsNothing)
{
    int64_t live = g_alloc_live;
    {
        qt::AllocFail f(1);
        EXPECT_EQ(clean_dict_text("<</Typ3 /Page>>", nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
}

}  // namespace
