// OutputFile and read_text_file: what happens to the target name and to anything standing
// under it, that no temporary file survives, and the read limit.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Writes and reads real files in a scratch folder to pin down what reaches the disk and when. The
// fixture empties the folder before each test and removes it afterwards. Tests prepare the scene
// with put, call write_file, OutputFile or read_text_file, and then compare read and names with
// what should stand there. Comparing the whole listing, not just the target, is what reveals a
// leftover temporary file.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and the test name keeps the tests of one process
    // apart.
    dir_ = fs::temp_directory_path() /
           fmt::format("files_test_{}_{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A reused process id can meet a folder left by a run that died before TearDown; stale names
    // would upset the exact listings.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails instead of throwing.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& p, std::string_view text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the caller looks at the file.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Every name in the folder, sorted: a temporary file left behind shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    // Directory iteration has no defined order, hence the sort. Links are listed as entries even
    // when they point nowhere.
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path dir_;
};

TEST_F(Files, TargetNameIsWrittenOnlyAsAsked) {
  enum class Before { Nothing, File, LinkToFile, DanglingLink, Folder };
  struct Case {
    const char* what;
    Before before;
    bool replace;
    const char* error;  // nullptr: success
  } cases[] = {
      {"new file", Before::Nothing, false, nullptr},
      {"new file, replace allowed", Before::Nothing, true, nullptr},
      {"existing file", Before::File, false, "it already exists"},
      {"existing file replaced", Before::File, true, nullptr},
      {"link to a file", Before::LinkToFile, false, "it is a symbolic link"},
      {"link to a file, replace allowed", Before::LinkToFile, true, "it is a symbolic link"},
      {"dangling link", Before::DanglingLink, true, "it is a symbolic link"},
      {"folder", Before::Folder, true, "it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not once per case, so each case clears the folder itself.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path target = dir_ / "out.txt", victim = dir_ / "victim.txt";
    // The link cases point at this file; its text afterwards shows whether a write went through
    // the link.
    put(victim, "victim");
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::File:
        put(target, "old");
        break;
      case Before::LinkToFile:
        fs::create_symlink(victim, target);
        break;
      case Before::DanglingLink:
        // A check that follows links would report this name as free. The write must be refused,
        // and nowhere.txt must not appear through the link.
        fs::create_symlink(dir_ / "nowhere.txt", target);
        break;
      case Before::Folder:
        fs::create_directory(target);
        break;
    }
    const auto before = names();
    auto r = write_file(target, "new contents", c.replace);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(read(target), "new contents");
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
      EXPECT_THAT(names(), ::testing::ElementsAre("out.txt", "victim.txt"));
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared, so it has to name the target the caller asked for, not the
      // temporary file.
      EXPECT_EQ(r.error().message(), fmt::format("cannot write {}: {}", target.string(), c.error));
      EXPECT_EQ(r.error().os_path(), target.string());
      EXPECT_EQ(names(), before);  // nothing added, nothing taken away
      if (c.before == Before::File) {
        EXPECT_EQ(read(target), "old");
      }
      if (c.before == Before::LinkToFile) {
        // is_symlink looks at the name itself, so a regular file put in place of the link would be
        // noticed.
        EXPECT_TRUE(fs::is_symlink(target));
      }
    }
    EXPECT_EQ(read(victim), "victim");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
  }
}

TEST_F(Files, TargetAppearsOnlyWhenCommitted) {
  const fs::path target = dir_ / "frame.ply";
  {
    auto f = OutputFile::create(target, false);
    ASSERT_TRUE(f) << f.error().chain();
    ASSERT_TRUE(f->write("half"));
    EXPECT_FALSE(fs::exists(target));
    // A sibling of the target is on the same file system, which a rename or hard link into place
    // requires.
    EXPECT_EQ(f->temporary().parent_path(), dir_);
    EXPECT_TRUE(fs::exists(f->temporary()));
  }  // abandoned: destroyed without commit
  EXPECT_TRUE(names().empty());

  // Someone else creates the name while ours is being written: ours never replaces it.
  auto f = OutputFile::create(target, false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("ours"));
  // The name was free at create, so only a check made at commit can notice this file.
  put(target, "theirs");
  auto r = f->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("cannot write {}: it already exists", target.string()));
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_EQ(read(target), "theirs");
  EXPECT_THAT(names(), ::testing::ElementsAre("frame.ply"));
}

// A write the operating system refuses (here: over the file size limit) fails, and neither the
// temporary file nor the target remains.
TEST_F(Files, FailedWriteLeavesNothing) {
  const fs::path target = dir_ / "big.bin";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the oversized write return EFBIG
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again below.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Declared outside the block so the result outlives the OutputFile and can be checked once the
  // limit is restored.
  Result<void> r;
  {
    auto f = OutputFile::create(target, true);
    ASSERT_TRUE(f);
    r = f->write(std::string(8192, 'x'));
    if (r) r = f->write(std::string(8192, 'x'));  // the first may end short of the limit
    // A failed write has to make commit fail too, or a cut-off file would take the target's name.
    EXPECT_FALSE(f->commit());
  }
  // Restored before the assertions, because a fatal one returns at once and would leave later
  // tests with the 4 KiB limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("cannot write {}: {}", target.string(), std::strerror(EFBIG)));
  EXPECT_TRUE(names().empty());
}

TEST_F(Files, MissingFolderIsAnError) {
  auto r = write_file(dir_ / "no" / "such.png", "x", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_THAT(r.error().message(), HasSubstr("cannot write"));
}

TEST_F(Files, TextFilesAreReadUpToTheLimit) {
  const fs::path at_limit = dir_ / "at_limit.json", over = dir_ / "over.json";
  // The limit is inclusive: 2048 bytes pass and 2049 fail, with 2048 / 1024 reported as 2 KiB.
  put(at_limit, std::string(2048, 'a'));
  put(over, std::string(2049, 'a'));
  auto ok = read_text_file(at_limit, 2048);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2048u);
  auto big = read_text_file(over, 2048);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), fmt::format("{} is larger than 2 KiB", over.string()));
  // An endless file stops at the default limit.
  auto zero = read_text_file("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "/dev/zero is larger than 1 MiB");
  auto missing = read_text_file(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(missing.error().os_path(), (dir_ / "missing.json").string());
}

}  // namespace
}  // namespace orvane
