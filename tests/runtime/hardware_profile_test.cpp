/*
 * Checks how two text answers, a processor name and a memory size in bytes, become a hardware
 * profile with a chip, a rounded number of gigabytes and a tier. Scripted probes feed
 * hardware_profile_from directly, FakeSysfs builds a directory tree for the platform probe to
 * read, and the last test asks the machine it runs on. The replaceable probe behind
 * detect_hardware_profile is shared state, so a test that sets it puts an empty one back before it
 * checks the results.
 */
#include "core/runtime/hardware_profile.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace hm {
namespace {

#if defined(__aarch64__)
// The arch field and the fallback chip name both contain this text, so the expected values have to
// follow the architecture the test is built for.
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// Answers like `sysctl -n <key>`: the text printed, or none when nothing could run.
HardwareProbe scripted(std::optional<std::string> brand, std::optional<std::string> memsize) {
  // The answers are captured by copy, because a probe handed to set_hardware_probe is called after
  // the arguments of this function are gone.
  return [brand, memsize](std::string_view key) -> std::optional<std::string> {
    if (key == "machdep.cpu.brand_string") return brand;
    if (key == "hw.memsize") return memsize;
    return std::nullopt;
  };
}

TEST(HardwareProfile, MemoryAnswersGiveSizeAndTier) {
  struct Case {
    std::optional<std::string> memsize;
    std::uint64_t ram_gb;
    std::string tier;
  };
  // Surrounding whitespace and a leading plus are accepted, and zero is a real answer rather than
  // a failure. Rounding comes before the choice of tier: 16642998271 bytes is just under 15.5 GB,
  // so it becomes 15 and lands in the lite tier, while one byte more becomes 16 and standard.
  const std::vector<Case> cases = {
      {"8589934592\n", 8, "lite-8gb"},
      {"17179869184\n", 16, "standard-16gb"},
      {"25769803776\n", 24, "standard-16gb"},
      {"34359738368\n", 32, "pro-32gb"},
      {"68719476736\n", 64, "studio-64gb"},
      {"137438953472", 128, "studio-64gb"},
      {"16642998272\n", 16, "standard-16gb"},  // exactly 15.5 GB rounds up
      {"16642998271\n", 15, "lite-8gb"},
      {"+17179869184\n", 16, "standard-16gb"},
      {"  \n 34359738368 \n\n", 32, "pro-32gb"},
      {"0", 0, "lite-8gb"},
      // Fallbacks: 16 GB.
      {"-1", 16, "standard-16gb"},
      {"+", 16, "standard-16gb"},
      {"16 GB", 16, "standard-16gb"},
      {"", 16, "standard-16gb"},
      {"1.5e10", 16, "standard-16gb"},
      {"18446744073709551616", 16, "standard-16gb"},  // one past the largest value
      {std::string("8589934592\xff"), 16, "standard-16gb"},
      {std::nullopt, 16, "standard-16gb"},
  };
  for (const auto& c : cases) {
    const auto p = hardware_profile_from(scripted("Some CPU", c.memsize));
    EXPECT_EQ(p.ram_gb, c.ram_gb) << c.memsize.value_or("<none>");
    EXPECT_EQ(p.tier, c.tier) << c.memsize.value_or("<none>");
  }
}

TEST(HardwareProfile, ProcessorAnswersGiveTheChip) {
  const std::string fallback = std::string("Apple Silicon (") + kArch + ")";
  // Trimming touches only the ends of the name. Text that is blank after trimming or is not valid
  // UTF-8 counts as no answer: 0xC3 opens a two-byte sequence and 0x28 cannot continue it.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Apple M2 Pro\n", "Apple M2 Pro"},
      {"\n\n  Apple M1  \n\n", "Apple M1"},
      {" Intel(R) Xeon(R) CPU @ 2.20GHz\n", "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"处理器 X1\n", "处理器 X1"},
      {" \t\n", fallback},
      {"", fallback},
      {std::string("bad \xc3\x28 text"), fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [brand, chip] : cases) EXPECT_EQ(hardware_profile_from(scripted(brand, "17179869184")).chip, chip);
}

TEST(HardwareProfile, NothingAnswersGivesTheFullFallback) {
  const auto p = hardware_profile_from(scripted(std::nullopt, std::nullopt));
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.arch, kArch);
  EXPECT_EQ(p.chip, std::string("Apple Silicon (") + kArch + ")");
  EXPECT_EQ(p.ram_gb, 16u);
  EXPECT_EQ(p.tier, "standard-16gb");
  EXPECT_EQ(p.preferred_accelerator, "metal");
  // The keys come out in alphabetical order without spaces. The x delimiter is needed because the
  // text itself contains a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  EXPECT_EQ(to_json(p).dump(),
            std::string(R"x({"arch":")x") + kArch + R"x(","chip":"Apple Silicon ()x" + kArch +
                R"x()","os":"linux","preferredAccelerator":"metal","ramGb":16,"tier":"standard-16gb"})x");
}

TEST(HardwareProfile, ProbesRunOneAfterTheOtherInOrder) {
  std::vector<std::string> keys;
  hardware_profile_from([&keys](std::string_view key) -> std::optional<std::string> {
    // The key is only a view, so it is copied into a string that outlives the call. Getting no
    // answer to the first question must not stop the second from being asked.
    keys.emplace_back(key);
    return std::nullopt;
  });
  EXPECT_THAT(keys, ::testing::ElementsAre("machdep.cpu.brand_string", "hw.memsize"));
}

// The seam reaches detect_hardware_profile and its pooled form.
TEST(HardwareProfile, DetectUsesTheReplacedProbe) {
  set_hardware_probe(scripted("Apple M3 Max\n", "68719476736\n"));
  const auto direct = detect_hardware_profile();
  boost::asio::io_context io;
  auto pooled = boost::asio::co_spawn(io, detect_hardware_profile_async(), boost::asio::use_future);
  // Runs the coroutine to its end on this thread; without it the future would never become ready
  // and get would block.
  io.run();
  const auto async = pooled.get();
  set_hardware_probe({});
  for (const auto& p : {direct, async}) {
    EXPECT_EQ(p.chip, "Apple M3 Max");
    EXPECT_EQ(p.ram_gb, 64u);
    EXPECT_EQ(p.tier, "studio-64gb");
  }
}

// A system tree of our own: the memory block directory with its block size and blocks,
// each online ('1') or not ('0').
struct FakeSysfs {
  test::TempDir root{"hm-sysfs"};
  std::filesystem::path dir() const { return root.path() / "devices" / "system" / "memory"; }
  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  FakeSysfs(std::optional<std::string> block_size, const std::string& blocks) {
    std::filesystem::create_directories(dir());
    if (block_size) write(dir() / "block_size_bytes", *block_size);
    // Only even numbers are used (memory0, memory2, memory4), so the numbering has gaps and a
    // probe that counted up until a number was missing would find a single block.
    for (std::size_t i = 0; i < blocks.size(); ++i)
      write(dir() / ("memory" + std::to_string(i * 2)) / "online", std::string(1, blocks[i]) + "\n");
    // What the kernel lists beside the blocks is not a block.
    write(dir() / "auto_online_blocks", "online\n");
    // This entry and the next hold a 1 just as an online block does. Counting one by mistake would
    // turn 128 blocks into 129 and give a size to the case with no block online.
    write(dir() / "power" / "online", "1\n");
    write(dir() / "memory_x" / "online", "1\n");
  }
};

// The size expected whenever the memory block directory gives no usable answer.
std::uint64_t pages_times_page_size() {
  return static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(HardwareProfile, InstalledMemoryFromTheOnlineMemoryBlocks) {
  struct Case {
    std::string name;
    std::optional<std::string> block_size;
    std::string blocks;
    std::optional<std::uint64_t> bytes;  // none: pages times page size
  };
  // The block size is hexadecimal without a prefix: 8000000 is 134217728 bytes, and 128 such
  // blocks make 17179869184. The whole text has to be valid, since the digits of 128M alone would
  // read as 0x128. A zero size or no online block gives no usable total, so the fallback answers
  // instead.
  const std::vector<Case> cases = {
      // 128 blocks of 128 MiB: 16 GiB, though the kernel manages about 2% less.
      {"16 GB in 128 MiB blocks", "8000000\n", std::string(128, '1'), 17179869184},
      {"offline blocks do not count", "8000000", std::string(64, '1') + std::string(8, '0'), 8589934592},
      {"2 GiB blocks", "80000000\n", std::string(16, '1'), 34359738368},
      {"upper-case hexadecimal", "C000000\n", std::string(8, '1'), 1610612736},
      {"no block size", std::nullopt, std::string(128, '1'), std::nullopt},
      {"a block size that is not hexadecimal", "128M\n", std::string(128, '1'), std::nullopt},
      {"a block size of zero", "0\n", std::string(128, '1'), std::nullopt},
      {"no block online", "8000000\n", std::string(4, '0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs(c.block_size, c.blocks);
    const auto answer = platform_hardware_probe_at(sysfs.root.path())("hw.memsize");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::to_string(c.bytes.value_or(pages_times_page_size())) + "\n");
  }

  // Through the seam: the profile rounds the installed size, so 16 GB is the 16 GB tier.
  FakeSysfs sixteen("8000000\n", std::string(128, '1'));
  set_hardware_probe(platform_hardware_probe_at(sixteen.root.path()));
  const auto p = detect_hardware_profile();
  set_hardware_probe({});
  EXPECT_EQ(p.ram_gb, 16u);
  EXPECT_EQ(p.tier, "standard-16gb");
  // The fake tree says nothing about the processor, so the name depends on the machine and only
  // its presence is checked.
  EXPECT_FALSE(p.chip.empty());
}

TEST(HardwareProfile, WithoutTheMemoryBlockDirectoryPagesTimesPageSize) {
  test::TempDir empty("hm-sysfs");
  EXPECT_EQ(platform_hardware_probe_at(empty.path())("hw.memsize"), std::to_string(pages_times_page_size()) + "\n");
  EXPECT_EQ(platform_hardware_probe_at(empty.path() / "missing")("hw.memsize"),
            std::to_string(pages_times_page_size()) + "\n");
}

// The platform layer answers both questions from the running system.
TEST(HardwareProfile, PlatformProbeAnswersFromThisMachine) {
  const auto memsize = platform_hardware_probe("hw.memsize");
  ASSERT_TRUE(memsize.has_value());
  EXPECT_THAT(*memsize, ::testing::MatchesRegex("[0-9]+\n"));
  EXPECT_TRUE(platform_hardware_probe("machdep.cpu.brand_string").has_value());
  EXPECT_FALSE(platform_hardware_probe("kern.unknown").has_value());

  const auto p = detect_hardware_profile();
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.arch, kArch);
  EXPECT_FALSE(p.chip.empty());
  // The memory of the machine is not known in advance, so the tier is compared with the rule
  // itself and not with a fixed name.
  EXPECT_EQ(p.tier, hardware_tier_for_ram_gb(p.ram_gb));
  const auto bytes = std::stoull(*memsize);
  // Where the kernel lists its memory blocks, the answer is a whole number of them.
  std::ifstream block_size("/sys/devices/system/memory/block_size_bytes");
  // When the file cannot be read the extraction fails and the check for whole blocks is skipped.
  std::string block_hex;
  if (block_size >> block_hex) {
    EXPECT_EQ(bytes % std::stoull(block_hex, nullptr, 16), 0u);
  }
  EXPECT_EQ(p.ram_gb, static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1073741824.0)));
}

}  // namespace
}  // namespace hm
