// Resource file operations: loading whole files, safe saving and appending, folder chains
// and their guards, copies, moves and deletion (symbolic links included) and extraction.
#include "TestErrors.h"
#include "MarzelResources.h"
#include "MarzelResourcesInternal.h"
#include "LogUtils.h"
#include "PemFiles.h"
#include "StringUtils.h"
#include "TestFolders.h"
#include "TestZip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using MarzelTest::readTextFile;
using MarzelTest::writeTextFile;

using MarzelTest::errorOf;

namespace {

// The native path text is read as UTF-8 and widened, which lets the tests build paths with
// std::filesystem and still call the functions that take PemFiles::Path.
PemFiles::Path pathOf(const fs::path& iPath) { return PemFiles::Path(ConvertToWideStringFromUTF8(iPath.c_str())); }

// Collects the entries at every depth whose name begins with "tmp", the prefix by which a leftover
// of a save is recognised here. A test file with such a name would be counted too. iFolder has to
// exist, otherwise the iterator throws.
std::vector<std::string> temporaryFilesIn(const fs::path& iFolder) {
    std::vector<std::string> found;
    // rfind with start position 0 can match only at the beginning of the name, so "a-tmp" does not
    // count.
    for (const auto& entry : fs::recursive_directory_iterator(iFolder))
        if (entry.path().filename().string().rfind("tmp", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
// fUser comes first because fUserFolder is computed from it; it is also destroyed last.
class ResourceFileOps : public ::testing::Test {
protected:
    MarzelTest::cRerootedUser fUser;
    // The folder that paths of the "user" domain resolve to: "a/b.txt" in that domain is expected
    // at a/b.txt below it.
    fs::path fUserFolder = fUser / "data/Halverd/-1";
    pIOResourceInstance fIO = createIOResourceInstance();

    // The result includes the zero that loadTextFile() puts behind the content, so a file of three
    // bytes gives a string of four characters. Comparisons have to count it.
    std::string load(const char* iPath) {
        std::vector<char> content;
        fIO->loadTextFile("user", iPath, content);
        return std::string(content.begin(), content.end());
    }
    // The length is passed explicitly, so zeros inside the text are saved as well. The count is an
    // int, which limits iText to INT_MAX bytes.
    void save(const char* iPath, const std::string& iText, bool iAppend = false) {
        fIO->saveFile("user", iPath, iText.data(), static_cast<int>(iText.size()), iAppend);
    }
};

} // namespace

//==== loading and saving ====

TEST_F(ResourceFileOps, LoadsTheWholeFileAndOneZero) {
    // The inner zero needs the constructor with a length, since "a\0b" alone would end after the
    // "a". Together with the mixed line ends it shows that the bytes come back untranslated.
    const struct {
        const char* name;
        std::string content;
    } kCases[] = {
        {"empty", std::string()},
        {"text", "abc"},
        {"inner zero", std::string("a\0b", 3)},
        {"line ends", "x\r\ny\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeTextFile(fUserFolder / "f.txt", c.content);
        std::vector<char> content(100, 'z');  // earlier content does not matter
        fIO->loadTextFile("user", "f.txt", content);
        // For "abc" the 100 old characters must have shrunk to 4. This is an ASSERT because the
        // next two checks need at least one element; even the empty file yields one, the zero.
        ASSERT_EQ(content.size(), c.content.size() + 1);
        EXPECT_EQ(std::string(content.begin(), content.end() - 1), c.content);
        EXPECT_EQ(content.back(), 0);
    }
}

TEST_F(ResourceFileOps, LoadErrorsNameTheResource) {
    const std::string missing = (fUserFolder / "Settings/do_trace.txt").string();
    // The text is built in layers: the name of the called function, the reason with the resolved
    // path, then the domain and path as the caller gave them.
    EXPECT_EQ(errorOf([&] { load("Settings/do_trace.txt"); }),
              "loadTextFile() exception: Error opening file : " + missing + " [-43] | resource: user:Settings/do_trace.txt");
    std::vector<char> content;
    // Here the resolution itself fails, so the reason holds no file path, but the same prefix and
    // resource suffix are put around it.
    EXPECT_EQ(errorOf([&] { fIO->loadTextFile("nowhere", "a.txt", content); }),
              "loadTextFile() exception: getSystemPath: Unknown domain: nowhere | resource: nowhere:a.txt");
    // A path that climbs out of its domain is an error as well. Only the prefix is compared, which
    // leaves the wording of the reason open.
    EXPECT_EQ(errorOf([&] { fIO->loadTextFile("user", "../escape.txt", content); }).rfind("loadTextFile() exception: ", 0), 0u);
}

TEST_F(ResourceFileOps, RefusesFilesAboveTheLimitBeforeAllocating) {
    // INT32_MAX is already too much, because the added zero would need one byte more than an int
    // can count. Cut to 32 bits, the other two would become -1 and 5, so a check made after such a
    // conversion would miss them.
    const int64_t kSizes[] = {INT32_MAX, 0xFFFFFFFFLL, 0x100000005LL};
    fs::create_directories(fUserFolder);
    for (const int64_t size : kSizes) {
        SCOPED_TRACE(size);
        const fs::path big = fUserFolder / "big.bin";
        // O_TRUNC brings the file back to 0 bytes before each case, so ftruncate() alone sets its
        // size.
        const int file = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ftruncate(file, size), 0);  // sparse: no disk space used
        ::close(file);
        std::vector<char> content(3, 'k');
        // The buffer address is kept to show that the vector was not reallocated. Size, capacity
        // and address together prove that a refused load leaves the caller's content as it was.
        const char* const before = content.data();
        EXPECT_EQ(errorOf([&] { fIO->loadTextFile("user", "big.bin", content); }),
                  "loadTextFile() exception: file too large | resource: user:big.bin");
        EXPECT_EQ(content.size(), 3u);
        EXPECT_EQ(content.capacity(), 3u);
        EXPECT_EQ(content.data(), before);
    }
}

TEST_F(ResourceFileOps, SavesReplaceOrAppend) {
    // Replace mode makes the folders; append to a missing file behaves like it.
    save("a/b/c.txt", "hello");
    EXPECT_EQ(readTextFile(fUserFolder / "a/b/c.txt"), "hello");
    save("d/e/f.txt", "new", true);
    EXPECT_EQ(readTextFile(fUserFolder / "d/e/f.txt"), "new");

    // Append to a file: in place at its end, same file, same mode, no temporary file.
    ASSERT_EQ(::chmod((fUserFolder / "a/b/c.txt").c_str(), 0640), 0);
    // Taken after the chmod, so it holds the mode 0640. The inode number tells writing in place
    // from replacing: a new file renamed over the old one would have another inode.
    struct stat before {};
    ASSERT_EQ(::stat((fUserFolder / "a/b/c.txt").c_str(), &before), 0);
    // The 7 counts the space, "wor", the inner zero and "ld"; without it the string would end at
    // the zero.
    save("a/b/c.txt", std::string(" wor\0ld", 7), true);
    struct stat after {};
    ASSERT_EQ(::stat((fUserFolder / "a/b/c.txt").c_str(), &after), 0);
    // 13 is made of 5 bytes "hello", 7 appended bytes and the zero added by the load.
    EXPECT_EQ(load("a/b/c.txt"), std::string("hello wor\0ld\0", 13));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);

    // Replacing keeps the permissions of the file it replaces; 0 bytes empties it.
    save("a/b/c.txt", "");
    // readTextFile() is used instead of load() here, so no added zero has to be allowed for.
    EXPECT_EQ(readTextFile(fUserFolder / "a/b/c.txt"), "");
    ASSERT_EQ(::stat((fUserFolder / "a/b/c.txt").c_str(), &after), 0);
    // The mask 07777 removes the file type bits that st_mode also carries. The inode is not
    // compared this time, since replacing may put a new file in place.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(temporaryFilesIn(fUserFolder).empty());

    // The data pointer is valid, so only the count can be the reason for the refusal. The check
    // below shows that it comes before a file is created.
    EXPECT_EQ(errorOf([&] { fIO->saveFile("user", "neg.txt", "x", -1, false); }),
              "saveFile() exception: negative byte count | resource: user:neg.txt");
    EXPECT_FALSE(fs::exists(fUserFolder / "neg.txt"));
}

// The file stands where the save needs a folder. The message must name that file, not the deeper
// "blocker/sub" that could not be made, because it is what the user has to rename or remove.
TEST_F(ResourceFileOps, SaveBelowAFileNamesTheCollision) {
    writeTextFile(fUserFolder / "blocker", "I am a file");
    EXPECT_EQ(errorOf([&] { save("blocker/sub/x.txt", "data"); }),
              "saveFile() exception: createDirPath: A file exists which collides with the desired path: " +
                  (fUserFolder / "blocker").string() +
                  ". Please rename or remove this file and retry. | resource: user:blocker/sub/x.txt");
    EXPECT_EQ(readTextFile(fUserFolder / "blocker"), "I am a file");
}

namespace {
// Put in place of the rename that ends a save. It touches neither path, so the data written so far
// stays on disk unless the save itself cleans up.
int failingRename(const char*, const char*, unsigned) {
    errno = EIO;
    return -1;
}
} // namespace

TEST_F(ResourceFileOps, FailedSaveKeepsTheOldFileAndNoTemporary) {
    writeTextFile(fUserFolder / "keep/data.txt", "old content");
    // A write that fails (no data behind a non-zero count), then a commit that fails.
    EXPECT_EQ(errorOf([&] { fIO->saveFile("user", "keep/data.txt", nullptr, 5, false); }).rfind("saveFile() exception: Error writing to file", 0), 0u);
    // The replacement stays in force until it is set back. errorOf() turns the exception into
    // text, so the restoring call below is reached, and the checks wait until after it.
    const auto previous = PemFiles::detail::setRenameFunction(&failingRename);
    const std::string commitError = errorOf([&] { save("keep/data.txt", "new content"); });
    PemFiles::detail::setRenameFunction(previous);
    EXPECT_EQ(commitError.rfind("saveFile() exception: Error committing file", 0), 0u) << commitError;
    // The start and the end of the message are checked separately, leaving the details between
    // them open.
    EXPECT_NE(commitError.find(" | resource: user:keep/data.txt"), std::string::npos);
    // The new text may reach the target only through the rename, so after both failures the old
    // content must still be complete.
    EXPECT_EQ(readTextFile(fUserFolder / "keep/data.txt"), "old content");
    EXPECT_TRUE(temporaryFilesIn(fUserFolder).empty());
}

// Four writers replace one file while this thread keeps reading it. Each read must return exactly
// one of the four texts, which holds only if a save swaps in a finished file instead of rewriting
// the old one.
TEST_F(ResourceFileOps, ConcurrentSavesAlwaysLeaveOneWholeText) {
    constexpr int kWriters = 4;
    constexpr int kSaves = 1000;
    std::set<std::string> texts;
    std::vector<std::string> byWriter;
    for (int w = 0; w < kWriters; ++w) {
        // The texts are 200, 237, 274 and 311 characters long, each of a different letter. A cut
        // text or a mixture of two therefore matches no entry of the set.
        byWriter.push_back(std::string(200 + 37 * w, static_cast<char>('A' + w)));
        texts.insert(byWriter.back());
    }
    // The file has to exist before the threads start, otherwise an early read would fail and be
    // counted as a failure.
    save("shared/target.txt", byWriter[0]);

    std::atomic<int> running{kWriters};
    std::atomic<int> badReads{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it. The other variables can be
        // references, since all writers are joined before these go out of scope.
        writers.emplace_back([&, w] {
            try {
                for (int i = 0; i < kSaves; ++i) save("shared/target.txt", byWriter[static_cast<size_t>(w)]);
            } catch (...) {
                // An exception that leaves a thread function would end the whole process, so it is
                // counted instead. The writer then gives up its remaining saves.
                ++failures;
            }
            // Placed behind the try block so that a failed writer is counted down as well;
            // otherwise the reading loop would not end.
            --running;
        });
    }
    int reads = 0;
    // The second condition guarantees one read even when all writers have finished before the loop
    // is first tested.
    while (running.load() > 0 || reads == 0) {
        std::vector<char> content;
        try {
            fIO->loadTextFile("user", "shared/target.txt", content);
            // The last character is the zero added by the load and is not part of the saved text.
            if (texts.count(std::string(content.begin(), content.end() - 1)) == 0) ++badReads;
        } catch (...) {
            ++failures;
        }
        ++reads;
    }
    // Joining comes before the final checks, so no save is under way when the file and the folder
    // are examined. Destroying a thread that is still joinable would also terminate the program.
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    // Which writer comes last is open, so any of the four texts is right.
    EXPECT_EQ(texts.count(readTextFile(fUserFolder / "shared/target.txt")), 1u);
    EXPECT_TRUE(temporaryFilesIn(fUserFolder).empty());
}

//==== folders ====

namespace {
// Trace hook that keeps only the paths of created folders. iParam is the vector given to
// setTraceHook(). The line end is removed first so that the paths compare exactly.
void collectCreated(const char* iLine, void* iParam) {
    std::string line(iLine);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string marker = "createDirPath: created dir: ";
    // The marker is searched for in the whole line, so text in front of it does no harm. Lines
    // without it are ignored.
    if (const size_t at = line.find(marker); at != std::string::npos)
        static_cast<std::vector<std::string>*>(iParam)->push_back(line.substr(at + marker.size()));
}
} // namespace

TEST_F(ResourceFileOps, CreateDirPathMakesTheChainFromTheTop) {
    const fs::path base = fUser / "chain";
    // The base exists before tracing starts, so only the three levels below it can be reported.
    fs::create_directories(base);
    std::vector<std::string> created;
    // The hook is set before tracing is switched on and removed after it is switched off. It holds
    // a pointer to a local vector, which must not be used once the test has ended.
    Tavik::setTraceHook(&collectCreated, &created);
    Tavik::verboseTracing(true, false);
    cIOResourceInstance::createDirPath(pathOf(base / "a/b/c"));
    Tavik::verboseTracing(false, false);
    Tavik::setTraceHook(nullptr, nullptr);
    // The order proves that parents are made before children. The upper levels are reported with a
    // trailing slash, the last one as it was passed in.
    const std::vector<std::string> expected = {(base / "a/").string(), (base / "a/b/").string(), (base / "a/b/c").string()};
    EXPECT_EQ(created, expected);
    EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
}

// A folder made directly in a mount root would look like a mounted volume. The refusal must
// therefore come before anything is created, also when the target lies further down, as with
// "/Volumes/marzel_test_vol/sub".
TEST_F(ResourceFileOps, CreateDirPathNeverCreatesInAMountRoot) {
    // The process id makes it unlikely that a folder for this user name already exists in
    // /run/media.
    const std::string user = "marzel_test_user_" + std::to_string(::getpid());
    // "/VOLUMES" shows that the root is compared without regard to case, while the message uses
    // the fixed spelling. Below /run/media it is the folder named after the user that must not be
    // made.
    const struct {
        std::string target;
        const char* error;
    } kCases[] = {
        {"/Volumes/marzel_test_vol/sub", "createDirPath: create dir in /Volumes/"},
        {"/VOLUMES/marzel_test_vol", "createDirPath: create dir in /Volumes/"},
        {"/media/marzel_test_vol/sub", "createDirPath: create dir in /media/"},
        {"/mnt/marzel_test_vol", "createDirPath: create dir in /mnt/"},
        {"/run/media/" + user + "/x", "createDirPath: create dir in /run/media/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        std::vector<bool> existedBefore;
        // Records the target and each parent below "/", three entries for "/mnt/a/b". The roots
        // may or may not exist on the machine, so the state is compared with the one before
        // instead of being required.
        for (fs::path p = c.target; p != p.root_path(); p = p.parent_path()) existedBefore.push_back(fs::exists(p));
        EXPECT_EQ(errorOf([&] { cIOResourceInstance::createDirPath(pathOf(c.target)); }), c.error);
        std::vector<bool> existsAfter;
        for (fs::path p = c.target; p != p.root_path(); p = p.parent_path()) existsAfter.push_back(fs::exists(p));
        EXPECT_EQ(existsAfter, existedBefore);
    }
    // A folder deeper down, below an existing folder of a volume, is fine.
    const fs::path volume = fUser / "not-a-root/Volumes/disk";
    // Only x and y are missing, and neither of them would lie directly in the folder "Volumes".
    fs::create_directories(volume);
    EXPECT_NO_THROW(cIOResourceInstance::createDirPath(pathOf(volume / "x/y")));
}

TEST_F(ResourceFileOps, CreateFolderAndIsFolderEmpty) {
    // With true the last part of the path is taken as a file name: only the folders above it are
    // made.
    fIO->createFolder("user", "new/dir/file.txt", true);
    EXPECT_TRUE(fs::is_directory(fUserFolder / "new/dir"));
    EXPECT_FALSE(fs::exists(fUserFolder / "new/dir/file.txt"));
    EXPECT_TRUE(fIO->isFolderEmpty("user", "new/dir"));

    writeTextFile(fUserFolder / "plain.txt", "x");
    EXPECT_NO_THROW(fIO->createFolder("user", "new/dir", false));  // existing folder
    EXPECT_NO_THROW(fIO->createFolder("user", "plain.txt", false));  // existing file
    EXPECT_TRUE(fs::is_regular_file(fUserFolder / "plain.txt"));

    // A hidden file counts as content too, so no name is skipped when emptiness is decided.
    writeTextFile(fUserFolder / "new/dir/.DS_Store", "");
    EXPECT_FALSE(fIO->isFolderEmpty("user", "new/dir"));

    // A missing folder and a plain file both raise the listing error, so neither can be mistaken
    // for an empty folder.
    const struct {
        const char* path;
        std::string error;
    } kErrors[] = {
        {"missing", "isFolderEmpty() exception: Error listing file directory : " + (fUserFolder / "missing").string() +
                        " | resource: user:missing"},
        {"plain.txt", "isFolderEmpty() exception: Error listing file directory : " + (fUserFolder / "plain.txt").string() +
                          " | resource: user:plain.txt"},
    };
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(errorOf([&] { fIO->isFolderEmpty("user", c.path); }), c.error);
    }
}

//==== copies, moves, deletion ====

TEST_F(ResourceFileOps, MoveRenameAndDelete) {
    writeTextFile(fUserFolder / "tree/a/b.txt", "b");
    writeTextFile(fUserFolder / "tree/c.txt", "c");
    // The destination folders moved/deep do not exist yet, so the move has to make them before it
    // renames.
    EXPECT_TRUE(fIO->moveRenameFile("user", "tree/c.txt", "user", "moved/deep/c2.txt", false));
    EXPECT_EQ(readTextFile(fUserFolder / "moved/deep/c2.txt"), "c");
    EXPECT_TRUE(fIO->moveRenameFile("user", "tree", nullptr, nullptr, false));  // deletes the tree
    EXPECT_FALSE(fs::exists(fUserFolder / "tree"));
    EXPECT_TRUE(fIO->moveRenameFile("user", "tree", nullptr, nullptr, false));  // already gone: no error

    // The last argument true turns a failed move into the result false. The destination folder is
    // made first and stays although nothing was moved.
    EXPECT_FALSE(fIO->moveRenameFile("user", "missing", "user", "to/dir/x", true));
    EXPECT_TRUE(fs::is_directory(fUserFolder / "to/dir"));
    // The same failing move with false throws, and the message names both ends of the move.
    EXPECT_EQ(errorOf([&] { fIO->moveRenameFile("user", "missing", "user", "to/dir/x", false); }),
              "moveRenameFile() exception: Error moving file or directory : " + (fUserFolder / "missing").string() +
                  " | source: user:missing | destination: user:to/dir/x");
}

TEST_F(ResourceFileOps, CopyFileReplacesAndCopyRecursiveMerges) {
    writeTextFile(fUserFolder / "src/1.txt", "one");
    writeTextFile(fUserFolder / "src/sub/2.txt", "two");
    writeTextFile(fUserFolder / "dst/old.txt", "old");

    // The plain copy replaces the destination folder.
    fIO->copyFile("user", "src", "user", "dst", false);
    EXPECT_EQ(readTextFile(fUserFolder / "dst/sub/2.txt"), "two");
    EXPECT_FALSE(fs::exists(fUserFolder / "dst/old.txt"));

    // The merge keeps what only the destination has.
    writeTextFile(fUserFolder / "merge/old.txt", "old");
    // This name exists on both sides with different content, which shows that the source wins in a
    // merge.
    writeTextFile(fUserFolder / "merge/1.txt", "stale");
    PemFiles::Path source = pathOf(fUserFolder / "src");
    PemFiles::Path merge = pathOf(fUserFolder / "merge");
    cIOResourceInstance::copyRecursive(source, merge);
    EXPECT_EQ(readTextFile(fUserFolder / "merge/old.txt"), "old");
    EXPECT_EQ(readTextFile(fUserFolder / "merge/1.txt"), "one");
    EXPECT_EQ(readTextFile(fUserFolder / "merge/sub/2.txt"), "two");

    // A file onto a file replaces it; onto a folder it is refused; a missing source too.
    PemFiles::Path file = pathOf(fUserFolder / "src/1.txt");
    PemFiles::Path onFile = pathOf(fUserFolder / "merge/old.txt");
    // The source text "one" must now stand under the destination's name, old.txt.
    cIOResourceInstance::copyRecursive(file, onFile);
    EXPECT_EQ(readTextFile(fUserFolder / "merge/old.txt"), "one");
    PemFiles::Path onFolder = pathOf(fUserFolder / "merge/sub");
    EXPECT_EQ(errorOf([&] { cIOResourceInstance::copyRecursive(file, onFolder); }),
              "copyRecursive() mismatching file vs dirs? " + (fUserFolder / "src/1.txt").string() + "  " +
                  (fUserFolder / "merge/sub").string());
    // The destination exists, so only the source can cause this error.
    PemFiles::Path missing = pathOf(fUserFolder / "nothing");
    EXPECT_EQ(errorOf([&] { cIOResourceInstance::copyRecursive(missing, onFile); }),
              "copyRecursive() iSrcPath is not there : " + (fUserFolder / "nothing").string());
    // A merge into the source's own tree would never end.
    PemFiles::Path inside = pathOf(fUserFolder / "src/sub/again");
    EXPECT_EQ(errorOf([&] { cIOResourceInstance::copyRecursive(source, inside); }).rfind("copyRecursive() destination inside source : ", 0), 0u);
}

TEST_F(ResourceFileOps, CopyFileFallsBackToTheMergeAndReportsItsFailure) {
    // A named pipe cannot be copied, so both the plain copy and the merge fail.
    fs::create_directories(fUserFolder / "pipes");
    ASSERT_EQ(::mkfifo((fUserFolder / "pipes/p").c_str(), 0600), 0);
    // With false as the last argument the failure of the plain copy is final.
    const std::string plain = errorOf([&] { fIO->copyFile("user", "pipes", "user", "out", false); });
    EXPECT_EQ(plain.rfind("copyFile() exception: Error copying file or directory", 0), 0u) << plain;
    EXPECT_NE(plain.find(" | source: user:pipes | destination: user:out"), std::string::npos);
    // With true the merge is tried after the plain copy has failed. The prefix now names
    // copyRecursive, which tells a reader of the message which of the two gave up last.
    const std::string merged = errorOf([&] { fIO->copyFile("user", "pipes", "user", "out", true); });
    EXPECT_EQ(merged.rfind("copyFile() copyRecursive: exception: Error copying file or directory", 0), 0u) << merged;
    EXPECT_NE(merged.find(" | source: user:pipes | destination: user:out"), std::string::npos);
}

TEST_F(ResourceFileOps, ResolutionErrorsPassThroughOrAreWrapped) {
    const std::string unknown = "getSystemPath: Unknown domain: nowhere";
    // copyFile() and extractFile() let the resolution error out unchanged, for the source as well
    // as the destination. The three calls after them add their own name and the resources, so
    // callers see two forms of the same error.
    EXPECT_EQ(errorOf([&] { fIO->copyFile("nowhere", "x", "user", "y", true); }), unknown);
    EXPECT_EQ(errorOf([&] { fIO->copyFile("user", "x", "nowhere", "y", true); }), unknown);
    EXPECT_EQ(errorOf([&] { fIO->extractFile("nowhere", "x.zip", "user", "y"); }), unknown);
    // A null destination appears as the word NULL in the message.
    EXPECT_EQ(errorOf([&] { fIO->moveRenameFile("nowhere", "x", nullptr, nullptr, false); }),
              "moveRenameFile() exception: " + unknown + " | source: nowhere:x | destination: NULL");
    EXPECT_EQ(errorOf([&] { fIO->createFolder("nowhere", "x", false); }),
              "createFolder() exception: " + unknown + " | resource: nowhere:x");
    EXPECT_EQ(errorOf([&] { fIO->isFolderEmpty("nowhere", "x"); }),
              "isFolderEmpty() exception: " + unknown + " | resource: nowhere:x");
}

TEST_F(ResourceFileOps, SymbolicLinksAreNeverFollowed) {
    const fs::path outside = fUser / "outside";
    writeTextFile(outside / "keep.txt", "precious");
    writeTextFile(fUserFolder / "tree/file.txt", "f");
    fs::create_directory_symlink(outside, fUserFolder / "tree/out");
    // Following this link would lead to tree/loop/loop and so on without end.
    fs::create_directory_symlink(fUserFolder / "tree", fUserFolder / "tree/loop");  // a cycle

    // The copy holds the links as links and ends despite the cycle.
    PemFiles::Path tree = pathOf(fUserFolder / "tree");
    PemFiles::Path copy = pathOf(fUserFolder / "copy");
    cIOResourceInstance::copyRecursive(tree, copy);
    EXPECT_TRUE(fs::is_symlink(fUserFolder / "copy/out"));
    // The link must keep its target text, so the copy points to the same outside folder as the
    // original.
    EXPECT_EQ(fs::read_symlink(fUserFolder / "copy/out"), outside);
    EXPECT_TRUE(fs::is_symlink(fUserFolder / "copy/loop"));
    EXPECT_EQ(readTextFile(fUserFolder / "copy/file.txt"), "f");

    // A folder is never merged through a link into what it points to.
    PemFiles::Path throughLink = pathOf(fUserFolder / "tree/out");
    // The destination is a link to a folder but is judged as a link, hence the mismatch. It also
    // lies inside the source tree, yet the mismatch is what gets reported.
    EXPECT_EQ(errorOf([&] { cIOResourceInstance::copyRecursive(tree, throughLink); }).rfind("copyRecursive() mismatching file vs dirs? ", 0), 0u);
    EXPECT_FALSE(fs::exists(outside / "file.txt"));

    // Deleting the trees removes the links, not what they point to.
    EXPECT_TRUE(fIO->moveRenameFile("user", "tree", nullptr, nullptr, false));
    // The tree is already gone, so copying the cycle as a link also means that this deletion meets
    // a link without a target.
    EXPECT_TRUE(fIO->moveRenameFile("user", "copy", nullptr, nullptr, false));
    // symlink_status() looks at the entry itself. A plain exists() follows links and would report
    // a link with a missing target as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fUserFolder / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fUserFolder / "copy")));
    EXPECT_EQ(readTextFile(outside / "keep.txt"), "precious");
}

//==== extraction ====

TEST_F(ResourceFileOps, ExtractsAZipIntoAFolder) {
    MarzelTest::writeZipFile(fUserFolder / "pack.zip", {{"a.txt", "A"}, {"dir/b.txt", "B"}});
    // The archive holds an entry of the same name, so this file shows that extraction replaces
    // existing files.
    writeTextFile(fUserFolder / "out/a.txt", "overwritten");
    fIO->extractFile("user", "pack.zip", "user", "out");
    EXPECT_EQ(readTextFile(fUserFolder / "out/a.txt"), "A");
    EXPECT_EQ(readTextFile(fUserFolder / "out/dir/b.txt"), "B");

    // Not a zip archive: the folder is made, nothing is extracted, no error.
    writeTextFile(fUserFolder / "junk.zip", "this is no archive");
    EXPECT_NO_THROW(fIO->extractFile("user", "junk.zip", "user", "junk/out"));
    EXPECT_TRUE(fs::is_directory(fUserFolder / "junk/out"));
    EXPECT_TRUE(fs::is_empty(fUserFolder / "junk/out"));
}

TEST_F(ResourceFileOps, ExtractionNeverWritesOutsideItsFolder) {
    // Even the absolute target lies below the test's own root, so a failing test would not write
    // elsewhere on the machine.
    const fs::path absolute = fUser / "abs-target/evil.txt";
    const struct {
        const char* name;
        std::string entry;
        // The place where the entry would land if its name were simply joined to "target". In the
        // second case "ok/.." leads back to target, and the two further steps lead to
        // data/Halverd.
        fs::path escape;
    } kCases[] = {
        {"parent", "../evil.txt", fUserFolder / "evil.txt"},
        {"deep parent", "ok/../../../evil2.txt", fUser / "data/Halverd/evil2.txt"},
        {"absolute", absolute.string(), absolute},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MarzelTest::writeZipFile(fUserFolder / "bad.zip", {{c.entry, "pwned"}});
        const std::string error = errorOf([&] { fIO->extractFile("user", "bad.zip", "user", "target"); });
        EXPECT_EQ(error.rfind("extractFile() failed: ", 0), 0u) << error;
        EXPECT_NE(error.find(" | source: user:bad.zip | destination: user:target"), std::string::npos);
        // The error alone would not be enough, since it could also be raised after the file had
        // been written.
        EXPECT_FALSE(fs::exists(c.escape));
    }
}
