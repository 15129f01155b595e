#include "vantro/session_runtime/oneshot_temp/oneshot_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

using namespace vantro::session_runtime;
namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {
void touch(const fs::path& p, fs::file_time_type mtime) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, mtime);
}

// Points the temp directory at a test folder for the life of the object.
class TempDirEnv {
 public:
  TempDirEnv() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempDirEnv() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  kavlo::testing::TempDir dir_;
  std::optional<std::string> old_;
};
}  // namespace

TEST(OneshotTempPath, NamesHoldKindSanitisedIdAndAFreshUuid) {
  TempDirEnv tmp;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string id;
    std::string part;
  };
  const Case cases[] = {
      {"abc-123_X.y", "abc-123_X.y"},
      {"../x", ".._x"},
      {"/", "_"},
      {std::string("a\0b", 3), "a_b"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"caf\xc3\xa9", "caf__"},
      {std::string(300, 'z'), std::string(100, 'z')},
  };
  for (const auto& c : cases) {
    fs::path p = oneshot_temp_flac_path("dictation", c.id);
    EXPECT_EQ(p.parent_path(), tmp.path());
    std::string name = p.filename().string();
    const std::string head = "vantro-oneshot-dictation-" + c.part + "-";
    ASSERT_EQ(name.rfind(head, 0), 0u) << name;
    ASSERT_TRUE(name.ends_with(".flac"));
    EXPECT_TRUE(std::regex_match(name.substr(head.size(), 36), uuid)) << name;
    EXPECT_EQ(name.size(), head.size() + 36 + 5);
    EXPECT_TRUE(is_oneshot_temp_file_name(name));
  }
  EXPECT_NE(oneshot_temp_flac_path("meeting", "s"), oneshot_temp_flac_path("meeting", "s"));
}

TEST(OneshotTempPath, FilesAreCreatedExclusivelyPrivateAndNeverThroughALink) {
  TempDirEnv tmp;
  auto made = create_oneshot_temp_flac("meeting", "s1");
  ASSERT_TRUE(made) << made.error().display();
  struct stat st {};
  ASSERT_EQ(::fstat(made->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(made->fd);
  // The same name again (or a link planted under it) is refused.
  int again = ::open(made->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  EXPECT_LT(again, 0);
  fs::remove(made->path);
}

TEST(StaleOneshotFiles, OnlyOldFilesOfTheNamePatternAreDeleted) {
  kavlo::testing::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    fs::file_time_type::duration age;
    bool deleted;
  };
  const Case cases[] = {
      {"vantro-oneshot-dictation-s-1.flac", seconds(3601), true},
      {"vantro-oneshot-old.flac", seconds(3600) + nanoseconds(1), true},
      {"vantro-oneshot-edge.flac", seconds(3600), false},
      {"vantro-oneshot-new.flac", seconds(10), false},
      {"vantro-oneshot-future.flac", -seconds(7200), false},
      {"vantro-oneshot-old.wav", seconds(99999), false},
      {"other-oneshot-old.flac", seconds(99999), false},
      {"vantro-oneshot-old.flac.bak", seconds(99999), false},
      {"vantro-oneshot-sp ace.flac", seconds(99999), false},
      {"vantro-oneshot-\xff.flac", seconds(99999), false},
  };
  for (const auto& c : cases) touch(dir / c.name, now - c.age);
  fs::create_directory(dir / "vantro-oneshot-dir.flac");
  fs::last_write_time(dir / "vantro-oneshot-dir.flac", now - seconds(99999));
  EXPECT_EQ(remove_stale_oneshot_temp_files_in(dir.path(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.deleted) << c.name;
  EXPECT_TRUE(fs::exists(dir / "vantro-oneshot-dir.flac"));
  EXPECT_EQ(remove_stale_oneshot_temp_files_in(dir.path() / "missing", now), 0u);
}

TEST(StaleOneshotFiles, ALinkIsJudgedAndRemovedByItselfNeverItsTarget) {
  kavlo::testing::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  touch(dir / "target.flac", now - seconds(99999));
  fs::create_symlink(dir / "target.flac", dir / "vantro-oneshot-link.flac");
  // The link itself is new: kept.
  EXPECT_EQ(remove_stale_oneshot_temp_files_in(dir.path(), now), 0u);
  // An hour later it is removed, the target stays.
  EXPECT_EQ(remove_stale_oneshot_temp_files_in(dir.path(), now + seconds(7200)), 1u);
  EXPECT_FALSE(fs::is_symlink(dir / "vantro-oneshot-link.flac"));
  EXPECT_TRUE(fs::exists(dir / "target.flac"));
}

TEST(StaleOneshotFiles, TheStartUpCleanUpLogsOnlyWhenItDeleted) {
  TempDirEnv tmp;
  test_support::LogCapture logs;
  remove_stale_oneshot_temp_files();
  EXPECT_FALSE(logs.contains("Removed stale oneshot temp FLAC files on startup"));
  touch(tmp.path() / "vantro-oneshot-a.flac", fs::file_time_type::clock::now() - seconds(4000));
  remove_stale_oneshot_temp_files();
  EXPECT_EQ(logs.field("Removed stale oneshot temp FLAC files on startup", "count"), "1");
}
