// File classes: positioned reads and writes, and the exchanging file's safe replacement,
// including a commit whose final rename fails (injected through the layer's seam).
#include "PemFilesTestErrors.h"
#include "TestFolders.h"
#include "PemFiles.h"
#include "StringUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using PemFiles::Int64;
using PemFiles::Path;

using MarzelTest::readTextFile;
using MarzelTest::writeTextFile;

using MarzelTest::thrownBy;

namespace {

// The pointer is valid only while the string lives. A literal passed here makes a temporary that
// lasts until the end of the full expression, which covers the write call it is used in.
const uint8_t* bytes(const std::string& iText) { return reinterpret_cast<const uint8_t*>(iText.data()); }

class PemFilesFileTest : public ::testing::Test {
protected:
    // The folder name holds the process id and the test name, so test processes running at the
    // same time do not share files. Clearing it first removes what an aborted run with the same id
    // may have left.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fRoot = fs::temp_directory_path() / ("marzel_file_" + std::to_string(::getpid())) / info->name();
        fs::remove_all(fRoot);
        fs::create_directories(fRoot);
    }
    void TearDown() override {
        // The rename function is shared by the whole process, so it is reset here even if a test
        // ends early; otherwise later tests would go on with the failing one.
        PemFiles::detail::setRenameFunction(nullptr);
        fs::remove_all(fRoot.parent_path());
    }

    Path pathOf(const std::string& iName) const { return Path(ConvertToWideStringFromUTF8((fRoot / iName).c_str())); }

    // Lists what is in the folder, which is how the tests notice a temporary file left behind.
    // Directory iteration has no fixed order, hence the sort.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(fRoot)) result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }

    fs::path fRoot;
};

// The letters repeat every 26 bytes, so data read from a wrong nearby offset differs: offset 40
// must begin with 'O'.
std::string fiftyBytes() {
    std::string data;
    for (int i = 0; i < 50; ++i) data.push_back(static_cast<char>('A' + i % 26));
    return data;
}

} // namespace

TEST_F(PemFilesFileTest, ReadsStopAtTheEndOfTheFile) {
    const std::string data = fiftyBytes();
    writeTextFile(fRoot / "data.bin", data);
    const PemFiles::ReadOnlyFile file(pathOf("data.bin"), false);
    EXPECT_EQ(file.getSize().value(), 50);

    const struct {
        int64_t offset;
        int count;
        int got;  // what tryToRead returns; read throws -39 when it is below count
    } kCases[] = {{0, 50, 50}, {10, 20, 20}, {50, 10, 0}, {40, 100, 10}, {0, 0, 0}, {1000, 5, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        // The buffer is larger than the longest request, and its filler 0xEE does not occur in the
        // data, so the byte just after the last one read shows an overrun.
        std::vector<uint8_t> buffer(200, 0xEE);
        EXPECT_EQ(file.tryToRead(Int64(c.offset), c.count, buffer.data()), c.got);
        // substr throws for a start beyond the string, so offset 1000 is cut to 50, which yields
        // the empty string expected there.
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.got), data.substr(std::min<size_t>(c.offset, 50), c.got));
        EXPECT_EQ(buffer[c.got], 0xEE);
        if (c.got < c.count) {
            const auto e = thrownBy([&] { file.read(Int64(c.offset), c.count, buffer.data()); });
            EXPECT_EQ(e.describe(), "Error reading from file : " + (fRoot / "data.bin").string() + " [-39]");
        } else {
            file.read(Int64(c.offset), c.count, buffer.data());
        }
    }
    std::vector<uint8_t> buffer(8);
    // Negative counts and offsets are errors even for tryToRead, unlike a read past the end, which
    // just returns fewer bytes.
    EXPECT_EQ(thrownBy([&] { file.tryToRead(Int64(0), -1, buffer.data()); }).getMessage(), "Error reading from file");
    EXPECT_EQ(thrownBy([&] { file.tryToRead(Int64(-1), 4, buffer.data()); }).getMessage(), "Error reading from file");
}

TEST_F(PemFilesFileTest, OpeningWhatIsNoFileFails) {
    fs::create_directory(fRoot / "folder");
    ::mkfifo((fRoot / "pipe").c_str(), 0600);  // must not block the open
    const struct {
        const char* name;
        int code;
    } kCases[] = {{"missing.bin", PemFiles::kFileNotFoundStatus}, {"missing/x.bin", PemFiles::kFileNotFoundStatus},
                  {"folder", EISDIR}, {"pipe", EINVAL}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto e = thrownBy([&] { PemFiles::ReadOnlyFile file(pathOf(c.name), false); });
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_EQ(e.describe(), "Error opening file : " + (fRoot / c.name).string() + " [" + std::to_string(c.code) + "]");
        // Opening for reading and writing must fail with the same codes; with these arguments a
        // missing file is not created.
        EXPECT_EQ(thrownBy([&] { PemFiles::ReadWriteFile file(pathOf(c.name), true, true); }).getCode(), c.code);
    }
}

TEST_F(PemFilesFileTest, WritesExtendTheFile) {
    writeTextFile(fRoot / "rw.bin", "0123456789");
    {
        PemFiles::ReadWriteFile file(pathOf("rw.bin"), true, true);
        file.write(Int64(8), 4, bytes("abcd"));
        // An empty write accepts a null pointer and changes nothing.
        file.write(Int64(0), 0, nullptr);
        // The file ended at 12 after the first write, so this leaves a gap from 12 to 19. It reads
        // back as eight zero bytes, and the size becomes 21.
        file.write(Int64(20), 1, bytes("!"));
        EXPECT_EQ(file.getSize().value(), 21);
        uint8_t back[4];
        file.read(Int64(8), 4, back);
        EXPECT_EQ(std::string(back, back + 4), "abcd");
        EXPECT_EQ(thrownBy([&] { file.write(Int64(0), -3, bytes("x")); }).getMessage(), "Error writing to file");
    }
    EXPECT_EQ(readTextFile(fRoot / "rw.bin"), std::string("01234567abcd") + std::string(8, '\0') + "!");
}

TEST_F(PemFilesFileTest, UncommittedExchangeLeavesTheTargetAlone) {
    const std::string old = fiftyBytes();
    writeTextFile(fRoot / "preset.txt", old);
    {
        PemFiles::ExchangingFile file(pathOf("preset.txt"), PemFiles::PathAttributes());
        file.write(Int64(0), 3, bytes("new"));
        EXPECT_EQ(names().size(), 2u);  // the target and the temporary file beside it
    }
    EXPECT_EQ(readTextFile(fRoot / "preset.txt"), old);
    EXPECT_EQ(names(), std::vector<std::string>{"preset.txt"});
}

TEST_F(PemFilesFileTest, CommitReplacesContentAndKeepsPermissions) {
    writeTextFile(fRoot / "preset.txt", fiftyBytes());
    ::chmod((fRoot / "preset.txt").c_str(), 0640);
    {
        PemFiles::ExchangingFile file(pathOf("preset.txt"), PemFiles::PathAttributes());
        file.write(Int64(0), 7, bytes("version"));
        file.commit();
        EXPECT_EQ(names(), std::vector<std::string>{"preset.txt"});
        uint8_t back[7];
        file.read(Int64(0), 7, back);  // the file stays open, now under the target's name
        EXPECT_EQ(std::string(back, back + 7), "version");
        // Nothing is pending after the first commit, so this one must leave content and
        // permissions alone.
        file.commit();
    }
    EXPECT_EQ(readTextFile(fRoot / "preset.txt"), "version");
    struct stat info;
    ASSERT_EQ(::stat((fRoot / "preset.txt").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"preset.txt"});
}

TEST_F(PemFilesFileTest, CommitWithoutTargetCreatesExactlyOneFile) {
    {
        PemFiles::ExchangingFile file(pathOf("fresh.txt"), PemFiles::PathAttributes());
        file.write(Int64(0), 5, bytes("hello"));
        file.commit();
        file.commit();  // does nothing
    }
    EXPECT_EQ(names(), std::vector<std::string>{"fresh.txt"});
    EXPECT_EQ(readTextFile(fRoot / "fresh.txt"), "hello");
    // The temporary file is created beside the target during construction, so a missing parent
    // folder fails there and not at commit.
    EXPECT_EQ(thrownBy([&] { PemFiles::ExchangingFile file(pathOf("missing/x.txt"), PemFiles::PathAttributes()); }).getMessage(),
              "Error creating temporary file");
    fs::create_directory(fRoot / "folder");
    EXPECT_EQ(thrownBy([&] { PemFiles::ExchangingFile file(pathOf("folder"), PemFiles::PathAttributes()); }).getCode(), EISDIR);
}

namespace {
// Stands in for the system's rename call: it returns -1 and sets errno, which commit reports as
// the error code. A nonzero flags argument asks for an exchange of the two names.
int failEveryRename(const char*, const char*, unsigned) {
    errno = EIO;
    return -1;
}
// EINVAL on the flagged call says that exchanging is not supported, which sends commit on to a
// plain rename. That one fails with EIO, so the test sees the error of the second attempt.
int noExchangeThenFail(const char*, const char*, unsigned iFlags) {
    errno = iFlags != 0 ? EINVAL : EIO;
    return -1;
}
// Refuses exchanges only; a plain rename really happens.
int noExchange(const char* iFrom, const char* iTo, unsigned iFlags) {
    if (iFlags != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::rename(iFrom, iTo);
}
} // namespace

TEST_F(PemFilesFileTest, FailedCommitLeavesTheTargetAsItWas) {
    const struct {
        const char* name;
        PemFiles::detail::RenameFunction rename;
        bool targetExists;
    } kCases[] = {{"exchange fails", &failEveryRename, true},
                  {"no exchange, rename fails", &noExchangeThenFail, true},
                  {"new target, rename fails", &failEveryRename, false}};
    const std::string old = fiftyBytes();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The rows share one folder, so it is rebuilt for each, and leftovers of one case cannot
        // affect the next.
        fs::remove_all(fRoot);
        fs::create_directories(fRoot);
        if (c.targetExists) writeTextFile(fRoot / "settings.bin", old);
        PemFiles::detail::setRenameFunction(c.rename);
        {
            PemFiles::ExchangingFile file(pathOf("settings.bin"), PemFiles::PathAttributes());
            file.write(Int64(0), 3, bytes("new"));
            const auto e = thrownBy([&] { file.commit(); });
            EXPECT_EQ(e.getMessage(), "Error committing file");
            EXPECT_EQ(e.getCode(), EIO);
            // The error names the temporary file, "tmp" and five hexadecimal digits, rather than
            // the target.
            EXPECT_THAT(ConvertToUTF8(e.getPath().getFullPath()), testing::MatchesRegex(".*/tmp[0-9A-F]{5}"));
        }
        PemFiles::detail::setRenameFunction(nullptr);
        if (c.targetExists) {
            EXPECT_EQ(readTextFile(fRoot / "settings.bin"), old);
            EXPECT_EQ(names(), std::vector<std::string>{"settings.bin"});
        } else {
            // With no earlier target, a failed commit must leave neither a new file nor the
            // temporary one.
            EXPECT_TRUE(names().empty());
        }
    }
}

TEST_F(PemFilesFileTest, CommitFallsBackToRenameWithoutExchange) {
    writeTextFile(fRoot / "settings.bin", fiftyBytes());
    // The exchange is refused here but the plain rename works, so commit must succeed and put the
    // new content under the target's name.
    PemFiles::detail::setRenameFunction(&noExchange);
    {
        PemFiles::ExchangingFile file(pathOf("settings.bin"), PemFiles::PathAttributes());
        file.write(Int64(0), 3, bytes("new"));
        file.commit();
    }
    EXPECT_EQ(readTextFile(fRoot / "settings.bin"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.bin"});
}
