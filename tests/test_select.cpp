// Object selection (one record per number, containers dropped, the number
// limit, the fallback without index tables) and the root and info numbers.
#include "repair_fixtures.h"
#include "error.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "select/select.h"

namespace {

// Pieces of one input buffer that discovery records point into.
const std::string kBuf =
    "<</A 1>>\n"                                        // 0: plain dictionary
    "<</Type /ObjStm /N 1 /First 4>>stream\nxxxx\n"    // container
    "<</Length 4>>stream\nyyyy\n"                       // ordinary stream
    "<</Foo [/ObjStm]>>stream\nzzzz\n"                  // /ObjStm off the /Type key
    "<</Type /ObjStmX>>stream\nwwww\n";                 // another name

// Offset of the first place the piece occurs in kBuf, so the text has to be specific enough not to
// match an earlier piece: the full "<</Type /ObjStm /N 1 /First 4>>" finds the container, not the
// /ObjStmX stream. A piece that is absent gives npos, which the cast turns into -1.
int64_t at(const std::string &piece) { return (int64_t)kBuf.find(piece); }

// Text of the MEMBER records. It has static storage because records keep a pointer to it, and the
// records outlive the call that builds them.
const char kMember[] = "<</M 1>>";

// The kinds differ in what selection has to notice. CONTAINER, CONTAINER_NO_STREAM_OFF and
// OBJSTM_ANYWHERE are dropped as object streams, while STREAM and NOT_OBJSTM look similar but stay
// eligible. MEMBER stands for an object out of an object stream and has no place of its own in
// kBuf.
enum Kind { PLAIN, CONTAINER, STREAM, OBJSTM_ANYWHERE, NOT_OBJSTM, MEMBER, CONTAINER_NO_STREAM_OFF };

// Builds one discovery record by hand, with offsets that agree with kBuf, so selection can read
// the real dictionary text behind them. The number is independent of the kind, which lets the case
// tables give the same number to several kinds.
objrec disc_rec(int64_t num, Kind k)
{
    objrec r = objrec_blank();
    r.num = num;
    // Derives the offsets from the layout the stream pieces of kBuf share: dictionary, "stream\n"
    // (7 bytes), 4 data bytes, newline. The container's dictionary starts at 9 and is 31 bytes
    // long, so stream_off is 40, data_off 47, data_end 51 and endobj_off 52. A new stream piece
    // must keep this layout or the offsets go wrong.
    auto stream_at = [&](const std::string &dict) {
        r.dict_off = at(dict);
        r.stream_off = r.dict_off + (int64_t)dict.size();
        r.data_off = r.stream_off + 7;
        r.data_end = r.data_off + 4;
        r.data_len = 4;
        r.has_stream = 1;
        r.endobj_off = r.data_end + 1;
    };
    switch (k) {
    case PLAIN:
        r.dict_off = 0;
        // Offset 8 is the newline just after the 8 bytes of "<</A 1>>", so the span from dict_off
        // to here is exactly the dictionary.
        r.endobj_off = 8;
        break;
    case CONTAINER:
        stream_at("<</Type /ObjStm /N 1 /First 4>>");
        break;
    case CONTAINER_NO_STREAM_OFF:
        // The helper runs first because it computes data_off and endobj_off from stream_off;
        // clearing stream_off afterwards leaves those intact.
        stream_at("<</Type /ObjStm /N 1 /First 4>>");
        r.stream_off = 0;  // unknown: the name is looked for up to the end
        break;
    case STREAM:
        stream_at("<</Length 4>>");
        break;
    case OBJSTM_ANYWHERE:
        stream_at("<</Foo [/ObjStm]>>");
        break;
    case NOT_OBJSTM:
        stream_at("<</Type /ObjStmX>>");
        break;
    case MEMBER:
        // A member is described by its own text instead of file offsets. The body is borrowed, not
        // owned by the table, and its length leaves out the terminating NUL: 8 bytes.
        r.in_objstm = 1;
        r.body = (const uint8_t *)kMember;
        r.body_len = sizeof kMember - 1;
        break;
    }
    // The end lies 6 bytes on, the length of "endobj". A record with a negative endobj_off has no
    // end in the file and gets -1.
    r.end_off = r.endobj_off >= 0 ? r.endobj_off + 6 : -1;
    return r;
}

// One selection scenario, run by both the copying and the moving test, so a case added to the
// table has to hold for both.
struct SelCase {
    const char *name;
    std::vector<std::pair<int64_t, Kind>> disc;
    std::vector<int> kept;  // indices into disc, in kept order
    // Expected highest object number among the kept records, not among the discovered ones: a
    // dropped 8388608 must not raise it.
    int64_t max;
};

// Positions matter as much as numbers here. In the last case the records are 3, 1 (member), 2, 1
// (plain): the member at index 1 loses to the plain object at index 3, and the survivors keep
// their places, giving 0, 2, 3 rather than an order sorted by number. The limit case places
// 8388608 and 8388607 on either side of the boundary, so the limit itself is still a valid number.
const std::vector<SelCase> kSel = {
    {"last plain object of a number wins", {{5, PLAIN}, {5, PLAIN}, {5, PLAIN}}, {2}, 5},
    {"plain object beats a later member", {{5, PLAIN}, {5, MEMBER}}, {0}, 5},
    {"last of two members wins", {{5, MEMBER}, {5, MEMBER}}, {1}, 5},
    {"container dropped, its members kept", {{5, CONTAINER}, {6, MEMBER}, {7, MEMBER}}, {1, 2}, 7},
    {"member with the container's own number", {{5, CONTAINER}, {5, MEMBER}}, {1}, 5},
    {"/ObjStm anywhere in the dictionary", {{4, OBJSTM_ANYWHERE}, {6, PLAIN}}, {1}, 6},
    {"container found to the end without stream_off", {{4, CONTAINER_NO_STREAM_OFF}, {6, PLAIN}}, {1}, 6},
    {"/ObjStmX is no container", {{4, NOT_OBJSTM}}, {0}, 4},
    {"ordinary stream kept", {{4, STREAM}, {4, PLAIN}}, {1}, 4},
    {"numbers above the limit never kept", {{8388608, PLAIN}, {3, PLAIN}, {8388607, MEMBER}}, {1, 2}, 8388607},
    {"discovery order preserved", {{3, PLAIN}, {1, MEMBER}, {2, PLAIN}, {1, PLAIN}}, {0, 2, 3}, 3},
};

// Pushes the rows in order, so an index into the case's disc list is also an index into the
// table's items; the kept lists depend on that. The caller releases the result.
objvec disc_table(const std::vector<std::pair<int64_t, Kind>> &rows)
{
    objvec t;
    // A zeroed objvec is the empty table. The tests also start their output tables this way.
    memset(&t, 0, sizeof t);
    for (auto &x : rows) {
        objrec r = disc_rec(x.first, x.second);
        objvec_push(&t, &r);
    }
    return t;
}

// Kept records are copies of the chosen discovery records.
void expect_copies(const objvec &kept, const objvec &disc, const std::vector<int> &want, const char *name)
{
    // The count is asserted before the loop because the loop indexes kept.items by the expected
    // size. A failed ASSERT leaves only this helper, so the calling test goes on and still
    // releases its tables.
    ASSERT_EQ(kept.count, (int32_t)want.size()) << name;
    // The comparison is bytewise over the whole record, pointers included: a kept member must
    // refer to the same body as the discovered one, not to a duplicate of its text. The discovery
    // table must therefore still hold its records when this runs.
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(memcmp(&kept.items[i], &disc.items[want[i]], sizeof(objrec)), 0) << name << " kept #" << i;
}

TEST(Select, Rules)
{
    for (const SelCase &c : kSel) {
        objvec disc = disc_table(c.disc), kept;
        memset(&kept, 0, sizeof kept);
        // No case expects -5, so a selection that forgets to store the maximum is noticed.
        int64_t m = -5;
        // g_err is global and may hold the message of an earlier failure; it is emptied so that
        // the check below shows that a successful selection reports nothing.
        g_err[0] = 0;
        EXPECT_EQ(select_objects(qt::B(kBuf), qt::L(kBuf), &disc, &kept, &m), 1) << c.name;
        EXPECT_STREQ(g_err, "") << c.name;
        expect_copies(kept, disc, c.kept, c.name);
        EXPECT_EQ(m, c.max) << c.name;
        objvec_release(&kept);
        objvec_release(&disc);
    }
}

// The repair's selection moves the chosen records down within the
// discovery table, which becomes the kept table with its decoded buffers:
// the same records, in the same order, as the copying selection.
TEST(Select, MovingKeepsWhatCopyingKeeps)
{
    for (const SelCase &c : kSel) {
        objvec disc = disc_table(c.disc), copied, moved;
        memset(&copied, 0, sizeof copied);
        memset(&moved, 0, sizeof moved);
        // The buffer's contents don't matter, only its address: it is followed from the discovery
        // table into the moved one. Once attached it belongs to the table, so the test does not
        // free it itself.
        uint8_t *buf = (uint8_t *)qv_malloc(16);
        ASSERT_EQ(objvec_attach_buffer(&disc, buf), 1);
        objvec_find(&disc, 0);  // the discovery's index, as the discovery leaves it
        int64_t mc = -5, mm = -5;
        // The copying selection has to come first, since it leaves the records in disc; the moving
        // one empties that table.
        ASSERT_EQ(select_objects(qt::B(kBuf), qt::L(kBuf), &disc, &copied, &mc), 1) << c.name;
        EXPECT_EQ(select_objects_moving(qt::B(kBuf), qt::L(kBuf), &disc, nullptr, &moved, &mm), 1) << c.name;
        EXPECT_EQ(mm, mc) << c.name;
        ASSERT_EQ(moved.count, copied.count) << c.name;
        for (int32_t i = 0; i < moved.count; i++)
            EXPECT_EQ(memcmp(&moved.items[i], &copied.items[i], sizeof(objrec)), 0) << c.name << " kept #" << i;
        ASSERT_EQ(moved.nbufs, 1) << c.name;
        EXPECT_EQ(moved.bufs[0], buf) << c.name;
        // The kept numbers within each case are distinct, so a lookup by number must give back the
        // record's own position. Positions change in the move: in the container case, member 6
        // sits at index 1 in the discovery table but at 0 in the kept one, so a leftover index
        // would answer wrongly.
        for (int32_t i = 0; i < moved.count; i++)  // the index is the kept table's own
            EXPECT_EQ(objvec_find(&moved, moved.items[i].num), i) << c.name;
        // The source table must have given up its records and buffers entirely. Both tables are
        // released below, and a buffer still listed in each would be freed twice.
        EXPECT_EQ(disc.count, 0) << c.name;
        EXPECT_EQ(disc.items, nullptr) << c.name;
        EXPECT_EQ(disc.nbufs, 0) << c.name;
        objvec_release(&copied);
        objvec_release(&moved);
        objvec_release(&disc);
    }
}

// A failed moving selection leaves a table that is released like any
// other: every failure is "out of memory", or "not a PDF" when nothing
// is chosen, and no block is left behind.
TEST(Select, MovingThatFailsLeavesNothingBehind)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int64_t, Kind>> disc;
        uint64_t fail;  // the allocation made to fail, 0 none
        const char *err;
    };
    // The first two cases fail the same allocations that the copying selection survives through
    // its fallback; the moving selection reports them as errors instead. The other two run with
    // normal allocation and fail because no record is eligible.
    const std::vector<Case> cases = {
        {"no file index", {{5, PLAIN}, {6, MEMBER}}, 1, "out of memory"},
        {"no stream index", {{5, PLAIN}, {6, MEMBER}}, 2, "out of memory"},
        {"only a container", {{5, CONTAINER}}, 0, "no PDF objects found \xE2\x80\x94 not a PDF"},
        {"only numbers above the limit", {{9000000, PLAIN}}, 0, "no PDF objects found \xE2\x80\x94 not a PDF"},
    };
    for (const Case &c : cases) {
        objvec disc = disc_table(c.disc), kept;
        memset(&kept, 0, sizeof kept);
        ASSERT_EQ(objvec_attach_buffer(&disc, (uint8_t *)qv_malloc(16)), 1);
        // The live figure is read after the table and its buffer have been allocated, so equality
        // after the call means the failed selection gave back whatever it allocated for itself.
        int64_t m = 0, live = g_alloc_live;
        int ok;
        g_err[0] = 0;
        {
            // The inner scope confines the forced failure to the selection call; the checks and
            // releases below allocate and free normally.
            qt::AllocFail f(c.fail);
            ok = select_objects_moving(qt::B(kBuf), qt::L(kBuf), &disc, nullptr, &kept, &m);
        }
        EXPECT_EQ(ok, 0) << c.name;
        EXPECT_STREQ(g_err, c.err) << c.name;
        EXPECT_EQ(kept.count, 0) << c.name;
        EXPECT_EQ(g_alloc_live, live) << c.name;
        objvec_release(&kept);
        objvec_release(&disc);
    }
}

TEST(Select, NothingKeptIsNotAPdf)
{
    // Three ways to end up with nothing: no discovery at all, a container alone, and a mixture in
    // which each record is refused for a different reason (number above the limit, container).
    const std::vector<std::vector<std::pair<int64_t, Kind>>> cases = {
        {}, {{5, CONTAINER}}, {{9000000, PLAIN}, {5, CONTAINER}}};
    for (auto &rows : cases) {
        objvec disc = disc_table(rows), kept;
        memset(&kept, 0, sizeof kept);
        int64_t m = 0;
        EXPECT_EQ(select_objects(qt::B(kBuf), qt::L(kBuf), &disc, &kept, &m), 0);
        EXPECT_STREQ(g_err, "no PDF objects found \xE2\x80\x94 not a PDF");
        EXPECT_EQ(kept.count, 0);
        objvec_release(&kept);
        objvec_release(&disc);
    }
}

// Without its index tables selection keeps every plain non-container
// record, and a member only when no record from the file has its number.
TEST(Select, FallbackWithoutIndexTables)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int64_t, Kind>> disc;
        std::vector<int> kept;
        int64_t max;
    };
    // Some results differ from those of the indexed selection above. With 5 as a container, 5 as a
    // member and 6 as a member, the container is dropped but still counts as a file record
    // numbered 5, so member 5 goes too and only index 2 is kept. Duplicates are not reduced to the
    // last one either: two plain records numbered 5 are both kept.
    const std::vector<Case> cases = {
        {"every plain record of a number", {{5, PLAIN}, {5, PLAIN}}, {0, 1}, 5},
        {"member loses to a container of its number", {{5, CONTAINER}, {5, MEMBER}, {6, MEMBER}}, {2}, 6},
        {"every member of a number", {{5, MEMBER}, {5, MEMBER}}, {0, 1}, 5},
        {"plain beats member", {{5, PLAIN}, {5, MEMBER}}, {0}, 5},
        {"limit still applies", {{8388608, PLAIN}, {2, PLAIN}}, {1}, 2},
    };
    // Losing either index must lead to the same fallback, so the cases run in full for both
    // allocations.
    for (uint64_t k : {1u, 2u}) {  // the file index, then the stream index
        for (const Case &c : cases) {
            objvec disc = disc_table(c.disc), kept;
            memset(&kept, 0, sizeof kept);
            int64_t m = 0, live = g_alloc_live;
            int ok;
            {
                qt::AllocFail f(k);
                ok = select_objects(qt::B(kBuf), qt::L(kBuf), &disc, &kept, &m);
            }
            // The lost index is not an error here: selection still succeeds, with the coarser
            // result.
            EXPECT_EQ(ok, 1) << c.name << " k=" << k;
            expect_copies(kept, disc, c.kept, c.name);
            EXPECT_EQ(m, c.max) << c.name;
            objvec_release(&kept);
            // An index the call left on disc would count as live memory, and the starting figure
            // was taken before there was one. It is dropped before the comparison, while the
            // records stay until the release below.
            objvec_index_reset(&disc);
            EXPECT_EQ(g_alloc_live, live) << c.name;
            objvec_release(&disc);
        }
    }
}

// A kept record that cannot be appended would vanish from a repair that
// reports success: it is a failure instead.
TEST(Select, KeptTableThatCannotGrowIsOutOfMemory)
{
    // Both records are eligible, so the kept table has to obtain storage.
    objvec disc = disc_table({{1, PLAIN}, {2, PLAIN}}), kept;
    memset(&kept, 0, sizeof kept);
    int64_t m = 0, live = g_alloc_live;
    int ok;
    {
        qt::AllocFail f(3);  // after the two index tables
        ok = select_objects(qt::B(kBuf), qt::L(kBuf), &disc, &kept, &m);
    }
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(g_err, "out of memory");
    objvec_release(&kept);
    EXPECT_EQ(g_alloc_live, live);
    objvec_release(&disc);
}

// ---- Root and Info ---------------------------------------------------------

struct Obj {
    int64_t num;
    std::string text;
};

// Kept members of object streams: their text is their body.
struct Kept {
    std::vector<std::string> texts;
    objvec t;
    explicit Kept(const std::vector<Obj> &objs)
    {
        memset(&t, 0, sizeof t);
        // The records point into these strings. Growing the vector would move the strings, and a
        // short string stores its characters inside itself, so earlier body pointers would dangle.
        // Reserving the full size first keeps them in place.
        texts.reserve(objs.size());
        for (const Obj &o : objs) {
            texts.push_back(o.text);
            objrec r = objrec_blank();
            r.num = o.num;
            r.in_objstm = 1;
            r.body = qt::B(texts.back());
            r.body_len = texts.back().size();
            objvec_push(&t, &r);
        }
    }
    // The destructor body runs before the members are destroyed, so the strings still exist while
    // the table pointing into them is released.
    ~Kept() { objvec_release(&t); }
};

// The catalog is neither first nor last and is not the lowest index, so finding object 1 takes a
// look at the text. Object 7 serves as the Info dictionary.
const std::vector<Obj> kDoc = {
    {3, "<</Type /Page /Parent 2 0 R>>"},
    {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
    {1, "<</Type /Catalog /Pages 2 0 R>>"},
    {7, "<</Producer (x)>>"},
};

struct RootCase {
    const char *name;
    std::vector<Obj> objs;
    // What the trailer claims; -1 means it names no such object.
    int64_t trailer_root, trailer_info;
    // What resolving should yield. For a refused case these two are not compared, only the message
    // is.
    int64_t root, info;
    const char *refusal = nullptr;  // the message when the root is refused
};

// The cases trace one order of choice. A trailer root that is a catalog stands, even if another
// catalog follows. Otherwise the last /Type /Catalog is taken, and failing that the first other
// /Catalog name ended by a delimiter: with 9 and 4 holding "/Kind /Catalog" and 1 typed, the
// answer is 1. With no catalog anywhere, the trailer's object stays if its first dictionary has
// /Pages and is refused if not. Without a trailer root the last resort is 1, refused when object 1
// exists and is a page, accepted when no such object is kept.
const std::vector<RootCase> kRoot = {
    {"trailer names the kept catalog", kDoc, 1, 7, 1, 7},
    {"trailer names a page: the catalog is found instead", kDoc, 3, -1, 1, -1},
    {"trailer names a page and no catalog exists: refused",
     {{3, "<</Type /Page>>"}, {2, "<</Type /Pages>>"}}, 3, -1, 3, -1,
     "/Root obj 3 is not a catalog - refusing to emit a false-green file"},
    {"trailer names a page-tree node and no catalog exists: refused",
     {{3, "<</Type /Page /Parent 2 0 R>>"}, {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}}, 2, -1, 2, -1,
     "/Root obj 2 is not a catalog - refusing to emit a false-green file"},
    {"trailer root without /Type but with /Pages, no catalog elsewhere: trusted",
     {{3, "<</Type /Page>>"}, {4, "<</Pages 2 0 R>>"}}, 4, -1, 4, -1},
    {"compact /Pages reference counts", {{4, "<</Outlines 5 0 R/Pages 2 0 R>>"}}, 4, -1, 4, -1},
    {"/Pages after the first dictionary does not count",
     {{4, "<</Outlines 5 0 R>> /Pages 2 0 R"}}, 4, -1, 4, -1,
     "/Root obj 4 is not a catalog - refusing to emit a false-green file"},
    {"fallback object 1 that is a page: refused", {{1, "<</Type /Page /Parent 2 0 R>>"}}, -1, -1, 1, -1,
     "/Root obj 1 is not a catalog - refusing to emit a false-green file"},
    {"trailer root whose /Catalog is followed by a slash is trusted",
     {{4, "<</Type/Catalog/Pages 2 0 R>>"}, {1, "<</Type /Catalog>>"}}, 4, -1, 4, -1},
    // An incremental update appends its catalog after the one it replaces.
    {"no trailer root: the last catalog in kept order",
     {{9, "<</Type /Catalog>>"}, {1, "<</Type /Catalog>>"}}, -1, -1, 1, -1},
    {"a /Type /Catalog wins over an earlier /Catalog elsewhere",
     {{9, "<</Kind /Catalog>>"}, {1, "<</Type/Catalog/Pages 2 0 R>>"}, {4, "<</Kind /Catalog>>"}}, -1, -1, 1, -1},
    {"missing trailer root: search",
     {{3, "<</Type /Page>>"}, {5, "<</Type /Catalog>>"}}, 12, -1, 5, -1},
    {"/Catalog before > or ] counts, the first such when none is a /Type",
     {{3, "<</Type /Page>>"}, {5, "<</T [/Catalog]>>"}, {6, "<</T /Catalog>>"}}, -1, -1, 5, -1},
    {"/Catalogue is no /Catalog", {{4, "<</Type /Catalogue >>"}, {6, "<</Type /Catalog>>"}}, -1, -1, 6, -1},
    {"a name ends at any delimiter: /Type/Catalog/Pages is found",
     {{3, "<</Type/Page>>"}, {4, "<</Type/Catalog/Pages 2 0 R>>"}}, -1, -1, 4, -1},
    {"/Catalog before ( { [ < % and at the very end",
     {{5, "<</A /Catalog(x)>>"}, {6, "<</A /Catalog{>>"}, {7, "<</A /Catalog[1]>>"}, {8, "<</A /Catalog<41>>>"},
      {9, "<</A /Catalog%c\n>>"}, {10, "/Catalog"}},
     -1, -1, 5, -1},
    {"the trailer's page loses to /Type/Catalog/Lang",
     {{1, "<</Type/Page/Parent 2 0 R>>"}, {3, "<</Type/Catalog/Lang(en)/Pages 2 0 R>>"}}, 1, -1, 3, -1},
    {"no catalog at all: 1", {{3, "<</Type /Page>>"}}, -1, -1, 1, -1},
    {"info naming a missing object is dropped", kDoc, 1, 8, 1, -1},
    {"info absent stays absent", kDoc, 1, -1, 1, -1},
};

TEST(RootInfo, Rules)
{
    for (const RootCase &c : kRoot) {
        Kept k(c.objs);
        xref_info x;
        memset(&x, 0, sizeof x);
        x.root_num = c.trailer_root;
        x.info_num = c.trailer_info;
        // No case expects -9, so an output left unwritten shows up as a mismatch.
        int64_t root = -9, info = -9;
        g_err[0] = 0;
        // No file buffer is needed: the records are members and carry their text in body.
        int ok = resolve_root_info(nullptr, 0, &k.t, &x, &root, &info);
        EXPECT_EQ(ok, c.refusal ? 0 : 1) << c.name;
        if (c.refusal) {
            EXPECT_STREQ(g_err, c.refusal) << c.name;
            continue;
        }
        EXPECT_EQ(root, c.root) << c.name;
        EXPECT_EQ(info, c.info) << c.name;
    }
}

// A catalog found through file offsets: the span runs from the dictionary
// to "endobj"; a record without a dictionary is passed over.
TEST(RootInfo, FileRecordsUseTheirDictionarySpan)
{
    // Object 1 is an array, so it has the name /Catalog but no dictionary. Object 2 starts at 27,
    // its dictionary at 35, and its "endobj" at 54; the text between 35 and 54 is what the search
    // should read.
    const std::string buf = "1 0 obj\n[/Catalog ]\nendobj\n2 0 obj\n<</Type /Catalog>>\nendobj\n";
    objvec t;
    memset(&t, 0, sizeof t);
    // dict_off is deliberately left as objrec_blank sets it, which marks the record as having no
    // dictionary.
    objrec a = objrec_blank();
    a.num = 1;
    a.hdr_off = 0;
    a.endobj_off = (int64_t)buf.find("endobj");
    objrec b = objrec_blank();
    b.num = 2;
    b.hdr_off = (int64_t)buf.find("2 0 obj");
    b.dict_off = (int64_t)buf.find("<</Type");
    // The search starts at the dictionary because the first "endobj" in the buffer closes object
    // 1.
    b.endobj_off = (int64_t)buf.find("endobj", (size_t)b.dict_off);
    objvec_push(&t, &a);
    objvec_push(&t, &b);
    xref_info x;
    memset(&x, 0, sizeof x);
    x.root_num = -1;
    x.info_num = -1;
    int64_t root = 0, info = 0;
    EXPECT_EQ(resolve_root_info(qt::B(buf), qt::L(buf), &t, &x, &root, &info), 1);
    EXPECT_EQ(root, 2);
    // The trusted root without a dictionary holds no /Catalog: the search
    // finds object 2.
    x.root_num = 1;
    EXPECT_EQ(resolve_root_info(qt::B(buf), qt::L(buf), &t, &x, &root, &info), 1);
    EXPECT_EQ(root, 2);
    objvec_release(&t);
}

// A stream is never the catalog: "/Catalog" in its data (here a stream
// that runs over a copy of the catalog) is passed over by the search, in
// both readings of the repair.
TEST(RootInfo, StreamDataNamesNoCatalog)
{
    const std::string buf = "1 0 obj\n<</Length 30>>\nstream\n<</Type/Catalog/Pages 3 0 R>>\nendstream\nendobj\n"
                            "2 0 obj\n<</Type/Catalog/Pages 3 0 R>>\nendobj\n";
    for (int literal = 0; literal <= 1; literal++) {
        objvec t;
        memset(&t, 0, sizeof t);
        objrec a = objrec_blank();
        a.num = 1;
        a.hdr_off = 0;
        a.dict_off = (int64_t)buf.find("<<");
        // The first "stream" in the buffer is the keyword itself, ahead of "endstream"; the data
        // begins 7 bytes later, past the keyword and its newline.
        a.stream_off = (int64_t)buf.find("stream");
        a.data_off = a.stream_off + 7;
        a.data_end = (int64_t)buf.find("\nendstream");
        a.has_stream = 1;
        a.endobj_off = (int64_t)buf.find("endobj");
        objrec b = objrec_blank();
        b.num = 2;
        b.hdr_off = (int64_t)buf.find("2 0 obj");
        // Searching from the object's header skips the two earlier "<<", one opening object 1's
        // dictionary and one inside its stream data.
        b.dict_off = (int64_t)buf.find("<<", (size_t)b.hdr_off);
        b.endobj_off = (int64_t)buf.find("endobj", (size_t)b.dict_off);
        objvec_push(&t, &a);
        objvec_push(&t, &b);
        xref_info x;
        memset(&x, 0, sizeof x);
        x.root_num = -1;
        x.info_num = -1;
        int64_t root = 0, info = 0;
        // The reading is chosen by a global, so it is set just for this call and put back to 0 for
        // the tests that follow. The check on the call is an EXPECT, which does not leave the
        // test, so the reset is reached even when it fails.
        g_repair_literal = literal;
        EXPECT_EQ(resolve_and_collect(qt::B(buf), qt::L(buf), &t, &x, &root, &info), 1) << literal;
        g_repair_literal = 0;
        EXPECT_EQ(root, 2) << literal;
        objvec_release(&t);
    }
}

TEST(RootInfo, AllocationFailureIsOutOfMemory)
{
    // Fails one allocation after another. The trailer names object 3, a page, so the run has to go
    // through the search for the catalog rather than stop at the trailer's answer.
    for (uint64_t k = 1; k <= 6; k++) {
        // Built before the failure is armed and before the live figure is read, so the fixture's
        // own allocations are neither made to fail nor counted as a leak.
        Kept kp(kDoc);
        xref_info x;
        memset(&x, 0, sizeof x);
        x.root_num = 3;
        x.info_num = -1;
        int64_t root = 0, info = 0, live = g_alloc_live;
        int ok;
        {
            qt::AllocFail f(k);
            ok = resolve_root_info(nullptr, 0, &kp.t, &x, &root, &info);
        }
        // A given k may hit an allocation that can be done without, or lie beyond the last one
        // made, so success is allowed, but only with the right root, 1. A wrong root caused by
        // lack of memory is what this rules out.
        if (ok)
            EXPECT_EQ(root, 1) << k;
        else
            EXPECT_STREQ(g_err, "out of memory") << k;
        // The table may have gained an index during the call; it is dropped so that the comparison
        // shows just what the call itself left allocated.
        objvec_index_reset(&kp.t);
        EXPECT_EQ(g_alloc_live, live) << k;
    }
}

}  // namespace
