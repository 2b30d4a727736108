/*
 * Tests the byte streams of the imaging code: TFileStream's creation and open errors, its reads,
 * writes and seeks; TMemoryStream; TLimitedStream; and TWriterOutput's handling of short writes.
 * The file tests run in a fresh folder that is also the working folder, so relative paths resolve
 * inside it and the expected messages can be built from dir_. The in-memory tests need no fixture.
 * TFullOnceStream simulates a disk that fails for one write only, to show that TWriterOutput stops
 * sending data after the first short write.
 */
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestFiles.h"
#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "imaging/WriterOutput.h"

namespace fs = std::filesystem;
using namespace pagora;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the system's text for an errno value, which is how every expected error message here
// ends.
std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// A fresh folder per test, removed afterwards; the working folder is moved
// into it so that relative paths land there too.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pagora-stream-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The old working folder is saved and restored in TearDown before the removal, so the
        // process never goes on running inside a deleted folder.
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        dir_ = fs::current_path(); // as the system spells it (symbolic links resolved)
    }
    void TearDown() override {
        fs::current_path(oldCwd_);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    fs::path oldCwd_;
};

// ------------------------------------------------------------ errors of Create

struct TCreateErrorCase {
    const char* Name;
    std::string Path;  // relative to the test folder unless absolute
    std::string Shown; // the path the message must show, relative to the test folder
    int Error;
};

// A relative path and an absolute path to the same missing file must give the same message,
// because the message shows the path resolved against the working folder. A path that names a
// folder fails with EISDIR.
TEST_F(FileStreamTest, CreateFailureNamesTheFullPathAndTheSystemError) {
    fs::create_directory(dir_ / "sub");
    const std::string absMissing = (dir_ / "missing" / "page.png").string();
    const TCreateErrorCase cases[] = {
        {"relative path in a missing folder", "missing/page.png", "missing/page.png", ENOENT},
        {"absolute path in a missing folder", absMissing, "missing/page.png", ENOENT},
        {"path that is a folder", "sub", "sub", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The expected path is built from the resolved dir_, so the message must show an absolute
        // path even when the call was given a relative one.
        const std::string expected =
            "Cannot create file \"" + (dir_ / c.Shown).string() + "\". " + ErrorText(c.Error);
        try {
            TFileStream::Create(c.Path);
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// OpenRead and OpenReadWrite share the "Cannot open file" wording; the loop calls each through a
// pointer to the static function.
TEST_F(FileStreamTest, OpenFailuresNameThePath) {
    const std::string expected =
        "Cannot open file \"" + (dir_ / "none.tif").string() + "\". " + ErrorText(ENOENT);
    for (auto open : {&TFileStream::OpenRead, &TFileStream::OpenReadWrite}) {
        try {
            open("none.tif");
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// ------------------------------------------------------------- file contents

TEST_F(FileStreamTest, CreateTruncatesAnExistingFile) {
    // The file starts with 10 bytes. Once created, the stream reports size 0, and only the two
    // bytes written later remain on disk.
    std::ofstream("old.bin") << "0123456789";
    auto stream = TFileStream::Create("old.bin");
    EXPECT_EQ(stream->Size(), 0);
    ASSERT_TRUE(stream->WriteAll("ab", 2));
    ASSERT_TRUE(stream->Close());
    EXPECT_EQ(pagora::test::FileBytes("old.bin"), (Bytes{'a', 'b'}));
}

TEST_F(FileStreamTest, WritesReadsAndSeeksIncludingPastTheEnd) {
    auto stream = TFileStream::Create("data.bin");
    // Path() returns the path as it was given, unresolved, unlike the path shown in the error
    // messages.
    EXPECT_EQ(stream->Path(), "data.bin");
    ASSERT_EQ(stream->Write("abc", 3), 3u);
    EXPECT_EQ(stream->Position(), 3);

    // Reading right after writing, then writing right after reading: the
    // stream must reposition the C library in between.
    ASSERT_TRUE(stream->Seek(1));
    char c = 0;
    ASSERT_EQ(stream->Read(&c, 1), 1u);
    EXPECT_EQ(c, 'b');
    // The read of 'b' at index 1 leaves the position at 2, so 'X' replaces 'c' and the position
    // moves to 3.
    ASSERT_EQ(stream->Write("X", 1), 1u);
    EXPECT_EQ(stream->Position(), 3);

    // A gap left by a seek past the end reads back as zeros.
    ASSERT_TRUE(stream->Seek(6));
    // Seeking past the end does not grow the file. The write of 'Z' at index 6 makes the size 7,
    // and indices 3 to 5 are filled with zeros.
    EXPECT_EQ(stream->Size(), 3);
    ASSERT_EQ(stream->Write("Z", 1), 1u);
    EXPECT_EQ(stream->Size(), 7);
    EXPECT_EQ(stream->Position(), 7) << "Size must not move the position";

    ASSERT_TRUE(stream->Seek(0));
    char all[8] = {};
    // The buffer holds 8 bytes, but only 7 exist from position 0.
    EXPECT_EQ(stream->Read(all, sizeof all), 7u) << "a read at the end is short";
    EXPECT_EQ(Bytes(all, all + 7), (Bytes{'a', 'b', 'X', 0, 0, 0, 'Z'}));
    // A negative position is refused.
    EXPECT_FALSE(stream->Seek(-1));
    ASSERT_TRUE(stream->Close());
    EXPECT_EQ(pagora::test::FileBytes("data.bin"), (Bytes{'a', 'b', 'X', 0, 0, 0, 'Z'}));
}

// Bytes still in the C library's buffer reach the disk at the next seek; when
// they do not fit, the seek fails and the stream records the write error.
TEST_F(FileStreamTest, SeekThatCannotFlushIsAWriteError) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    // The first write succeeds because the bytes only reach the C library's buffer; WriteError()
    // stays 0 until the seek tries to flush them.
    auto stream = TFileStream::Create("/dev/full");
    EXPECT_EQ(stream->Write("header", 6), 6u); // buffered
    EXPECT_EQ(stream->WriteError(), 0);
    EXPECT_FALSE(stream->Seek(0));
    EXPECT_EQ(stream->WriteError(), ENOSPC);
}

// OpenReadWrite opens the file without truncating it. The inner block makes the stream's
// destructor run before the file is read back.
TEST_F(FileStreamTest, OpenReadWriteKeepsTheContents) {
    std::ofstream("keep.bin") << "hello";
    {
        auto stream = TFileStream::OpenReadWrite("keep.bin");
        EXPECT_EQ(stream->Size(), 5);
        ASSERT_TRUE(stream->Seek(5));
        ASSERT_TRUE(stream->WriteAll("!", 1));
    } // the destructor closes and flushes
    EXPECT_EQ(pagora::test::FileBytes("keep.bin"), (Bytes{'h', 'e', 'l', 'l', 'o', '!'}));

    auto reader = TFileStream::OpenRead("keep.bin");
    char buf[6] = {};
    EXPECT_EQ(reader->Read(buf, 6), 6u);
    // A stream opened for reading only returns 0 from Write and does not throw.
    EXPECT_EQ(reader->Write("x", 1), 0u) << "a read-only file accepts nothing";
}

// ------------------------------------------------------------ TMemoryStream

TEST(MemoryStreamTest, SeekPastTheEndThenWriteZeroFillsTheGap) {
    // After "ab" the position is 2. The seek to 5 leaves the size at 2, and the write of 'c' at
    // index 5 makes the size 6 with indices 2 to 4 zero.
    TMemoryStream stream;
    ASSERT_EQ(stream.Write("ab", 2), 2u);
    ASSERT_TRUE(stream.Seek(5));
    EXPECT_EQ(stream.Size(), 2) << "seeking alone does not grow the stream";
    ASSERT_EQ(stream.Write("c", 1), 1u);
    EXPECT_EQ(stream.Data(), (Bytes{'a', 'b', 0, 0, 0, 'c'}));
    EXPECT_EQ(stream.Position(), 6);

    // Overwriting inside keeps the size.
    ASSERT_TRUE(stream.Seek(1));
    ASSERT_EQ(stream.Write("XY", 2), 2u);
    EXPECT_EQ(stream.Data(), (Bytes{'a', 'X', 'Y', 0, 0, 'c'}));
}

TEST(MemoryStreamTest, ReadsStopAtTheEnd) {
    // The stream starts with four bytes. From position 1, a request for 8 bytes returns only 3 and
    // stops at position 4.
    TMemoryStream stream(Bytes{1, 2, 3, 4});
    std::uint8_t buf[8] = {};
    ASSERT_TRUE(stream.Seek(1));
    EXPECT_EQ(stream.Read(buf, 8), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{2, 3, 4}));
    EXPECT_EQ(stream.Position(), 4);
    EXPECT_EQ(stream.Read(buf, 1), 0u);
    // Seeking past the end is accepted, and a read there returns 0.
    ASSERT_TRUE(stream.Seek(100));
    EXPECT_EQ(stream.Read(buf, 1), 0u) << "past the end";
    EXPECT_FALSE(stream.Seek(-1));
    EXPECT_EQ(stream.Position(), 100) << "a refused seek leaves the position";
}

// ----------------------------------------------------------- TLimitedStream

struct TLimitCase {
    // Limit is the highest position a write may reach. The two accepted counts are the expected
    // results of two 6-byte writes made in a row.
    std::size_t Limit;
    std::size_t FirstAccepted;  // of 6 bytes written at position 0
    std::size_t SecondAccepted; // of 6 more bytes
};

TEST(LimitedStreamTest, WritesStopAtTheLimitWithShortCounts) {
    // With a limit of 7, the first write takes all 6 bytes and the second only 1, because only
    // position 6 is left below the limit. With a limit of 0, both writes take nothing.
    const TLimitCase cases[] = {
        {0, 0, 0}, {1, 1, 0}, {5, 5, 0}, {6, 6, 0}, {7, 6, 1}, {12, 6, 6}, {100, 6, 6},
    };
    const Bytes payload{'a', 'b', 'c', 'd', 'e', 'f'};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.Limit));
        TLimitedStream stream(c.Limit);
        EXPECT_EQ(stream.Write(payload.data(), 6), c.FirstAccepted);
        EXPECT_EQ(stream.Write(payload.data(), 6), c.SecondAccepted);
        const std::size_t stored = c.FirstAccepted + c.SecondAccepted;
        EXPECT_EQ(stream.Data().size(), stored);
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(stored));
        for (std::size_t i = 0; i < stored; ++i)
            EXPECT_EQ(stream.Data()[i], payload[i % 6]) << "byte " << i;
    }
}

TEST(LimitedStreamTest, TheLimitCountsPositionsNotBytesWritten) {
    // After the seek to 6, only positions 6 and 7 fit under the limit of 8, so 2 of the 4 bytes
    // are taken and the six bytes before them are zero.
    TLimitedStream stream(8);
    ASSERT_TRUE(stream.Seek(6));
    EXPECT_EQ(stream.Write("wxyz", 4), 2u) << "the gap before position 6 counts";
    EXPECT_EQ(stream.Data(), (Bytes{0, 0, 0, 0, 0, 0, 'w', 'x'}));

    // Position 20 is past the limit, so nothing is written and the gap up to 20 is not filled.
    ASSERT_TRUE(stream.Seek(20));
    EXPECT_EQ(stream.Write("a", 1), 0u);
    EXPECT_EQ(stream.Size(), 8) << "a refused write does not grow the stream";

    // Rewriting below the limit is still possible, and reads see the data.
    ASSERT_TRUE(stream.Seek(0));
    EXPECT_EQ(stream.Write("AB", 2), 2u);
    ASSERT_TRUE(stream.Seek(0));
    char buf[3] = {};
    EXPECT_EQ(stream.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), std::string("AB\0", 3));
}

// A disk that is full for one write only: it takes part of the first write
// and every later write whole, so only the writer's output can keep a file
// from going on past the gap.
class TFullOnceStream final : public TStream {
public:
    // The first write longer than one byte stores only half, rounded down, and reports that count:
    // a write of 4 stores 2. Single-byte writes made before it pass through whole and do not use
    // up the failure.
    std::size_t Write(const void* data, std::size_t count) override {
        if (!failed_ && count > 1) {
            failed_ = true;
            return inner.Write(data, count / 2);
        }
        return inner.Write(data, count);
    }
    std::size_t Read(void* data, std::size_t count) override { return inner.Read(data, count); }
    std::int64_t Position() const override { return inner.Position(); }
    bool Seek(std::int64_t pos) override { return inner.Seek(pos); }
    std::int64_t Size() const override { return inner.Size(); }

    // Public so that tests can inspect the bytes that actually arrived.
    TMemoryStream inner;

private:
    bool failed_ = false;
};

// Runs once through TWriterOutput's own Write and Byte calls and once through its Checked() stream
// view. In both runs, TFullOnceStream would accept the later writes, so any byte after 2 in the
// stream would mean the output kept writing.
TEST(WriterOutputTest, AfterAShortWriteNothingMoreReachesTheStream) {
    const Bytes first = {1, 2, 3, 4};
    const Bytes later = {5, 6, 7};
    for (bool throughStream : {false, true}) {
        SCOPED_TRACE(throughStream ? "Checked()" : "Write");
        TFullOnceStream stream;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        TWriterOutput out(stream, progress);
        if (throughStream) {
            // Through Checked(), the first write reports the 2 bytes the stream took, and every
            // later write reports 0.
            EXPECT_EQ(out.Checked().Write(first.data(), first.size()), 2u);
            EXPECT_EQ(out.Checked().Write(later.data(), later.size()), 0u);
        } else {
            out.Write(first.data(), first.size());
            out.Write(later.data(), later.size());
            out.Byte(8);
        }
        // Only the half of the first write that the stream took is there; none of the later bytes
        // arrived.
        EXPECT_EQ(stream.inner.Data(), (Bytes{1, 2}));
        EXPECT_TRUE(out.ShortWrite());
        EXPECT_TRUE(out.Aborting());
        EXPECT_TRUE(abort) << "the progress context's flag is set";
    }
}

// With no abort flag in the progress context, the output sets an abort flag of its own on a short
// write and reports it through Aborting() and AbortFlag().
TEST(WriterOutputTest, WithoutAProgressFlagTheOutputKeepsItsOwn) {
    TFullOnceStream stream;
    const TProgressContext progress; // no abort flag
    TWriterOutput out(stream, progress);
    EXPECT_FALSE(out.Aborting());
    const Bytes bytes = {1, 2, 3, 4};
    out.Write(bytes.data(), bytes.size());
    EXPECT_TRUE(out.Aborting());
    EXPECT_TRUE(out.AbortFlag());
}

} // namespace
