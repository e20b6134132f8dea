// Key name correction: the cut to the outermost dictionary (hex strings as
// one piece), the one-edit correction against the known words, and the
// narrow rules that keep names such as /Font1 and /Typ as they are.
#include <algorithm>

#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"

namespace {

// One row of the tables below: in goes through clean(), the result must equal out, and name labels
// a failure. The std::string members let a row compute its text, as the 200-letter token does.
struct Case {
    const char *name;
    std::string in;
    std::string out;
};

// Runs clean_dict_text on a copyable string and releases its buffer with qv_free, so the table
// tests can compare plain values. The input is passed by c_str(), so it ends at its first zero
// byte.
std::string clean(const std::string &in)
{
    uint64_t n = 0;
    char *t = clean_dict_text(in.c_str(), &n);
    // A null result becomes a visible marker, since building a std::string from a null pointer is
    // undefined.
    if (!t)
        return "<null>";
    // The copy uses the reported length and the next check compares that length with the
    // terminator, so a wrong count or a zero byte inside the text is noticed.
    std::string r(t, n);
    EXPECT_EQ(strlen(t), n);
    qv_free(t);
    return r;
}

// Many rows are bare names without <<. No dictionary closes in them, so the cut keeps the whole
// text and the row tests the correction alone. In "/Page1" the word Page is ruled out because only
// a digit follows it, but Pages is one changed byte away and wins; "/Count1" has no such second
// word and stays.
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
    {"no names in comments", "<</A 1 % /Typ3 /Lengt4\n/Typ3 1>>", "<</A 1 % /Typ3 /Lengt4\n/Type 1>>"},
    {"comment ends at CR", "<<%/Typ3\r/Typ3 1>>", "<<%/Typ3\r/Type 1>>"},
    {"% inside a string is no comment", "<</T (50% /Typ3) /Typ3 1>>", "<</T (50% /Type) /Type 1>>"},
    {"( inside a comment is no string", "<<% (\n/Typ3 % /Typ3\n>>", "<<% (\n/Type % /Typ3\n>>"},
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
    // Names the PDF standard defines stay, although one edit from a word.
    {"StructParent of an annotation", "<</Type /Annot /StructParent 1 /P 3 0 R>>",
     "<</Type /Annot /StructParent 1 /P 3 0 R>>"},
    {"page label type", "<</Type /PageLabel /S /D>>", "<</Type /PageLabel /S /D>>"},
    {"usage rights signature", "<</Perms <</UR3 5 0 R>>>>", "<</Perms <</UR3 5 0 R>>>>"},
    {"a damaged standard name is still corrected", "/StructParent5", "/StructParents"},
};

TEST(CleanDictText, Correction)
{
    for (const Case &c : kCorrection)
        EXPECT_EQ(clean(c.in), c.out) << c.name;
}

// The cut ends right after the >> that closes the first <<. In "<</ID <4142>>>" the first >
// belongs to the hex string and the last two close the dictionary, giving all 14 bytes; taking the
// first >> as the close would stop at 13. A text whose outermost dictionary never closes is kept
// whole.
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
    {"literal string hides a close", "<</A (>>) /B 1>> tail", "<</A (>>) /B 1>>"},
    {"nested literal string hides a close", "<</A (a(>>)b>>) /B 1>> tail", "<</A (a(>>)b>>) /B 1>>"},
    {"escaped parenthesis in a literal string", "<</A (a\\) >>) /B 1>> tail", "<</A (a\\) >>) /B 1>>"},
    {"literal string never closed", "<</A (x>> tail", "<</A (x>> tail"},
    {"hex string never closed", "<</A <41", "<</A <41"},
};

TEST(CleanDictText, Cut)
{
    for (const Case &c : kCut)
        EXPECT_EQ(clean(c.in), c.out) << c.name;
}

// Null is accepted for both the text and the length pointer, and the result is still an allocated
// empty string that the caller frees.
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
    // all. "/Kid" without a digit stays, "/Kid5" becomes "/Kids". The
    // names stand in an array: as entries, a key written twice would go.
    std::string in = "<</K [", want = "<</K [";
    for (int i = 0; i < 5000; i++) {
        in += (i % 2) ? "/Kid5" : "/Kid";
        want += (i % 2) ? "/Kids" : "/Kid";
    }
    EXPECT_EQ(clean(in + "]>>"), want + "]>>");
    std::string grow = "<</K [", grown = "<</K [";
    for (int i = 0; i < 5000; i++) {
        grow += "/FlateDecod";
        grown += "/FlateDecode";
    }
    EXPECT_EQ(clean(grow + "]>>"), grown + "]>>");
}

TEST(CleanDictText, AllocationFailureGivesNullAndHoldsNothing)
{
    // The counter is read before the failing call and compared after the guard's scope has ended,
    // so a buffer kept on the failure path would show as a difference.
    int64_t live = g_alloc_live;
    {
        qt::AllocFail f(1);
        EXPECT_EQ(clean_dict_text("<</Typ3 /Page>>", nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
}

// The correction read plainly from its rules: every word measured against
// every name by a full edit-distance table, no word skipped in advance.
const char *const kWords[] = {
    "Catalog", "Pages", "Page", "Parent", "Kids", "Count", "MediaBox", "CropBox", "TrimBox", "BleedBox",
    "ArtBox", "Contents", "Resources", "ProcSet", "XObject", "Image", "Font", "FontDescriptor", "Type",
    "Subtype", "Length", "Filter", "FlateDecode", "ASCII85Decode", "ASCIIHexDecode", "LZWDecode", "DCTDecode",
    "JBIG2Decode", "JPXDecode", "Width", "Height", "ColorSpace", "ICCBased", "DeviceRGB", "DeviceGray",
    "DeviceCMYK", "CalRGB", "CalGray", "Pattern", "Separation", "DeviceN", "Indexed", "BitsPerComponent",
    "First", "Size", "Root", "Info", "Name", "BBox", "Matrix", "Form", "Shading", "ExtGState", "Group",
    "SMask", "Rotate", "ViewerPreferences", "PageLabels", "OpenAction", "MarkInfo", "StructTreeRoot", "Lang",
    "URI", "Border", "StructParents",
};

// Cell d[r][c] holds the fewest edits that turn the first r bytes of a into the first c bytes of
// b, and the last cell is the answer. For "Pag3" and "Page" three bytes match at no cost and the
// fourth is replaced, which gives 1.
size_t levenshtein(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty prefix each byte costs one removal or one insertion; the main loop reads
    // this first row and column.
    for (size_t r = 0; r <= a.size(); r++)
        d[r][0] = r;
    for (size_t c = 0; c <= b.size(); c++)
        d[0][c] = c;
    // The three choices are replacing a byte (free when both are equal), dropping one from a and
    // inserting one from b.
    for (size_t r = 1; r <= a.size(); r++)
        for (size_t c = 1; c <= b.size(); c++)
            d[r][c] = std::min({d[r - 1][c - 1] + (a[r - 1] != b[c - 1]), d[r - 1][c] + 1, d[r][c - 1] + 1});
    return d[a.size()][b.size()];
}

// The standard names read by a linear search of the library's table.
bool plain_is_standard(const std::string &tok)
{
    int n = 0;
    const char *const *names = standard_names(&n);
    for (int i = 0; i < n; i++)
        if (tok == names[i])
            return true;
    return false;
}

// The reference for a single token: it returns the chosen word, or the token itself when no word
// qualifies or the token is a standard name.
std::string plain_word(const std::string &tok)
{
    // The casts matter because isalpha and isdigit are undefined for negative char values, which
    // bytes above 127 can be.
    bool letter = false, digit = false;
    for (char ch : tok) {
        letter |= isalpha((unsigned char)ch) != 0;
        digit |= isdigit((unsigned char)ch) != 0;
    }
    if (!letter)
        return tok;
    const char *best = nullptr;
    int best_cost = 0;
    for (const char *w : kWords) {
        std::string word = w;
        // Lengths that differ by two or more cannot be one edit apart. The bounds add 1 instead of
        // subtracting, since an unsigned size of 0 would wrap.
        if (tok.size() > 128 || word.size() > 128 || tok.size() > word.size() + 1 || word.size() > tok.size() + 1)
            continue;
        // A distance of 0 is passed over too, so an exact word is not its own candidate. "Page"
        // still comes back unchanged: Pages is one edit away, but the digit rule below rejects it.
        if (levenshtein(tok, word) != 1)
            continue;
        // A word followed only by digits is a name of its own, so "Font1" does not become Font.
        // Other words are still tried for the same token.
        if (tok.size() > word.size() && digit && tok.compare(0, word.size(), word) == 0 &&
            tok.find_first_not_of("0123456789", word.size()) == std::string::npos)
            continue;
        // Without a digit in the token only words of ten or more letters count: "ColorSpac"
        // becomes ColorSpace, while "Typ" stays.
        if (!digit && word.size() <= 9)
            continue;
        // The lower cost wins, and on equal cost the word that comes first in kWords stays,
        // because the comparison is strict.
        int cost = (word == "Page" || word == "Pages" || word == "Image" || word == "Form") ? 2 : 1;
        if (!best || cost < best_cost) {
            best = w;
            best_cost = cost;
        }
    }
    // This overrides a match already found. "StructParent" is one edit from StructParents and
    // would be changed without it, while "StructParent5" is not in the table and is corrected.
    if (plain_is_standard(tok))
        return tok;
    return best ? best : tok;
}

// The reference for a whole text. It takes the cut position from the library's own dict_cut_end,
// so comparing against it tests the correction and not the cut, which kCut covers.
std::string plain_clean(const std::string &t)
{
    // A negative position means that there is no cut and the whole text is used.
    int64_t e = dict_cut_end(qt::B(t), qt::L(t));
    std::string cut = e >= 0 ? t.substr(0, (size_t)e) : t, out;
    // Depth of open parentheses of a literal string; 0 means outside any string.
    int nest = 0;
    for (size_t i = 0; i < cut.size();) {
        char ch = cut[i++];
        out += ch;
        // The line end itself is left for the next round, which copies it as an ordinary byte.
        // Inside a string % has no such meaning.
        if (nest == 0 && ch == '%') {  // a comment, copied to its line end
            while (i < cut.size() && cut[i] != '\r' && cut[i] != '\n')
                out += cut[i++];
            continue;
        }
        // The byte after a backslash is copied unread, so an escaped parenthesis leaves the depth
        // alone and an escaped slash starts no name.
        if (nest > 0 && ch == '\\' && i < cut.size()) {
            out += cut[i++];
            continue;
        }
        // A closing parenthesis outside a string is ignored, so the depth cannot fall below 0.
        nest += ch == '(' ? 1 : (nest > 0 && ch == ')') ? -1 : 0;
        if (ch != '/')
            continue;
        // The slash is already written, so only the token is replaced. An empty token has no
        // letter and comes back empty.
        size_t s = i;
        while (i < cut.size() && (isalnum((unsigned char)cut[i]) || cut[i] == '+' || cut[i] == '-' || cut[i] == '_'))
            i++;
        out += plain_word(cut.substr(s, i - s));
    }
    return out;
}

// Every word with one byte changed, put in or taken out, from an alphabet
// of letters, digits and token punctuation, against the plain reading.
TEST(CleanDictText, OneEditNamesAgainstPlainReading)
{
    const std::string alpha = "aeEs0139_+-#";
    std::string text = "<</Names [";  // in an array, where no name is a key twice
    size_t names = 0;
    for (const char *w : kWords) {
        std::string word = w;
        std::vector<std::string> v = {word, word + "1", word + "12"};
        for (size_t p = 0; p <= word.size(); p++)
            for (char ch : alpha) {
                v.push_back(word.substr(0, p) + ch + word.substr(p));
                if (p < word.size()) {
                    v.push_back(word.substr(0, p) + ch + word.substr(p + 1));
                    std::string del = word.substr(0, p) + word.substr(p + 1);
                    v.push_back(del);
                    v.push_back(del + ch);
                }
            }
        for (const std::string &n : v) {
            text += "/" + n + " ";
            names++;
        }
    }
    text += "]>>";
    EXPECT_GT(names, 10000u);
    EXPECT_EQ(clean(text), plain_clean(text));
    // The same names in comments and strings.
    std::string mixed = "<<";
    for (size_t i = 0; i + 2 < text.size(); i += 37) {
        mixed += text.substr(i + 2, 37);
        mixed += i % 3 ? (i % 2 ? "% (" : "\n(\\(") : ")\r";
    }
    mixed += ">>";
    EXPECT_EQ(clean(mixed), plain_clean(mixed));
}

// Every name one edit from a word (a byte changed, put in or taken out,
// from letters, digits and token punctuation): each one that the PDF
// standard defines is listed, and a listed name is never corrected.
std::vector<std::string> one_edit_names()
{
    // The 65 bytes that can form a token; # is left out because it would end the name.
    std::string alpha = "_+-";
    for (char c = 'a'; c <= 'z'; c++)
        alpha += c;
    for (char c = 'A'; c <= 'Z'; c++)
        alpha += c;
    for (char c = '0'; c <= '9'; c++)
        alpha += c;
    std::vector<std::string> v;
    for (const char *w : kWords) {
        std::string word = w;
        for (size_t p = 0; p <= word.size(); p++) {
            for (char ch : alpha) {
                v.push_back(word.substr(0, p) + ch + word.substr(p));
                if (p < word.size() && word[p] != ch)
                    v.push_back(word.substr(0, p) + ch + word.substr(p + 1));
            }
            if (p < word.size())
                v.push_back(word.substr(0, p) + word.substr(p + 1));
        }
    }
    // Sorting brings duplicates together for unique, such as "Rooot", which three insert positions
    // in Root produce. The byte order also matters to the caller that compares against a sorted
    // list.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The standard names of the PDF tables that are one edit from a word, as
// found by looking each neighbour up in ISO 32000-1/-2's key and value
// tables. The library's table must hold exactly these.
const char *const kStandardNeighbours[] = {
    "Box", "FFilter", "Height2", "ImageB", "ImageC", "ImageI", "Length1", "Length2", "Length3",
    "Mask", "Named", "Names", "PageLabel", "RI", "StructParent", "Subtype2", "Type0",
    "Type1", "Type3", "UR", "UR3", "URL", "Width2", "Widths", "XHeight",
};

TEST(CleanDictText, StandardNamesAreNeverCorrected)
{
    std::vector<std::string> near = one_edit_names();
    // Guards against a generator that yields too little, which would let the comparisons below
    // pass on few names.
    EXPECT_GT(near.size(), 50000u);
    std::vector<std::string> listed;
    for (const std::string &n : near)
        if (is_standard_name(qt::B(n), qt::L(n)))
            listed.push_back(n);
    std::vector<std::string> want(std::begin(kStandardNeighbours), std::end(kStandardNeighbours));
    // Equality of whole lists catches a missing name as well as an extra one. The check of the
    // table itself then also finds entries that are not one edit from a word.
    EXPECT_EQ(listed, want);
    int count = 0;
    const char *const *names = standard_names(&count);
    EXPECT_EQ(std::vector<std::string>(names, names + count), want);
    // By the other rules only PageLabel, StructParent and UR3 would change; the rest stay even
    // without the table.
    for (const std::string &n : want) {
        EXPECT_EQ(clean("<</" + n + " 1>>"), "<</" + n + " 1>>") << n;
        EXPECT_EQ(clean("/" + n), "/" + n) << n;
    }
}

TEST(CleanDictText, StandardNameLookupAgreesWithPlainSearch)
{
    std::vector<std::string> probes = one_edit_names();
    for (const char *w : kWords)
        probes.push_back(w);
    // A name cut short, lengthened, or followed by a very low byte sits close to a real entry in
    // sort order, where a lookup that compares only a prefix would go wrong.
    for (const char *w : kStandardNeighbours) {
        std::string n = w;
        probes.push_back(n.substr(0, n.size() - 1));
        probes.push_back(n + "x");
        probes.push_back(n + "\x01");
    }
    probes.push_back("");
    // Only the value 1 counts as found.
    for (const std::string &p : probes)
        EXPECT_EQ(is_standard_name(qt::B(p), qt::L(p)) == 1, plain_is_standard(p)) << p;
}

// Every corrected name of a text of standard names alone: none changes.
// The names stand in an array, where no two of them are entries of the
// dictionary (a key written twice would go).
TEST(CleanDictText, StandardNamesAgainstPlainReading)
{
    std::string text = "<</Names [";
    for (const std::string &n : one_edit_names())
        text += "/" + n + " ";
    text += "]>>";
    EXPECT_EQ(clean(text), plain_clean(text));
}

}  // namespace
