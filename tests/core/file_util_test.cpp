// File helpers: newest-backup selection, time stamps in names, directory
// creation, copying and moving across file systems.
#include "core/file_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "support/test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Pins the local zone for a scope so stamps map to known epoch seconds.
class ScopedTimeZone {
public:
    // Setting TZ alone is not enough: tzset makes the C library reread it, so the local-time
    // conversions inside the code under test see the pinned zone from here on.
    explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { tzset(); }

private:
    // Exists only for its destructor. Members are destroyed in reverse order, so env_ restores TZ
    // first and then tzset reloads it; otherwise the library would keep the test zone cached after
    // the scope ends.
    struct ReloadOnExit {
        ~ReloadOnExit() { tzset(); }
    };
    ReloadOnExit reload_;  // destroyed after env_ has put TZ back
    testsupport::ScopedEnv env_;
};

// stat follows links and a failed stat counts as "not a directory", so a missing path gives false
// rather than an error.
bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Content that is not a whole number of blocks and holds NUL bytes.
std::string binary_content(size_t size) {
    std::string s(size, '\0');
    // The multiplier 37 is odd and so coprime with 256, which makes every 256 consecutive bytes
    // run through all values, including NUL; i = 0 gives 11.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + 11) % 256);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- time stamps

struct StampCase {
    const char* name;
    time_t expected_utc;  // 0 = not a stamp
};

class ExtractTimestampTest : public ::testing::TestWithParam<StampCase> {};

// With the zone pinned to UTC, local time equals UTC, so the expected values are plain epoch
// seconds. For example, 2024-02-29 00:00 is 1709164800, and 13:59 adds 50340, giving 1709215140.
TEST_P(ExtractTimestampTest, ParsesSuffixAfterLastDotAsLocalTime) {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(extract_timestamp(GetParam().name), GetParam().expected_utc) << GetParam().name;
}

// A zero in expected_utc means the name must be rejected, so every malformed suffix below has to
// yield 0 rather than a partial parse.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtractTimestampTest,
    ::testing::Values(StampCase{"Deviceld.txt.202401011200", 1704110400},  // 2024-01-01 12:00
                      StampCase{"Deviceld.txt.202312311200", 1704024000},  // 2023-12-31 12:00
                      StampCase{".202402291359", 1709215140},              // leap day, empty stem
                      StampCase{"a.b.c.202401011200", 1704110400},         // only the last dot counts
                      StampCase{"Deviceld.txt.old", 0}, StampCase{"Deviceld.txt", 0},
                      StampCase{"Deviceld", 0},                         // no dot
                      StampCase{"Deviceld.txt.", 0},                    // empty suffix
                      StampCase{"Deviceld.txt.202401011200x", 0},       // trailing text
                      StampCase{"Deviceld.txt.2024010112", 0},          // minutes missing
                      StampCase{"Deviceld.txt.202413011200", 0},        // month 13
                      StampCase{"Deviceld.txt.202401011200.bak", 0},    // stamp not last
                      StampCase{"x.202401011200000000000000000", 0}));  // over-long suffix

TEST(ExtractTimestamp, UsesTheLocalZoneIncludingSummerTime) {
    ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    // CET is UTC+1 in January, so 12:00 local is one hour before the UTC value of the same wall
    // time.
    EXPECT_EQ(extract_timestamp("Deviceld.txt.202401011200"), 1704110400 - 3600);  // 11:00 UTC
    // In July, summer time makes the offset +2. 2024-07-01 00:00 UTC is 1719792000, and 10 h later
    // is 1719828000.
    EXPECT_EQ(extract_timestamp("Deviceld.txt.202407011200"), 1719828000);         // 10:00 UTC
}

// ------------------------------------------------------------- newest backup

class FindLatestFileTest : public ::testing::Test {
protected:
    // Each file holds its own name, but only the names drive the choice.
    void add(const std::string& name) { write_file(dir_ / name, name + "\n"); }
    // A fresh directory for each test, so no names leak between cases.
    TempDir dir_;
};

// Names without a parseable stamp give 0, so any valid stamp beats them whatever its age.
TEST_F(FindLatestFileTest, NewestStampWinsOverOlderAndNonStamps) {
    add("Deviceld.txt.202312311200");
    add("Deviceld.txt.202401011200");
    add("Deviceld.txt.old");
    add("Deviceld.txt");
    EXPECT_EQ(find_latest_file(dir_.path()), "Deviceld.txt.202401011200");
}

// The newer stamp belongs to a directory, so the choice has to look at the entry type and not only
// at the name.
TEST_F(FindLatestFileTest, DirectoryWithNewerStampIsNotChosen) {
    add("Deviceld.txt.202312311200");
    testsupport::make_dirs(dir_ / "Deviceld.txt.202501011200");
    EXPECT_EQ(find_latest_file(dir_.path()), "Deviceld.txt.202312311200");
}

// Both an empty directory and one holding only unusable entries give "", not an error.
TEST_F(FindLatestFileTest, NothingQualifyingGivesEmptyName) {
    EXPECT_EQ(find_latest_file(dir_.path()), "");
    add("Deviceld.txt.old");
    testsupport::make_dirs(dir_ / "sub.202401011200");
    EXPECT_EQ(find_latest_file(dir_.path()), "");
}

// A directory that cannot be opened also gives "".
TEST_F(FindLatestFileTest, MissingDirectoryGivesEmptyName) {
    EXPECT_EQ(find_latest_file(dir_ / "absent"), "");
}

// With equal stamps the result depends on readdir order, which the file system decides, so the
// test reads the directory itself to find which name comes first.
TEST_F(FindLatestFileTest, EqualStampsKeepTheFirstListed) {
    add("a.202401011200");
    add("b.202401011200");
    std::string first_listed;
    DIR* d = opendir(dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        // Skips "." and "..", which readdir also lists.
        if (e->d_name[0] != '.') {
            first_listed = e->d_name;
            break;
        }
    }
    closedir(d);
    EXPECT_EQ(find_latest_file(dir_.path()), first_listed);
}

// ---------------------------------------------------------- directory creation

TEST(CreateDirectory, CreatesEveryMissingLevelWithMode0755) {
    TempDir tmp;
    // A zero umask lets the mode the function asks for reach the disk unmasked. It is restored
    // before any ASSERT, which could return early and leave the process umask changed.
    const mode_t old_mask = umask(0);
    const int rc = create_directory_if_not_exists(tmp / "a/b/c");
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(stat((tmp / level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        // 07777 keeps the permission bits plus setuid, setgid and sticky, so any extra special bit
        // also fails the check.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
    }
}

TEST(CreateDirectory, ExistingPathAndTrailingSlashSucceed) {
    TempDir tmp;
    testsupport::make_dirs(tmp / "x/y");
    write_file(tmp / "x/y/keep", "k");
    // An existing directory is left as it is, and its contents survive.
    EXPECT_EQ(create_directory_if_not_exists(tmp / "x/y"), 0);
    EXPECT_EQ(create_directory_if_not_exists(tmp / "x/y/"), 0);
    EXPECT_EQ(read_file(tmp / "x/y/keep"), "k");
}

TEST(CreateDirectory, RegularFileInThePathFails) {
    TempDir tmp;
    write_file(tmp / "file", "");
    // A regular file in the middle of the path makes the call fail with -1.
    EXPECT_EQ(create_directory_if_not_exists(tmp / "file/sub"), -1);
}

TEST(CreateDirectory, PathsOf1024CharactersOrMoreAreRefused) {
    TempDir tmp;
    // Build a path of exactly 1023 characters out of levels short enough for NAME_MAX.
    std::string path = tmp.path();
    while (path.size() + 101 <= 1023) path += "/" + std::string(100, 'd');
    // The last level fills the path to exactly 1023. For a 20-character temporary path, nine 'd'
    // levels give 929, and the final "/" plus 93 'e' characters reach 1023. Every level stays at
    // 100 bytes or less, well under NAME_MAX.
    path += "/" + std::string(1023 - path.size() - 1, 'e');
    ASSERT_EQ(path.size(), 1023u);

    // At 1024 characters the call is refused before any mkdir, which the next check confirms by
    // finding that not even the first 'd' level was created.
    EXPECT_EQ(create_directory_if_not_exists(path + "f"), -1);
    EXPECT_FALSE(is_dir(tmp / std::string(100, 'd'))) << "a refused path must create nothing";
    // At 1023 characters the path is accepted, so the limit is a length below 1024.
    EXPECT_EQ(create_directory_if_not_exists(path), 0);
    EXPECT_TRUE(is_dir(path));
}

// -------------------------------------------------------------------- copying

class CopyFileSizeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CopyFileSizeTest, TargetEqualsSource) {
    TempDir tmp;
    const std::string content = binary_content(GetParam());
    write_file(tmp / "src", content);
    // The largest size copied is 3089 bytes, so a copy that only overwrote the target without
    // truncating it would leave trailing 'z' bytes.
    write_file(tmp / "dst", std::string(5000, 'z'));  // longer stale target is truncated
    ASSERT_EQ(copy_file(tmp / "src", tmp / "dst"), 0);
    EXPECT_EQ(read_file(tmp / "dst"), content);
}

// The sizes cover an empty file, an exact 1024 bytes, and 3089 bytes: three full KiB plus 17
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyFileSizeTest, ::testing::Values(0u, 1024u, 3u * 1024u + 17u));

TEST(CopyFile, MissingSourceFailsWithoutCreatingTarget) {
    TempDir tmp;
    EXPECT_EQ(copy_file(tmp / "absent", tmp / "dst"), -1);
    // Failing on the source must not leave an empty target behind.
    EXPECT_FALSE(file_exists(tmp / "dst"));
}

TEST(CopyFile, UnopenableTargetFails) {
    TempDir tmp;
    write_file(tmp / "src", "x");
    // The target's directory does not exist, so opening the target fails.
    EXPECT_EQ(copy_file(tmp / "src", tmp / "no/such/dir/dst"), -1);
}

// A source that cannot be read to its end (a directory opens, then fails to
// read) leaves neither the target nor a temporary file behind.
TEST(CopyFile, ReadErrorLeavesNothingBehind) {
    TempDir tmp;
    testsupport::make_dirs(tmp / "src");
    EXPECT_EQ(copy_file(tmp / "src", tmp / "dst"), -1);
    DIR* d = opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 1) << "only the source is left";
}

// The backup folder and the device number's folder can be written by the
// desktop user: a link (dangling or not) planted at the target is replaced.
TEST(CopyFile, ALinkAtTheTargetIsReplacedNotFollowed) {
    // Each variant runs in its own TempDir, so the two never share a link or victim.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        TempDir tmp;
        write_file(tmp / "src", "copied\n");
        const std::string victim = tmp / "victim";
        // Only the non-dangling case creates the victim; in the dangling case the link points at a
        // name that does not exist.
        if (!dangling) write_file(victim, "keep me\n", 0600);
        ASSERT_EQ(symlink(victim.c_str(), (tmp / "dst").c_str()), 0);
        ASSERT_EQ(copy_file(tmp / "src", tmp / "dst"), 0);
        // In the dangling case the victim must still not exist, showing that the copy did not
        // create a file through the link.
        EXPECT_EQ(file_exists(victim), !dangling);
        if (!dangling) {
            EXPECT_EQ(read_file(victim), "keep me\n");
        }
        struct stat st{};
        ASSERT_EQ(lstat((tmp / "dst").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The link was replaced by a regular file with mode 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(read_file(tmp / "dst"), "copied\n");
    }
}

// --------------------------------------------------------------------- moving

namespace {
int g_rename_calls = 0;
int g_forced_errno = 0;
// Stands in for rename through file_util_set_rename. It counts its calls and always fails with the
// chosen errno, so the move takes its error path without a second file system.
int failing_rename(const char*, const char*) {
    ++g_rename_calls;
    errno = g_forced_errno;
    return -1;
}
}  // namespace

class MoveFileTest : public ::testing::Test {
protected:
    // Runs after the members are built, so content_ already holds its 2500 bytes. The counter is
    // reset because it is shared by all tests in this fixture.
    void SetUp() override {
        write_file(tmp_ / "Deviceld.txt", content_);
        testsupport::make_dirs(tmp_ / "deviceback");
        g_rename_calls = 0;
    }
    // Passing nullptr takes the failing hook out again, so later tests get a real rename.
    void TearDown() override { file_util_set_rename(nullptr); }
    void force_rename_error(int err) {
        g_forced_errno = err;
        file_util_set_rename(&failing_rename);
    }

    TempDir tmp_;
    const std::string content_ = binary_content(2500);
};

TEST_F(MoveFileTest, RenameWithinOneFileSystem) {
    ASSERT_EQ(rename_and_move_file(tmp_ / "Deviceld.txt", "Deviceld.txt.202401011200", tmp_ / "deviceback"), 0);
    EXPECT_FALSE(file_exists(tmp_ / "Deviceld.txt"));
    EXPECT_EQ(read_file(tmp_ / "deviceback/Deviceld.txt.202401011200"), content_);
}

TEST_F(MoveFileTest, CrossDeviceFallsBackToCopyAndDelete) {
    force_rename_error(EXDEV);
    ASSERT_EQ(rename_and_move_file(tmp_ / "Deviceld.txt", "Deviceld.txt.202401011200", tmp_ / "deviceback"), 0);
    // One call shows that the cross-device case copies and deletes instead of retrying the rename.
    EXPECT_EQ(g_rename_calls, 1);
    EXPECT_FALSE(file_exists(tmp_ / "Deviceld.txt"));
    EXPECT_EQ(read_file(tmp_ / "deviceback/Deviceld.txt.202401011200"), content_);
}

TEST_F(MoveFileTest, CrossDeviceCopyFailureKeepsSource) {
    force_rename_error(EXDEV);
    // The copy fails because missing-dir does not exist, so the source must not be deleted.
    EXPECT_EQ(rename_and_move_file(tmp_ / "Deviceld.txt", "n", tmp_ / "missing-dir"), -1);
    EXPECT_EQ(read_file(tmp_ / "Deviceld.txt"), content_);
}

TEST_F(MoveFileTest, OtherRenameErrorsFailWithoutCopying) {
    force_rename_error(EACCES);
    // Only EXDEV leads to the copy; any other rename error is returned as -1 right away.
    EXPECT_EQ(rename_and_move_file(tmp_ / "Deviceld.txt", "n", tmp_ / "deviceback"), -1);
    EXPECT_EQ(g_rename_calls, 1);
    EXPECT_TRUE(file_exists(tmp_ / "Deviceld.txt"));
    EXPECT_FALSE(file_exists(tmp_ / "deviceback/n"));
}

TEST_F(MoveFileTest, RealMoveOntoAnotherFileSystem) {
    struct stat shm {}, here {};
    // Moving across file systems needs two different st_dev values. If /dev/shm is missing or on
    // the same device, the test is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(tmp_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm and the temporary directory share a file system";
    char tmpl[] = "/dev/shm/va-move-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;

    // The moved file is read and both the file and the directory are removed before any ASSERT, so
    // a failing check still leaves nothing in /dev/shm.
    const int rc = rename_and_move_file(tmp_ / "Deviceld.txt", "Deviceld.txt.202401011200", other);
    const std::string moved = other + "/Deviceld.txt.202401011200";
    const std::string moved_content = read_file(moved);
    std::remove(moved.c_str());
    rmdir(other.c_str());

    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(file_exists(tmp_ / "Deviceld.txt"));
    EXPECT_EQ(moved_content, content_);
}

// ------------------------------------------------------------------- removing

TEST(RemoveFile, OneWhenRemovedZeroWhenMissing) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    ASSERT_TRUE(file_exists(tmp / "f"));
    // remove_file returns 1 when it removed the file and 0 when there was nothing to remove.
    EXPECT_EQ(remove_file(tmp / "f"), 1);
    EXPECT_FALSE(file_exists(tmp / "f"));
    EXPECT_EQ(remove_file(tmp / "f"), 0);
}

// Replacing a file: the whole new content under the name, the mode asked
// for, no temporary left, and a link planted at the name replaced rather
// than followed (its target keeps its content).
TEST(WriteFileReplacing, ReplacesWholeAndNeverFollowsALink) {
    testsupport::TempDir dir;
    const std::string path = dir / "offline_lang.txt";
    ASSERT_TRUE(write_file_replacing(path, "zh\n"));
    // The second write replaces the content and also applies the mode it asks for, 0600.
    ASSERT_TRUE(write_file_replacing(path, "en\n", 0600));
    EXPECT_EQ(testsupport::read_file(path), "en\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string victim = dir / "victim";
    testsupport::write_file(victim, "keep me\n");
    const std::string planted = dir / "planted";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_TRUE(write_file_replacing(planted, "new\n"));
    EXPECT_EQ(testsupport::read_file(victim), "keep me\n");
    struct stat lst{};
    ASSERT_EQ(lstat(planted.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(testsupport::read_file(planted), "new\n");

    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    // The three entries are offline_lang.txt, victim and planted, so no temporary file is left.
    EXPECT_EQ(entries, 3) << "no temporary file is left";
}

TEST(WriteFileReplacing, AFailureLeavesTheTargetAlone) {
    testsupport::TempDir dir;
    const std::string path = dir / "missing-folder/file";
    // Without the folder the write returns false and creates nothing at the path.
    EXPECT_FALSE(write_file_replacing(path, "x"));
    EXPECT_FALSE(file_exists(path));
}

// ---------------------------------------------------------- appending safely

// What may be found at the name of a file root appends to in a folder another
// user can write, and what open_append_no_follow makes of it.
TEST(OpenAppendNoFollow, OpensOnlyAPlainFileAndNeverThroughALink) {
    enum class Found { nothing, file_0666, link_to_victim, dangling_link, hard_link_to_victim, fifo, directory };
    // opens says whether a descriptor is returned, replaced_link what the out flag must report,
    // and kept the file's text after the append.
    const struct {
        const char* name;
        Found found;
        bool opens;
        bool replaced_link;
        std::string kept;  // the file's text after "added\n" was appended
    } cases[] = {
        {"nothing there", Found::nothing, true, false, "added\n"},
        {"a file left writable by all", Found::file_0666, true, false, "old\nadded\n"},
        {"a link to another file", Found::link_to_victim, true, true, "added\n"},
        {"a dangling link", Found::dangling_link, true, true, "added\n"},
        {"a hard link to another file", Found::hard_link_to_victim, false, false, ""},
        {"a FIFO (must not hang)", Found::fifo, false, false, ""},
        {"a directory", Found::directory, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp / "log";
        const std::string victim = tmp / "victim";
        // The victim exists in every case with mode 0600, so each case can check that it was not
        // touched.
        write_file(victim, "keep me\n", 0600);
        switch (c.found) {
            case Found::nothing: break;
            case Found::file_0666: write_file(path, "old\n", 0666); break;
            case Found::link_to_victim: ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); break;
            case Found::dangling_link: ASSERT_EQ(symlink((tmp / "absent").c_str(), path.c_str()), 0); break;
            case Found::hard_link_to_victim: ASSERT_EQ(link(victim.c_str(), path.c_str()), 0); break;
            case Found::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
            case Found::directory: testsupport::make_dirs(path); break;
        }
        // The flag starts as the opposite of the expected value, so the check below proves the
        // call set it rather than left it unchanged.
        bool replaced = !c.replaced_link;
        UniqueFd fd = open_append_no_follow(path, 0644, &replaced);
        ASSERT_EQ(fd.valid(), c.opens);
        EXPECT_EQ(read_file(victim), "keep me\n");
        struct stat st{};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A dangling link must not lead to its target name being created.
        EXPECT_FALSE(file_exists(tmp / "absent"));
        // Refused cases end here, since there is no descriptor to write through.
        if (!c.opens) continue;
        EXPECT_EQ(replaced, c.replaced_link);
        ASSERT_TRUE(write_fully(fd.get(), "added\n", 6));
        // For the 0666 file the old text stays in front of the new one (append, not truncate).
        // Both link cases start a new empty file.
        EXPECT_EQ(read_file(path), c.kept);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Even the file left at 0666 ends up at 0644, the mode passed to the call.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// Modes of root's files are set through a descriptor: a link at the name is
// refused and what it points at keeps its mode; a FIFO does not hang.
TEST(SetModeNoFollow, ChangesAPlainFileOnlyNeverALinksTarget) {
    TempDir tmp;
    const std::string victim = tmp / "victim";
    write_file(victim, "keep me\n", 0644);
    write_file(tmp / "keyfile", "psk=x\n", 0644);
    ASSERT_EQ(symlink(victim.c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        bool changed;
    } cases[] = {{"keyfile", true}, {"link", false}, {"fifo", true}, {"absent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_mode_no_follow(tmp / c.name, 0600), c.changed);
        struct stat st{};
        if (c.changed) {
            ASSERT_EQ(lstat((tmp / c.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        // The link's target must keep 0644 after every case, including the link case.
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}
