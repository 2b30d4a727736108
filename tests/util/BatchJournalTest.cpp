// The batch journal's JSON, its lines, and the pieces a batch is planned
// from: shards, document lists, mirrored folders.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/BatchJob.h"
#include "util/JsonText.h"
#include "util/UtilError.h"

namespace {

using pagora::JsonQuote;
using pagora::ParseJson;

// One quoting case: a label for the trace, the raw bytes, and the exact JSON text JsonQuote must
// give, quotes included.
struct QuoteCase {
    const char* what;
    std::string bytes;
    std::string quoted;
};

TEST(JsonQuoteTest, EscapesWhatJsonCannotHoldAndRoundTrips) {
    const std::vector<QuoteCase> cases = {
        {"plain", "a/b c.pdf", R"("a/b c.pdf")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"line ends and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"other control characters", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
        {"UTF-8 kept", "报告 é.pdf", "\"报告 é.pdf\""},
        {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"invalid byte", "a\xff.pdf", R"("a\udcff.pdf")"},
        {"lone continuation byte", "\x80", R"("\udc80")"},
        {"sequence cut short", "\xe4\xb8", R"("\udce4\udcb8")"},
        {"overlong slash", "\xc0\xaf", R"("\udcc0\udcaf")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JsonQuote(c.bytes), c.quoted);
        const auto parsed = ParseJson(JsonQuote(c.bytes));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->Kind, pagora::TJson::TKind::String);
        EXPECT_EQ(parsed->Text, c.bytes);
    }
}

TEST(JsonParseTest, ReadsValuesAndRefusesBrokenText) {
    // -2.5e3 is a real whose Integer() is empty, the escapes decode to UTF-8 including a surrogate
    // pair, and the 19-digit integer lies beyond the 2^53 range a double holds exactly, so it must
    // be read as an integer.
    const auto value =
        ParseJson(R"( {"a": [1, -2.5e3, true, false, null], "b": {"c": "\u00e9\ud83d\ude00"},
                      "big": 1765000000123456789} )");
    ASSERT_TRUE(value.has_value());
    const pagora::TJson* a = value->Find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Items.size(), 5u);
    EXPECT_EQ(a->Items[0].Integer(), 1);
    EXPECT_EQ(a->Items[1].Real(), -2500.0);
    EXPECT_FALSE(a->Items[1].Integer().has_value());
    EXPECT_TRUE(a->Items[2].Bool);
    EXPECT_EQ(a->Items[4].Kind, pagora::TJson::TKind::Null);
    EXPECT_EQ(value->Find("b")->Find("c")->Text, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(value->Find("big")->Integer(), 1765000000123456789);

    const char* broken[] = {
        "",
        R"({"document":"a","status":"do)", // a line cut short by a kill
        R"({"a":1} x)",
        R"({"a":1,})",
        "[1,2",
        "\"a\x01\"",
        R"("\x")",
        R"("\ud800")",
        R"("\ud800\u0041")",
        R"("\udc10")",
        "01",
        "1.",
        "-",
        "tru",
        R"({"a" 1})",
        R"({1:2})",
    };
    for (const char* text : broken)
        EXPECT_FALSE(ParseJson(text).has_value()) << text;
    // 64 nested arrays parse and 66 do not, so the depth limit lies at 64 or 65.
    EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']')).has_value());
    EXPECT_FALSE(ParseJson(std::string(66, '[') + std::string(66, ']')).has_value());
}

TEST(JournalLineTest, RoundTripsAnEntryOnOneLine) {
    pagora::TJournalEntry entry;
    // The names hold a newline and the invalid byte 0xff, and MTimeNs is beyond exact double
    // range, so the line must escape and keep all of them.
    entry.Document = "a/b\n\xff.pdf";
    entry.Path = "/in/a/b\n\xff.pdf";
    entry.Size = 12345;
    entry.MTimeNs = 1765000000123456789;
    entry.Settings = "--format png --dpi 96 --name {name}_{page}";
    entry.PageList = "1-3,7";
    entry.Pages = {{1, 3}, {7, 7}};
    entry.Files = {{"a/b\n\xff/b_1.png", 10}, {"a/b\n\xff/b_2.png", 0}};
    entry.Seconds = 1.25;
    entry.Status = "failed";
    entry.Reason = "page 7: \"broken\"";
    const std::string line = pagora::JournalLine(entry);
    ASSERT_FALSE(line.empty());
    // The only newline is the final one, so embedded newlines were escaped and one entry is one
    // line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // ParseJournalLine takes the line without its newline.
    const auto back = pagora::ParseJournalLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Document, entry.Document);
    EXPECT_EQ(back->Path, entry.Path);
    EXPECT_EQ(back->Size, entry.Size);
    EXPECT_EQ(back->MTimeNs, entry.MTimeNs);
    EXPECT_EQ(back->Settings, entry.Settings);
    EXPECT_EQ(back->PageList, entry.PageList);
    EXPECT_EQ(back->Pages, entry.Pages);
    ASSERT_EQ(back->Files.size(), 2u);
    EXPECT_EQ(back->Files[0].Path, entry.Files[0].Path);
    EXPECT_EQ(back->Files[0].Size, 10u);
    EXPECT_DOUBLE_EQ(back->Seconds, 1.25);
    EXPECT_EQ(back->Status, "failed");
    EXPECT_EQ(back->Reason, entry.Reason);
}

TEST(JournalLineTest, RefusesLinesThatAreNotEntries) {
    // Each is refused: no or empty document, an unknown status, size as text or fraction, a page
    // range reversed, starting at 0, past int or not a pair, a file with negative size or no path,
    // a path that is absolute, climbs with .., is .. or is empty, negative seconds, and a
    // top-level array.
    const char* lines[] = {
        R"({"status":"done"})",
        R"({"document":"","status":"done"})",
        R"({"document":"a","status":"finished"})",
        R"({"document":"a","status":"done","size":"12"})",
        R"({"document":"a","status":"done","size":1.5})",
        R"({"document":"a","status":"done","pages":[[3,2]]})",
        R"({"document":"a","status":"done","pages":[[0,2]]})",
        R"({"document":"a","status":"done","pages":[[1,99999999999]]})",
        R"({"document":"a","status":"done","pages":[1,2]})",
        R"({"document":"a","status":"done","files":[{"path":"x","size":-1}]})",
        R"({"document":"a","status":"done","files":[{"size":1}]})",
        R"({"document":"a","status":"done","files":[{"path":"/etc/passwd","size":1}]})",
        R"({"document":"a","status":"done","files":[{"path":"a/../../x","size":1}]})",
        R"({"document":"a","status":"done","files":[{"path":"..","size":1}]})",
        R"({"document":"a","status":"done","files":[{"path":"","size":1}]})",
        R"({"document":"a","status":"done","seconds":-1})",
        R"(["document","a"])",
    };
    for (const char* line : lines)
        EXPECT_FALSE(pagora::ParseJournalLine(line).has_value()) << line;
    EXPECT_TRUE(pagora::ParseJournalLine(R"({"document":"a","status":"skipped"})").has_value());
    // Components that merely start with dots, such as ..b and .x, are allowed.
    EXPECT_TRUE(pagora::ParseJournalLine(
                    R"({"document":"a","status":"done","files":[{"path":"a/..b/.x","size":1}]})")
                    .has_value());
}

// ParseShard reads k/n with 1 <= k <= n <= 1000000 in plain digits only; spaces, signs, extra
// parts and values that overflow raise EUtilError.
TEST(BatchPlanTest, ShardsAreCheckedAndCoverEveryItemOnce) {
    struct ShardCase {
        const char* text;
        bool valid;
    };
    const ShardCase cases[] = {
        {"1/1", true},        {"2/3", true},  {"3/3", true},   {"1000000/1000000", true},
        {"0/3", false},       {"4/3", false}, {"1/0", false},  {"-1/2", false},
        {"a/b", false},       {"1/", false},  {"/2", false},   {"1/2/3", false},
        {"1/1000001", false}, {"1", false},   {" 1/2", false}, {"99999999999/2", false},
    };
    for (const ShardCase& c : cases) {
        if (c.valid)
            EXPECT_NO_THROW(pagora::ParseShard(c.text)) << c.text;
        else
            EXPECT_THROW(pagora::ParseShard(c.text), pagora::EUtilError) << c.text;
    }
    EXPECT_EQ(pagora::ParseShard("2/3"), std::make_pair(2, 3));

    // n runs past the 7 items up to 9, so some shards are empty; the multiset catches an item
    // taken twice as well as one left out.
    const std::vector<int> items = {0, 1, 2, 3, 4, 5, 6};
    for (int n = 1; n <= 9; ++n) {
        std::multiset<int> seen;
        for (int k = 1; k <= n; ++k)
            for (const int item : pagora::TakeShard(items, k, n))
                seen.insert(item);
        EXPECT_EQ(seen, std::multiset<int>(items.begin(), items.end())) << n;
    }
    // Shard k of n takes every item whose index leaves remainder k - 1 when divided by n: for 2 of
    // 3, indices 1 and 4.
    EXPECT_EQ(pagora::TakeShard(items, 2, 3), (std::vector<int>{1, 4}));
}

TEST(BatchPlanTest, ListsFoldersAndPageRanges) {
    // Lines split on \n with \r dropped, empty lines skipped, and . and .. folded: /x/./z/../c
    // d.pdf becomes /x/c d.pdf. The 15-byte list holds a NUL, which is refused.
    const auto list = pagora::ReadDocumentList("/x/a.pdf\r\n\n/x/y/b.pdf\n/x/./z/../c d.pdf");
    EXPECT_EQ(list, (std::vector<std::string>{"/x/a.pdf", "/x/y/b.pdf", "/x/c d.pdf"}));
    EXPECT_THROW(pagora::ReadDocumentList(std::string("/a.pdf\n/b\0.pdf\n", 15)),
                 pagora::EUtilError);

    // The common folder is cut at whole components and keeps its slash: /x/ab and /x/ac share /x/,
    // not /x/a.
    EXPECT_EQ(pagora::CommonFolder(list), "/x/");
    EXPECT_EQ(pagora::CommonFolder({"/x/ab/a.pdf", "/x/ac/b.pdf"}), "/x/");
    EXPECT_EQ(pagora::CommonFolder({"/x/y/a.pdf"}), "/x/y/");
    EXPECT_EQ(pagora::CommonFolder({"/a.pdf", "/x/b.pdf"}), "/");

    // The mirrored folder is the path below the base with the final extension dropped and a slash
    // added; a name that is only .pdf is kept whole, and a path not under the base throws.
    EXPECT_EQ(pagora::MirroredFolder("/x/", "/x/y/b.pdf"), "y/b/");
    EXPECT_EQ(pagora::MirroredFolder("/x/", "/x/a.b.PDF"), "a.b/");
    EXPECT_EQ(pagora::MirroredFolder("/x/", "/x/ b .pdf"), " b /");
    EXPECT_EQ(pagora::MirroredFolder("/x/", "/x/.pdf"), ".pdf/");
    EXPECT_THROW(pagora::MirroredFolder("/x/", "/xy/b.pdf"), pagora::EUtilError);

    // Pages are sorted, repeats dropped and runs joined: 5,1,2,3,3,9,8 gives 1-3, 5 and 8-9.
    EXPECT_EQ(pagora::PageRanges({5, 1, 2, 3, 3, 9, 8}),
              (std::vector<std::pair<int, int>>{{1, 3}, {5, 5}, {8, 9}}));
    EXPECT_TRUE(pagora::PageRanges({}).empty());
}

TEST(BatchPlanTest, SummaryReportsRates) {
    pagora::TBatchSummary summary;
    summary.Documents = 3;
    summary.Done = 1;
    summary.Skipped = 1;
    summary.Failed = 1;
    summary.Pages = 30;
    summary.Files = 31;
    summary.Bytes = 4096;
    summary.Seconds = 2;
    // 30 pages in 2 seconds prints as 15.0 pages/s, with the seconds shown to one decimal.
    EXPECT_EQ(pagora::BatchSummaryText(summary),
              "batch: 3 documents (1 done, 1 skipped, 1 failed), 30 pages, 31 files, 4096 bytes "
              "in 2.0 s, 15.0 pages/s");
}

} // namespace
