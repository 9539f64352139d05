/*
 * Checks reading files whole and as lines, on files the tests write and on one from /proc. The
 * fixture gives each of its tests a directory of its own and removes it afterwards.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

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
    // The process id and test name keep tests running side by side apart.
    dir_ = fs::temp_directory_path() / ("hm-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadFile, GivesTheWholeContent) {
  const std::string big(100'000, 'x');
  // The s suffix keeps the text after the NUL, which a plain C string would lose.
  for (const std::string& content : {""s, "1\n"s, "a\0b\r\n"s, big + "end"}) {
    const auto read = files::read_file(write("f", content));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content);
  }
}

TEST_F(ReadFile, MissingFilesAndDirectoriesGiveNone) {
  EXPECT_FALSE(files::read_file(dir_ / "absent"));
  // Unlike a missing file, a directory can be opened on Linux; only reading it fails.
  EXPECT_FALSE(files::read_file(dir_));
  EXPECT_FALSE(files::read_lines(dir_ / "absent"));
  EXPECT_FALSE(files::read_lines(dir_));
}

// A final newline ends the last line and starts no empty one; a carriage return stays.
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

// Files in /proc report size zero, so a reader relying on the size would return nothing.
TEST(ReadFileSystem, FilesWithoutAReportedSizeAreReadToTheirEnd) {
  const auto status = files::read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace hm
