/*
 * Checks the updater's small helpers against tables of inputs and results: reading and comparing
 * versions, hexadecimal text, SHA-256 digests and times in milliseconds. The parts build on each
 * other, since the comparison works on the parsed triples and takes a version it cannot read as
 * 0.0.0. The digest is tested both as a single call and as a running object that is fed in pieces.
 * Nothing here needs a server or a file.
 */
#include "core/updater/updater.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hm::SemverTriple;

struct SemverCase {
  std::string input;
  SemverTriple expected;
};

TEST(ParseSemver, ReadsTable) {
  // The text is trimmed, lower-case v's are stripped and then an upper-case V, so "vV1.4.0" reads
  // well while "Vv1.4.0" keeps a "v1" that is no number. What follows a hyphen is cut, but a plus
  // sign cuts nothing: "1.2.3+build.5" has "3+build" as its third part and gives 1.2.0. A part
  // that is missing, unreadable or too large for 64 bits becomes 0 by itself and leaves the others
  // alone.
  const std::vector<SemverCase> cases = {
      {"0.3.17", {0, 3, 17}},
      {" v0.3.18\n", {0, 3, 18}},
      {"\u3000v0.3.18\u00a0", {0, 3, 18}},  // Unicode white space is trimmed too
      {"V1.2", {1, 2, 0}},
      {"vV1.4.0", {1, 4, 0}},
      {"Vv1.4.0", {0, 4, 0}},
      {"vv2.0.1", {2, 0, 1}},
      {"1.2.3+build.5", {1, 2, 0}},
      {"0.3.17-web.2", {0, 3, 17}},
      {"1.2-rc.1", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1..3", {1, 0, 3}},
      {"+1.+2.+3", {1, 2, 3}},
      {"1.+.3", {1, 0, 3}},
      {"1.++2.3", {1, 0, 3}},
      {"007.08.0009", {7, 8, 9}},
      {"2 . 3 . 4", {0, 0, 0}},
      {"-1.2.3", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"v", {0, 0, 0}},
      {"abc", {0, 0, 0}},
      {"1.x.3", {1, 0, 3}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
      {"18446744073709551616.1.1", {0, 1, 1}},
      {"1.99999999999999999999999.2", {1, 0, 2}},
  };
  for (const auto& c : cases) {
    const auto got = hm::parse_semver(c.input);
    EXPECT_EQ(got.major, c.expected.major) << "input: [" << c.input << "]";
    EXPECT_EQ(got.minor, c.expected.minor) << "input: [" << c.input << "]";
    EXPECT_EQ(got.patch, c.expected.patch) << "input: [" << c.input << "]";
  }
}

struct NewerCase {
  std::string current;
  std::string latest;
  bool newer;
};

TEST(IsNewerVersion, ComparesTriplesNumerically) {
  // Parts compare as numbers, so 0.10.0 is newer than 0.9.9 although it sorts earlier as text. The
  // last pair differs by one at the top of the 64-bit range, where floating point would find both
  // equal.
  const std::vector<NewerCase> cases = {
      {"0.3.17", "0.3.18", true},        {"0.3.17", "0.3.9", false},
      {"0.3.17", "0.3.17-web.2", false}, {"0.3.17", "v0.4", true},
      {"0.3.17", "1.0.0-beta", true},    {"0.3.17", "0.3.17.1", false},
      {"0.10.0", "0.9.9", false},        {"0.3.17", "", false},
      {"0.3.17", "garbage", false},      {"garbage", "0.0.1", true},
      {"1.2.3", "1.2.3", false},         {"0.3.18", "0.3.17", false},  // argument order matters
      {"1.9.9", "2.0.0", true},          {"18446744073709551614.0.0", "18446744073709551615.0.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hm::is_newer_version(c.current, c.latest), c.newer)
        << "current [" << c.current << "] latest [" << c.latest << "]";
}

TEST(HexEncode, LowerCaseTwoCharactersPerByte) {
  EXPECT_EQ(hm::hex_encode(std::string_view("\x00\xab\x0f", 3)), "00ab0f");
  EXPECT_EQ(hm::hex_encode(std::string_view()), "");
  std::string all;
  // Bytes from 0x80 up are negative where char is signed. An encoder that did not go through an
  // unsigned type would get them wrong.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const auto hex = hm::hex_encode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The 56-byte text is an edge case of the padding: with the 9 bytes that must follow, it no
  // longer fits into one block of 64.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\0", 2), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hm::sha256_hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
    // Fed in uneven chunks, the running digest gives the same text.
    hm::Sha256 running;
    // The pieces are 1, 4, 13, 40 and so on, starting at 0, 1, 5 and 18, so they fall across the
    // 64-byte blocks. The last one is cut to what is left.
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      running.update(std::string_view(c.input).substr(at, step));
    EXPECT_EQ(running.finish_hex(), c.digest);
    // And it starts afresh after finishing.
    EXPECT_EQ(running.finish_hex(), cases[0].digest);
  }
}

TEST(EpochMs, WholeMillisecondsAndZeroBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(hm::epoch_ms_of(epoch), 0u);
  // The result is unsigned, so a time before the epoch must be held at 0 and not wrap round to a
  // huge number.
  EXPECT_EQ(hm::epoch_ms_of(epoch - seconds(5)), 0u);
  EXPECT_EQ(hm::epoch_ms_of(epoch - nanoseconds(1)), 0u);
  EXPECT_EQ(hm::epoch_ms_of(epoch + seconds(3) + nanoseconds(999'999)), 3000u);
  EXPECT_EQ(hm::epoch_ms_of(epoch + seconds(3) + nanoseconds(1'000'000)), 3001u);

  const auto before = hm::epoch_ms_of(system_clock::now());
  const auto now = hm::now_epoch_ms();
  EXPECT_GE(now, before);
  // A clock that returned seconds would be about a thousand times too small to pass.
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
