// The byte scanning primitives: their boundaries, tolerance rules and edge
// cases; and the byte classes, which are ASCII whatever locale is set.
#include <clocale>
#include <cctype>

#include "testutil.h"
#include "corpus_files.h"
#include "scan.h"
#include "discover/discover.h"

namespace {

using qt::B;
using qt::L;

// Run every test with a UTF-8 locale, as a host program might have set.
struct Utf8Locale : ::testing::Environment {
    // The result is not checked here. The tests whose outcome depends on the locale set it again
    // themselves and assert that the call succeeded.
    void SetUp() override { setlocale(LC_ALL, "C.UTF-8"); }
};
::testing::Environment *const kLocale = ::testing::AddGlobalTestEnvironment(new Utf8Locale);

// Random text for the differential tests: up to max_len bytes drawn from
// alphabet, with a planted word instead of a byte one time in odds.
struct RandomText {
    // The whole state of the generator. Each test starts it from a fixed number, so a failing
    // round comes back with the same text on the next run.
    uint32_t seed;
    // A linear congruential step that relies on unsigned wrap-around modulo 2^32. Only the upper
    // sixteen bits are handed out, because the low bits of such a generator repeat after short
    // periods; results lie in 0..65535.
    uint32_t next()
    {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    }
    // The array sizes are deduced from the arguments. NA counts the terminating NUL of the
    // alphabet literal, so the draw is modulo NA - 1 and never picks that NUL; NP is the plain
    // number of planted words.
    template <size_t NA, size_t NP>
    std::string make(int max_len, const char (&alphabet)[NA], const char *const (&planted)[NP], uint32_t odds)
    {
        std::string in;
        // The target is 0 to max_len - 1, so empty texts occur too. It is checked only before each
        // append, so a planted word may overshoot it: with max_len 80 and 78 bytes written, a
        // ten-letter word still goes in and gives 88.
        int len = (int)(next() % (uint32_t)max_len);
        while ((int)in.size() < len) {
            if (next() % odds == 0)
                in += planted[next() % NP];
            else
                in += alphabet[next() % (NA - 1)];
        }
        return in;
    }
};

TEST(Classes, AsciiOnlyUnderUtf8Locale)
{
    // setlocale returns null when the locale is not installed. Asserting on it makes the test fail
    // there instead of passing under the plain C locale, where it would prove nothing.
    ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
    for (int c = 0x80; c < 0x100; c++) {
        SCOPED_TRACE(c);
        // The table entry itself must be zero, which covers every class bit, also those without a
        // predicate call below.
        EXPECT_EQ(0, qv_class[c]);
        EXPECT_FALSE(is_pdfws((uint8_t)c));
        EXPECT_FALSE(is_space((uint8_t)c));
        EXPECT_FALSE(is_digit((uint8_t)c));
        EXPECT_FALSE(is_word((uint8_t)c));
    }
    // The members of each class, listed independently.
    const std::string pdfws("\x00\x09\x0a\x0c\x0d\x20", 6);
    // The two sets differ in two bytes: NUL belongs only to the PDF set above, vertical tab (0x0b)
    // only to this one. Swapping the two predicates in a scanner therefore changes what it does on
    // exactly these bytes.
    const std::string space("\x09\x0a\x0b\x0c\x0d\x20", 6);
    for (int c = 0; c < 0x80; c++) {
        SCOPED_TRACE(c);
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // The predicates may return any nonzero value for a member, so each result is compared
        // with 0 before it is matched against a bool.
        EXPECT_EQ(pdfws.find((char)c) != std::string::npos, is_pdfws((uint8_t)c) != 0);
        EXPECT_EQ(space.find((char)c) != std::string::npos, is_space((uint8_t)c) != 0);
        EXPECT_EQ(digit, is_digit((uint8_t)c) != 0);
        EXPECT_EQ(letter, is_letter((uint8_t)c) != 0);
        // A word byte is a letter or a digit and nothing else. Underscore is not one, which is why
        // "obj_" still counts as the keyword in the KwAt rows.
        EXPECT_EQ(digit || letter, is_word((uint8_t)c) != 0);
    }
}

TEST(Classes, HighBytesAreBoundariesUnderUtf8Locale)
{
    ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
    // 0xA0 is the no-break space in Latin-1. The literal is split because a hex escape takes every
    // hex digit that follows, so the 5 would otherwise become part of it.
    std::string nbsp = "\xa0" "5";
    EXPECT_EQ(0, skip_ws(B(nbsp), 0, L(nbsp)));
    // Both neighbours of the keyword are high bytes that Latin-1 reads as letters. They must still
    // end a word, so the keyword at offset 1 is found.
    std::string s = "\xe9obj\xc3";
    EXPECT_EQ(1, kw_at(B(s), 1, L(s), "obj"));
    std::string n = "\xb2" "5";  // superscript two in Latin-1 is no digit
    int64_t pos = 0;
    EXPECT_EQ(-1, parse_int_at(B(n), L(n), &pos));
}

TEST(SkipWs, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t pos, want;
    };
    // A comment counts as white space together with its line end, and several may follow each
    // other: in "%a\r%b\nX" the first covers offsets 0 to 2, the second 3 to 5, and the scan stops
    // at 6. A position already past the end comes back unchanged instead of being pulled back to
    // the length.
    const Row rows[] = {
        {"comment then digit", "  % note\r\n 5", 0, 11},
        {"comment to the end", "%no end of line", 0, 15},
        {"vertical tab stops", "\x0b" "5", 0, 0},
        {"all six white bytes", std::string("\x00\t\n\f\r x", 7), 0, 6},
        {"comment ended by CR", "%a\r%b\nX", 0, 6},
        {"position at the end", "abc", 3, 3},
        {"position past the end", "abc", 10, 10},
        {"not at white space", "x ", 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, skip_ws(B(r.in), r.pos, L(r.in))) << r.name;
}

TEST(ParseIntAt, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t want, pos_after;
    };
    // The value -1 is ambiguous: it is both the failure result and the number read from "-1". Only
    // the position tells them apart, 0 (unmoved) after a failure and 2 after the number. Too many
    // digits are no failure; the value keeps its low 64 bits read as signed, so forty digits give
    // a negative number and thirty-eight nines a positive one.
    const Row rows[] = {
        {"sign at the end", "  -", -1, 0},
        {"digits then letters", "12abc", 12, 2},
        {"plus sign", "+5", -1, 0},
        {"minus zero", "-0", 0, 2},
        {"minus one reads as -1", "-1", -1, 2},
        {"white space and comment", " %c\n 42 ", 42, 7},
        {"empty", "", -1, 0},
        {"sign then letter", "-x", -1, 0},
        {"negative", "-17 ", -17, 3},
        {"forty digits wrap", "1234567890123456789012345678901234567890", -5999815502254372142LL, 40},
        {"thirty-eight nines wrap", "99999999999999999999999999999999999999", 687399551400673279LL, 38},
    };
    for (const Row &r : rows) {
        // Starting at 0 lets a pos_after of 0 in the table mean that a failed parse left the
        // position alone, even where blanks came before the bad byte, as in "  -".
        int64_t pos = 0;
        EXPECT_EQ(r.want, parse_int_at(B(r.in), L(r.in), &pos)) << r.name;
        EXPECT_EQ(r.pos_after, pos) << r.name;
    }
}

TEST(ReadIntAdv, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t end, pos, want, pos_after;
    };
    // Unlike parse_int_at, this reader moves the position on failure as well and drops the sign,
    // so "-7" gives 7. On failure it also steps over the byte that is no digit. With "5 -" from 1
    // it passes the blank (2), the minus (3) and one position more, ending at 4, one past the end
    // of 3; callers must not assume that pos stays within end.
    const Row rows[] = {
        {"minus is passed over", "-7", 2, 0, 7, 2},
        {"not a digit", " x", 2, 0, -1, 2},
        {"only white space", "   ", 3, 0, -1, 3},
        {"minus last before the end", "5 -", 3, 1, -1, 4},
        {"minus then letter", "-a", 2, 0, -1, 2},
        {"digits cut by the end", "123", 2, 0, 12, 2},
        {"forty digits", "1234567890123456789012345678901234567890", 40, 0, -5999815502254372142LL, 40},
    };
    for (const Row &r : rows) {
        int64_t pos = r.pos;
        EXPECT_EQ(r.want, read_int_adv(B(r.in), r.end, &pos)) << r.name;
        EXPECT_EQ(r.pos_after, pos) << r.name;
    }
}

TEST(KwAt, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t pos;
        int want;
    };
    // Only an ASCII letter or digit next to the keyword spoils it; underscore, high bytes and both
    // ends of the buffer are boundaries. A negative position and a keyword that would run past the
    // end give 0.
    const Row rows[] = {
        {"at the very end after a space", "a obj", 2, 1},
        {"at offset 0 before <", "obj<", 0, 1},
        {"letter before", "xobj", 1, 0},
        {"digit before", "0obj", 1, 0},
        {"letter after", "objx", 0, 0},
        {"underscore after", "obj_", 0, 1},
        {"high byte after", "obj\xe9", 0, 1},
        {"high byte before", "\xe9obj", 1, 1},
        {"negative position", "obj", -1, 0},
        {"runs past the end", "ob", 0, 0},
        {"other bytes", "abc", 0, 0},
        {"case matters", "OBJ", 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, kw_at(B(r.in), r.pos, L(r.in), "obj")) << r.name;
}

TEST(FindKw, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t start;
        const char *kw;
        int64_t want;
    };
    // The whole-word rule lets the search pass over longer words: in "endobj 1 0 obj" the letters
    // at 3 have a letter before them, so the hit is at 11. A negative start is read as 0, and a
    // start past the end finds nothing.
    const Row rows[] = {
        {"not inside endobj", "endobj 1 0 obj", 0, "obj", 11},
        {"not inside objects", "objects obj", 0, "obj", 8},
        {"xref not inside startxref", "startxref xref", 0, "xref", 10},
        {"stream not inside endstream", "endstream stream", 0, "stream", 10},
        {"before a dictionary", "0 obj<<", 0, "obj", 2},
        {"before a comment", "obj%", 0, "obj", 0},
        {"negative start", "obj", -5, "obj", 0},
        {"keyword longer than the data", "ob", 0, "obj", -1},
        {"from a later start", "obj obj", 1, "obj", 4},
        {"start past the end", "obj", 9, "obj", -1},
        {"none", "nothing here", 0, "obj", -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, find_kw(B(r.in), L(r.in), r.start, r.kw)) << r.name;
}

/* find_kw_range (two letters compared sixteen positions a step) against
 * kw_at tried at every position of the range, on buffers of the keywords'
 * letters, pieces of keywords and word boundaries, at every start and for
 * stops inside and past the buffer. */
TEST(FindKwRange, SameAsEveryPosition)
{
    static const char alphabet[] = "objstarxefl \n<>%/0\x80";
    // "R" has no second letter, so it covers the case where a keyword cannot be found by a pair of
    // its letters. "xref" is the tail of "startxref", so a hit on the letters alone would be wrong
    // there.
    static const char *const kws[] = {"obj", "startxref", "xref", "trailer", "stream", "R"};
    static const char *const planted[] = {"obj", "startxref", "xref", "trailer", "stream", "endobj", "objects",
                                          "sstartxref", "oobj"};
    // Both forms of the search: sixteen positions a step, and thirty-two
    // where the processor has AVX2.
    for (int narrow : {1, 0}) {
    // A global switch: 1 holds the search to the sixteen-position step, 0 lets it take the wider
    // one. It has to be set before the searches of each pass, since the same seed then gives both
    // passes the same texts.
    g_sse2_only = narrow;
    RandomText rt{777};
    for (int round = 0; round < 300; round++) {
        std::string in = rt.make(120, alphabet, planted, 6);
        const uint8_t *b = B(in);
        int64_t n = L(in);
        for (const char *kw : kws) {
            int64_t kl = (int64_t)strlen(kw);
            // Starts one before the buffer and one past its end are included; the first must act
            // as 0 and the second must find nothing.
            for (int64_t st = -1; st <= n + 1; st++) {
                // The distances give ranges shorter than one step of sixteen, just longer than
                // one, and longer than one step of thirty-two. The last two stops are the end of
                // the buffer and five bytes beyond it.
                for (int64_t stop : {st + 3, st + 17, st + 40, n, n + 5}) {
                    int64_t want = -1;
                    // stop limits where a hit may begin, not where it ends; only the buffer's
                    // length limits the end. With stop 11, "obj" at offset 10 is still a hit
                    // although its last two letters lie past the stop.
                    for (int64_t q = st < 0 ? 0 : st; q < stop && q + kl <= n; q++)
                        if (kw_at_len(b, q, n, kw, kl)) {
                            want = q;
                            break;
                        }
                    ASSERT_EQ(want, find_kw_range(b, n, st, stop, kw))
                        << round << " " << kw << " " << st << (narrow ? " sse2" : "");
                }
            }
        }
    }
    }
    g_sse2_only = 0;
}

// The last keyword found from the end is the last of the forward search's
// hits, also where a longer word holds the keyword or it stands at either
// end of the buffer.
TEST(FindKwLast, SameAsLastForwardHit)
{
    static const char alphabet[] = "startxefo \n%0\x80";
    static const char *const kws[] = {"startxref", "obj", "R"};
    // The words around the keyword are near misses: one letter too many in front, one too many
    // behind, and one too few. A backward search that checks only one side, or only the letters,
    // would stop at one of them.
    static const char *const planted[] = {"startxref", "sstartxref", "startxrefs", "startxre", "obj", "R"};
    auto last_forward = [](const uint8_t *b, int64_t n, const char *kw) {
        int64_t last = -1, kl = (int64_t)strlen(kw);
        // Continuing at p + kl loses nothing: a hit is a whole word, so the byte after it is no
        // letter or digit and the next hit cannot overlap this one.
        for (int64_t p = find_kw(b, n, 0, kw); p >= 0; p = find_kw(b, n, p + kl, kw))
            last = p;
        return last;
    };
    RandomText rt{2027};
    for (int round = 0; round < 2000; round++) {
        std::string in = rt.make(80, alphabet, planted, 4);
        for (const char *kw : kws)
            ASSERT_EQ(last_forward(B(in), L(in), kw), find_kw_last(B(in), L(in), kw)) << round << " " << kw;
    }
    // On whole files the distance between the last keyword and the end is a real one, and a file
    // without any "startxref" must give -1 both ways.
    for (const std::string &f : corpus_files()) {
        std::string in = qt::read_file(corpus_dir() + "/" + f);
        ASSERT_EQ(last_forward(B(in), L(in), "startxref"), find_kw_last(B(in), L(in), "startxref")) << f;
    }
}

// Where the data begin after the keyword: past its end of line, blanks
// before it allowed.
TEST(StreamDataStart, Rows)
{
    // want is the offset of the first data byte. In "stream\t\r\nab" the keyword takes 6 bytes,
    // the tab 1 and CR LF 2, which gives 9. A lone CR ends the line too, but form feed is no blank
    // here, and a keyword with no line end after it gives -1.
    struct Row {
        const char *in;
        int64_t want;
    } rows[] = {
        {"stream\nabc", 7},   {"stream\r\nabc", 8}, {"stream\rabc", 7},   {"stream  \nabc", 9},
        {"stream\t\r\nab", 9}, {"stream \rab", 8},  {"stream abc\n", -1}, {"stream", -1},
        {"stream  ", -1},      {"stream\f\nab", -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, stream_data_start(B(r.in), L(r.in), 0)) << r.in;
}

TEST(FindStreamKw, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t start, end, want;  // end -1: the data's length
    };
    // A candidate needs a ">" before it, with white space allowed between, and an end of line
    // after it. A ">" at offset 0 does not count, while the same byte at offset 1 does. A
    // candidate that fails does not end the search: the word inside the string at 6 is passed over
    // for the one at 16. end limits the start of the keyword: with the keyword at 4, end 4 finds
    // nothing and end 5 finds it.
    const Row rows[] = {
        {"after >> and LF", "<</Length 3>>stream\nabc", 0, -1, 13},
        {"blank then lone CR", "<</Length 3>> stream\rabc", 0, -1, 14},
        {"letter before", "<</Length 3>>xstream\n", 0, -1, -1},
        {"space bytes then CR LF", "<</Length 3>> \n stream\r\nabc", 0, -1, 16},
        {"at the end of the file", "<<>>stream", 0, -1, -1},
        {"followed by a blank then LF", "<<>>stream \n", 0, -1, 4},
        {"blanks then CR LF", "<<>>stream \t \r\n", 0, -1, 4},
        {"followed by a blank then text", "<<>>stream x\n", 0, -1, -1},
        {"followed by a comment", "<<>>stream%c\n", 0, -1, -1},
        {"lone CR at the very end", "<<>>stream\r", 0, -1, 4},
        {"blank at the very end", "<<>>stream ", 0, -1, -1},
        {"keyword at end is not before end", "<<>>stream\n", 0, 4, -1},
        {"keyword before end", "<<>>stream\n", 0, 5, 4},
        {"dictionary end at the start", ">stream\n", 0, -1, -1},
        {"dictionary end after the start", "x>stream\n", 0, -1, 2},
        {"first candidate not after >", "<</A (stream\n)>>stream\n", 0, -1, 16},
        {"search from the start given", "<<>>stream\n<<>>stream\n", 5, -1, 15},
        {"endstream is no candidate", "<<>>endstream\n", 0, -1, -1},
    };
    for (const Row &r : rows) {
        int64_t end = r.end < 0 ? L(r.in) : r.end;
        EXPECT_EQ(r.want, find_stream_kw(B(r.in), L(r.in), r.start, end)) << r.name;
    }
}

TEST(FindName, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        const char *key;
        int64_t start, end, want;  // end -1: the data's length
    };
    // The result is the offset of the "/". The byte after the name must not be a letter or digit,
    // but it is looked at only below the limit: "/Pages" cut at 5 therefore matches "Page". "#"
    // and "_" end the name here, unlike in has_type_name, where "/Page#20" is refused.
    const Row rows[] = {
        {"second occurrence", "/Length1 5 /Length 3", "Length", 0, -1, 11},
        {"between names", "/Type/Page/Parent", "Page", 0, -1, 5},
        {"before >>", "/Page>>", "Page", 0, -1, 0},
        {"not /Pages", "/Pages", "Page", 0, -1, -1},
        {"not /Page2", "/Page2", "Page", 0, -1, -1},
        {"before #", "/Length#20", "Length", 0, -1, 0},
        {"before _", "/Length_x", "Length", 0, -1, 0},
        {"ending at the limit", "/Pages", "Page", 0, 5, 0},
        {"past the limit", "/Page", "Page", 0, 4, -1},
        {"nothing required before", "x/Page", "Page", 0, -1, 1},
        {"from the start given", "/Page /Page", "Page", 1, -1, 6},
    };
    for (const Row &r : rows) {
        int64_t end = r.end < 0 ? L(r.in) : r.end;
        EXPECT_EQ(r.want, find_name(B(r.in), L(r.in), r.start, end, r.key)) << r.name;
    }
}

/* The plain reading of find_name: every "/" in turn. */
int64_t find_name_plain(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name)
{
    // The limit is the smaller of the two ends, so an end beyond the buffer, which the tests pass
    // on purpose, never leads to a read past the data.
    int64_t n = (int64_t)strlen(name), limit = end < len ? end : len;
    // The "/" and the whole name must fit below the limit; the byte after the name is optional.
    for (int64_t p = start < 0 ? 0 : start; p + 1 + n <= limit; p++)
        if (buf[p] == '/' && memcmp(buf + p + 1, name, (size_t)n) == 0 &&
            (p + 1 + n == limit || !is_word(buf[p + 1 + n])))
            return p;
    return -1;
}

/* find_name (the "/" and first letter paired sixteen positions a step)
 * and find_pair against the plain readings, on random dictionary text and
 * on the bytes of every corpus file. */
void expect_names_agree(const std::string &in, int64_t start, int64_t end, const std::string &what)
{
    // The empty name and "K" are the short cases: the empty one has no first letter to pair with
    // the "/", and it matches a "/" followed by no letter or digit, such as the first one of
    // "//Page". "Page" and "Pages" share a beginning, so the check after the name decides between
    // them.
    static const char *const names[] = {"Type", "Page", "Kids", "K", "Length", "", "Catalog", "Pages"};
    const uint8_t *b = B(in);
    int64_t n = L(in);
    for (const char *name : names)
        ASSERT_EQ(find_name_plain(b, n, start, end, name), find_name(b, n, start, end, name))
            << what << " /" << name << " from " << start << " to " << end;
    int64_t want = -1;
    // Only the position of the "/" has to be below end; the K may stand at end itself, as long as
    // it lies inside the buffer.
    for (int64_t q = start < 0 ? 0 : start; q < end && q + 1 < n; q++)
        if (b[q] == '/' && b[q + 1] == 'K') {
            want = q;
            break;
        }
    // find_pair is given no buffer length, so the end is cut to n - 1 here: a hit at q also reads
    // q + 1. For an empty text this makes the end -1 and both sides must say -1.
    ASSERT_EQ(want, find_pair(b, start, end < n - 1 ? end : n - 1, '/', 'K')) << what << " from " << start;
}

TEST(FindName, SameAsPlainReading)
{
    static const char alphabet[] = "/TypePageKids Lngth0<>[]#_\x80\n";
    static const char *const planted[] = {"/Type", "/Page", "/Pages", "/Kids", "/K", "/Length1", "//Page"};
    RandomText rt{4242};
    for (int round = 0; round < 400; round++) {
        std::string in = rt.make(150, alphabet, planted, 5);
        int64_t n = L(in);
        for (int64_t st = -1; st <= n; st += 3)
            for (int64_t end : {st + 7, st + 20, n, n + 3})
                expect_names_agree(in, st, end, "round " + std::to_string(round));
    }
    for (const std::string &f : corpus_files()) {
        std::string in = qt::read_file(corpus_dir() + "/" + f);
        int64_t n = L(in);
        // The three starts cover the whole file, the part from one third on, and a short tail. For
        // a file under forty bytes the last start is negative, which the plain reading takes as 0.
        for (int64_t st : {(int64_t)0, n / 3, n - 40})
            expect_names_agree(in, st, n, f);
    }
}

// A key stands as dictionary syntax: names inside comments and inside
// literal strings that close are text.
TEST(FindKey, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        const char *key;
        int64_t start, end, want;  // end -1: the data's length
    };
    // Whether "(" opens a string depends on finding its close. In "<</T (a (/Length 6)>>" the
    // outer one never closes, so the inner pair hides nothing either and the key at 9 is found.
    // Strings and comments also exclude each other: "%" inside a closed string starts no comment,
    // and "(" inside a comment opens no string.
    const Row rows[] = {
        {"plain key", "<</Length 5>>", "Length", 0, -1, 2},
        {"only in a comment", "<</Filter /FlateDecode % /Length 5\n>>", "Length", 0, -1, -1},
        {"comment ends at LF", "<<% /Length 5\n/Length 6>>", "Length", 0, -1, 14},
        {"comment ends at CR", "<<% /Length 5\r/Length 6>>", "Length", 0, -1, 14},
        {"comment to the limit", "<<% /Length 5", "Length", 0, -1, -1},
        {"in a literal string", "<</T (/Length 5) /Length 6>>", "Length", 0, -1, 17},
        {"in a nested string", "<</T (a (b) /Length 5) /Length 6>>", "Length", 0, -1, 23},
        {"escaped parenthesis in a string", "<</T (a \\) /Length 5) /Length 6>>", "Length", 0, -1, 22},
        {"% inside a string is no comment", "<</T (50%) /Length 6>>", "Length", 0, -1, 11},
        {"( inside a comment is no string", "<<% (\n/Length 6>>", "Length", 0, -1, 6},
        {"a string that never closes hides nothing", "<</T (a /Length 6>>", "Length", 0, -1, 8},
        {"then parentheses are bytes", "<</T (a (/Length 6)>>", "Length", 0, -1, 9},
        {"not /LengthX", "<</LengthX 1>>", "Length", 0, -1, -1},
        {"from the start given", "/Length /Length", "Length", 1, -1, 8},
        {"past the limit", "<</Length", "Length", 0, 8, -1},
    };
    for (const Row &r : rows) {
        int64_t end = r.end < 0 ? L(r.in) : r.end;
        EXPECT_EQ(r.want, find_key(B(r.in), L(r.in), r.start, end, r.key)) << r.name;
    }
}

TEST(HasTypeName, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        const char *type;
        int want;
    };
    // The name must be followed by a PDF delimiter, white space or the end, so "#" and high bytes
    // make it a different name. A first /Type with another value does not settle the answer: in
    // the row with "[" and "{" the first value is Page and the second, Pages, is the one found.
    // Comments and closed strings hide the pair, as they do for find_key.
    const Row rows[] = {
        {"before >>", "/Type /Page>>", "Page", 1},
        {"before a blank", "/Type/Page ", "Page", 1},
        {"before ]", "/Type  /Pages]", "Pages", 1},
        {"before a slash", "/Type /Page/Parent 3 0 R", "Page", 1},
        {"compact /Type/Pages/Kids", "/Type/Pages/Kids[3 0 R]", "Pages", 1},
        {"before (", "/Type /Page(x)", "Page", 1},
        {"before [ and {", "/Type /Page[ /Type /Pages{", "Pages", 1},
        {"before %", "/Type /Page%c", "Page", 1},
        {"before NUL", std::string("/Type /Page\0", 12), "Page", 1},
        {"followed by a regular byte", "/Type /Page#20", "Page", 0},
        {"followed by a high byte", "/Type /Page\xB5", "Page", 0},
        {"longer name", "/Type /Pages", "Page", 0},
        {"other key", "/TypeX /Page", "Page", 0},
        {"at the very end", "/Type /Page", "Page", 1},
        {"before <", "/Type /Page<", "Page", 1},
        {"before } after LF", "/Type\n/Page}", "Page", 1},
        {"second /Type", "/Type /Page/Parent /Type /Page ", "Page", 1},
        {"no value", "/Type", "Page", 0},
        {"blank value", "/Type   ", "Page", 0},
        {"nothing required before", "x/Type /Page", "Page", 1},
        {"name cut by the end", "/Type /Pa", "Page", 0},
        {"only in a comment", "<</A 1 % /Type /Page\n>>", "Page", 0},
        {"only in a string", "<</T (/Type /Page)>>", "Page", 0},
        {"after a comment", "<<% x\n/Type /Page>>", "Page", 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, has_type_name(B(r.in), L(r.in), r.type)) << r.name;
}

TEST(ParseObjHead, Rows)
{
    struct Row {
        const char *name;
        std::string in;  // ends in "obj"
        int64_t want, num, gen;
    };
    // The header is read backwards from the keyword, and want is the offset of the object number's
    // first digit: 3 in "/x 12 0 obj". Object number 0 is refused, and so is a letter directly
    // before the number. An overlong number is not refused; it wraps, so an accepted num can be
    // negative.
    const Row rows[] = {
        {"at the start", "9 0 obj", 0, 9, 0},
        {"leading zeros", "00012 00003 obj", 0, 12, 3},
        {"line feeds", "12\n0\nobj", 0, 12, 0},
        {"after a name", "/x 12 0 obj", 3, 12, 0},
        {"after >", ">12 0 obj", 1, 12, 0},
        {"several blanks", "7  \t 2 \r\n obj", 0, 7, 2},
        {"object zero", "0 0 obj", -1, 0, 0},
        {"letter before", "a12 0 obj", -1, 0, 0},
        {"high byte before obj", "12 0 \x93obj", -1, 0, 0},
        {"one number", "12 obj", -1, 0, 0},
        {"one number after a blank", " 5 obj", -1, 0, 0},
        {"generation at offset 0", "0 obj", -1, 0, 0},
        {"no blank between the numbers", "12-0 obj", -1, 0, 0},
        {"keyword too close to the start", "obj", -1, 0, 0},
        {"forty digits wrap", "1234567890123456789012345678901234567890 0 obj", 0, -5999815502254372142LL, 0},
    };
    for (const Row &r : rows) {
        // 77 appears as a number in none of the rows, so finding it afterwards shows that a
        // refused header left both outputs untouched.
        int64_t num = 77, gen = 77;
        // The function wants the position of the keyword itself, and every row ends in the three
        // letters "obj".
        int64_t p = L(r.in) - 3;
        EXPECT_EQ(r.want, parse_obj_head(B(r.in), p, &num, &gen)) << r.name;
        EXPECT_EQ(r.want < 0 ? 77 : r.num, num) << r.name;
        EXPECT_EQ(r.want < 0 ? 77 : r.gen, gen) << r.name;
    }
}

TEST(FindEndobjFlex, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t start, want;
    };
    // Up to two of the six letters may be replaced, and only by bytes of 0x80 or more; a digit in
    // their place is a mismatch. A high byte beside the word is a boundary, so "\xff" followed by
    // "endobj" is found at 1, not at 0.
    const Row rows[] = {
        {"exact", "endobj", 0, 0},
        {"one high byte", "end\xff" "bj", 0, 0},
        {"two high bytes", "\xe5ndob\xea", 0, 0},
        {"followed by NUL", std::string("endobj\x00", 7), 0, 0},
        {"digit in place of a letter", "end0bj", 0, -1},
        {"letter after", "endobjx", 0, -1},
        {"letter before", "xendobj", 0, -1},
        {"three high bytes", "\xe5\xee" "dob\xea", 0, -1},
        {"high byte before", "\xff" "endobj", 0, 1},
        {"high byte after", "endobj\xff", 0, 0},
        {"too short", "endob", 0, -1},
        {"negative start", "endobj", -3, 0},
        {"from a later start", "endobj endobj", 1, 7},
        {"underscore after", "endobj_", 0, 0},
        {"all six replaced", "\xff\xff\xff\xff\xff\xff", 0, -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, find_endobj_flex(B(r.in), L(r.in), r.start)) << r.name;
}

TEST(FindEndstreamFlex, Rows)
{
    struct Row {
        const char *name;
        std::string in;
        int64_t start, want;
    };
    // The allowance is the same two bytes although this keyword has nine letters; the row with
    // three replaced gives -1.
    const Row rows[] = {
        {"exact", "x endstream", 0, 2},
        {"one high byte", "x end\xc3tream", 0, 2},
        {"two high bytes", "x \xc3nd\xc3tream", 0, 2},
        {"three high bytes", "x \xc3n\xc3\xc3tream", 0, -1},
        {"letter before", "xendstream", 0, -1},
        {"letter after", "endstreamx", 0, -1},
        {"at the very end", "endstream", 0, 0},
        {"from a later start", "endstream endstream", 1, 10},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, find_endstream_flex(B(r.in), L(r.in), r.start)) << r.name;
}

/* The discovery's searches for "endobj" and "endstream" (sixteen
 * positions a step, fresh or through a memo) against the byte-by-byte
 * readings, on buffers of keyword letters, high bytes, other letters and
 * blanks, with keywords planted whole or with letters replaced, at every
 * start and across the step's tail; in both widths of the step. */
TEST(FlexSearch, SameAsByteByByte)
{
    static const char alphabet[] = "endstrambojx _\x80\xff\xc3 \n";
    // The planted words have no, one, two or three letters replaced, so the texts hold hits as
    // well as words just beyond the allowance. "xendobj" is whole but has a letter in front.
    static const char *const planted[] = {"endobj", "endstream", "\xe5ndob\xea", "end\xc3tream",
                                          "\xc3nd\xc3tream", "\xe5\xee" "dob\xea", "xendobj"};
    for (int narrow : {1, 0}) {
    g_sse2_only = narrow;
    RandomText rt{12345};
    for (int round = 0; round < 400; round++) {
        std::string in = rt.make(200, alphabet, planted, 8);
        const uint8_t *b = B(in);
        int64_t n = L(in);
        search_memo mo = memo_make(MEMO_ENDOBJ_FLEX, nullptr, 1);
        search_memo ms = memo_make(MEMO_ENDSTREAM_FLEX, nullptr, 1);
        // The second pair differs only in the last argument of memo_make. The answers must not
        // depend on it, so all four memos are held to the same expected positions.
        search_memo lo = memo_make(MEMO_ENDOBJ_FLEX, nullptr, 0);
        search_memo ls = memo_make(MEMO_ENDSTREAM_FLEX, nullptr, 0);
        // The memos live for the whole buffer and are asked with falling starts, so an answer kept
        // from a later start must give way when a nearer hit comes into range.
        for (int64_t st = n + 1; st >= -1; st--) {
            int64_t want_o = find_endobj_flex(b, n, st), want_s = find_kw_flex(b, n, st, "endstream", 9);
            ASSERT_EQ(want_s, find_endstream_flex(b, n, st)) << round << " " << st;
            ASSERT_EQ(want_o, memo_first(&mo, b, n, st)) << round << " " << st;
            ASSERT_EQ(want_s, memo_first(&ms, b, n, st)) << round << " " << st;
            ASSERT_EQ(want_o, memo_first(&lo, b, n, st)) << round << " " << st;
            ASSERT_EQ(want_s, memo_first(&ls, b, n, st)) << round << " " << st;
        }
    }
    }
    g_sse2_only = 0;
}

}  // namespace

namespace {

/* The discovery's keyword searches over the bytes of every corpus file, in
 * both widths of the step: every hit of the fast search, from one hit to
 * the next, is the position the byte-by-byte reading finds. */
TEST(KeywordSearches, CorpusSameAsByteByByte)
{
    static const char *const kws[] = {"obj", "endobj", "stream", "xref", "trailer", "startxref"};
    std::vector<std::string> files = corpus_files();
    // With no files the loops below would not run and the test would pass without comparing
    // anything.
    ASSERT_FALSE(files.empty());
    for (int narrow : {1, 0}) {
        g_sse2_only = narrow;
        for (const std::string &f : files) {
            std::string in = qt::read_file(corpus_dir() + "/" + f);
            const uint8_t *b = B(in);
            int64_t n = L(in);
            for (const char *kw : kws) {
                int64_t kl = (int64_t)strlen(kw), q = 0;
                // Each search resumes one byte after the last hit, so the reference loop goes over
                // the file once per keyword instead of once per start.
                for (int64_t p = 0;; p = q + 1) {
                    q = p;
                    while (q + kl <= n && !kw_at_len(b, q, n, kw, kl))
                        q++;
                    // The loop stops either on a hit or when the keyword no longer fits; the
                    // second case is turned into -1, the value find_kw_range gives for no hit.
                    if (q + kl > n)
                        q = -1;
                    ASSERT_EQ(q, find_kw_range(b, n, p, n, kw)) << f << " " << kw << " from " << p << " " << narrow;
                    if (q < 0)
                        break;
                }
            }
            search_memo mo = memo_make(MEMO_ENDOBJ_FLEX, nullptr, 0);
            search_memo ms = memo_make(MEMO_ENDSTREAM_FLEX, nullptr, 0);
            // Both keywords share one rising start, the opposite order to the test on random text.
            // A memo is therefore often asked again before its own hit is reached.
            for (int64_t p = 0;;) {
                int64_t o = find_kw_flex(b, n, p, "endobj", 6);
                ASSERT_EQ(o, memo_first(&mo, b, n, p)) << f << " endobj from " << p << " " << narrow;
                int64_t s = find_kw_flex(b, n, p, "endstream", 9);
                ASSERT_EQ(s, find_endstream_flex(b, n, p)) << f << " endstream from " << p << " " << narrow;
                ASSERT_EQ(s, memo_first(&ms, b, n, p)) << f << " endstream from " << p << " " << narrow;
                // The nearer of the two hits, or -1 when neither is left. With endobj at 120 and
                // endstream at 95 the next start is 96, and the endobj memo must answer 120 once
                // more.
                int64_t next = o < 0 ? s : (s < 0 ? o : (o < s ? o : s));
                if (next < 0)
                    break;
                p = next + 1;
            }
        }
    }
    g_sse2_only = 0;
}

}  // namespace
