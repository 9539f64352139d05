/*
 * Checks whole-file reads, line splitting and bounded line streaming against real files, pipes and
 * /proc. The fixture gives each test a directory of its own, where a helper writes the content
 * that the readers then get by path. The descriptor test instead fills a pipe, closes its write
 * end and only then reads, all on one thread.
 */
#include "core/sys/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hm {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("hm-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before a reader opens the path.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadFile, GivesTheWholeContent) {
  const std::string big(100'000, 'x');
  // The s suffix keeps the NUL inside the third content; a plain literal would be cut to "a".
  for (const std::string& content : {""s, "1\n"s, "a\0b\r\n"s, big + "end"}) {
    const auto read = files::read_file(write("f", content));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content);
  }
}

TEST_F(ReadFile, MissingFilesAndDirectoriesGiveNone) {
  EXPECT_FALSE(files::read_file(dir_ / "absent"));
  // Linux lets a directory be opened read-only and fails the read itself, so this covers a later
  // failure than the absent file.
  EXPECT_FALSE(files::read_file(dir_));
  EXPECT_FALSE(files::read_lines(dir_ / "absent"));
  EXPECT_FALSE(files::read_lines(dir_));
}

TEST_F(ReadFile, LinesWithoutTheirEnds) {
  const struct {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    const auto read = files::read_lines(write("f", c.content));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.lines) << c.content;
  }
}

TEST(LinesOfADescriptor, AsTheyComeWithABoundOnEachLine) {
  const struct {
    std::string content;
    // The newline does not count: with 4, "abcd\n" passes, while "abcde" ends the run and the "z"
    // after it is not delivered.
    std::size_t max_line;
    std::size_t stop_after;  // the caller stops after this many lines
    std::vector<std::string> lines;
    files::LinesEnd end;
  } cases[] = {
      {"", 4, 99, {}, files::LinesEnd::end},
      {"a\n\nb", 4, 99, {"a", "", "b"}, files::LinesEnd::end},
      {"abcd\nabcd", 4, 99, {"abcd", "abcd"}, files::LinesEnd::end},
      {"abcd\nabcde\nz\n", 4, 99, {"abcd"}, files::LinesEnd::too_long},
      {"abcd\nabcde", 4, 99, {"abcd"}, files::LinesEnd::too_long},
      {"a\nb\nc\n", 4, 2, {"a", "b"}, files::LinesEnd::stopped},
      {std::string(40'000, 'x') + "\ny", 40'000, 99, {std::string(40'000, 'x'), "y"}, files::LinesEnd::end},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The whole content fits the pipe, and goes in pieces that split lines.
    for (std::size_t at = 0; at < c.content.size(); at += 3)
      ASSERT_GT(::write(ends[1], c.content.data() + at, std::min<std::size_t>(3, c.content.size() - at)), 0);
    ::close(ends[1]);
    std::vector<std::string> lines;
    const auto end = files::for_each_line(ends[0], c.max_line, [&](std::string_view line) {
      lines.emplace_back(line);
      // With stop_after 2, "a" gives 1 < 2 and goes on, "b" gives 2 < 2 and stops, so "c" is never
      // seen.
      return lines.size() < c.stop_after;
    });
    ::close(ends[0]);
    EXPECT_EQ(end, c.end) << c.content.substr(0, 20);
    EXPECT_EQ(lines, c.lines) << c.content.substr(0, 20);
  }
  EXPECT_EQ(files::for_each_line(-1, 4, [](std::string_view) { return true; }), files::LinesEnd::failed);
}

TEST(ReadFileSystem, FilesWithoutAReportedSizeAreReadToTheirEnd) {
  // Such files report size 0 yet hold text, so trusting the size would give an empty result.
  const auto status = files::read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace hm
