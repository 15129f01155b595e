#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kavlo/testing/gguf_writer.hpp"
#include "vantro/session_runtime/telemetry/tee_writer.hpp"

namespace tel = vantro::session_runtime::telemetry;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LogTeeWriter, SameBytesToStandardErrorAndFile) {
  kavlo::testing::TempDir dir;
  const auto err_path = dir / "stderr.txt";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err_fd, 0);
  auto file = tel::SharedLogFile::open((dir / "log.txt").string());
  ASSERT_TRUE(file);
  tel::LogTeeWriter w(file, err_fd);
  const std::string line = "2025-01-01T00:00:00.000000Z  \x1b[32mINFO\x1b[0m t: hello\n";
  auto n = w.write_bytes(line);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, line.size());
  ::close(err_fd);
  EXPECT_EQ(read_file(err_path), line);
  EXPECT_EQ(read_file(dir / "log.txt"), line);
}

TEST(LogTeeWriter, OneFailingDestinationDoesNotStopTheOther) {
  kavlo::testing::TempDir dir;
  const std::string line = "line\n";
  // Closed standard error: the file still gets the line, the whole buffer counts as written.
  {
    auto file = tel::SharedLogFile::open((dir / "a.txt").string());
    const int closed = ::open("/dev/null", O_WRONLY);
    ::close(closed);
    tel::LogTeeWriter w(file, closed);
    auto n = w.write_bytes(line);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, line.size());
    EXPECT_EQ(read_file(dir / "a.txt"), line);
  }
  // Standard error full, file fine: reported as written.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    tel::LogTeeWriter w(tel::SharedLogFile::open((dir / "b.txt").string()), full);
    auto n = w.write_bytes(line);
    ASSERT_TRUE(n);
    EXPECT_EQ(read_file(dir / "b.txt"), line);
  }
  // Standard error full and no file: still reported as written.
  {
    tel::LogTeeWriter w(nullptr, full);
    EXPECT_TRUE(w.write_bytes(line));
  }
  // Both fail: standard error's failure.
  {
    auto file = tel::SharedLogFile::open("/dev/full");
    ASSERT_TRUE(file);
    tel::LogTeeWriter w(file, full);
    auto n = w.write_bytes(line);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().display().find("standard error"), std::string::npos);
  }
  ::close(full);
}

TEST(LogTeeWriter, LogFileOpenFailsForDirectoryOrUnwritablePlace) {
  kavlo::testing::TempDir dir;
  EXPECT_EQ(tel::SharedLogFile::open(dir.path().string()), nullptr);
  EXPECT_EQ(tel::SharedLogFile::open((dir / "missing" / "log.txt").string()), nullptr);
  // Created with 0666 less the umask, and appended to, never truncated.
  {
    std::ofstream(dir / "existing.txt") << "old\n";
  }
  auto f = tel::SharedLogFile::open((dir / "existing.txt").string());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->append("new\n"));
  EXPECT_EQ(read_file(dir / "existing.txt"), "old\nnew\n");
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(tel::SharedLogFile::open((dir / "fresh.txt").string()));
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogTeeWriter, LinesOfManyThreadsStayWholeInTheFile) {
  kavlo::testing::TempDir dir;
  auto file = tel::SharedLogFile::open((dir / "log.txt").string());
  const int null_fd = ::open("/dev/null", O_WRONLY);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      tel::LogTeeWriter w(file, null_fd);  // writers share the one file
      const std::string line = "thread-" + std::to_string(t) + " " + std::string(500, 'a' + t) + "\n";
      for (int i = 0; i < kLines; ++i) w.write(line);
    });
  for (auto& th : threads) th.join();
  ::close(null_fd);
  std::istringstream in(read_file(dir / "log.txt"));
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_EQ(l.size(), 509u);
    const int t = l[7] - '0';
    EXPECT_EQ(l.substr(9), std::string(500, 'a' + t));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}
