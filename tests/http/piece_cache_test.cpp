// The room kept for large body pieces, per thread and within its bound.
#include "core/http/piece_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace cache = hm::http::piece_cache;

std::string piece_of(std::size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s.assign(100, 'x');
  return s;
}

TEST(PieceCache, AGivenBackPieceIsTakenAgainEmpty) {
  auto piece = piece_of(1024 * 1024);
  const char* room = piece.data();
  cache::give_back(std::move(piece));
  // Too small a want takes it too; too large a one cannot.
  auto larger = cache::take(2 * 1024 * 1024);
  EXPECT_NE(larger.data(), room);
  EXPECT_GE(larger.capacity(), 2u * 1024 * 1024);
  auto again = cache::take(cache::smallest);
  EXPECT_EQ(again.data(), room);
  EXPECT_TRUE(again.empty());
  // Taken, it is no longer kept.
  EXPECT_NE(cache::take(cache::smallest).data(), room);
}

TEST(PieceCache, SmallPiecesAndPiecesPastTheBoundAreFreed) {
  cache::give_back(piece_of(cache::smallest / 2));
  EXPECT_EQ(cache::kept_bytes(), 0u);

  // Filled to its bound, the thread keeps no more.
  const std::size_t size = cache::thread_bound / 4;
  for (int i = 0; i < 5; ++i) cache::give_back(piece_of(size));
  const std::size_t kept = cache::kept_bytes();
  EXPECT_LE(kept, cache::thread_bound);
  EXPECT_GE(kept, 4 * size);
  std::vector<std::string> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(cache::take(size));
  EXPECT_EQ(cache::kept_bytes(), 0u);
}

TEST(PieceCache, EachThreadKeepsItsOwn) {
  auto piece = piece_of(1024 * 1024);
  const char* room = piece.data();
  cache::give_back(std::move(piece));
  const char* elsewhere = nullptr;
  std::thread([&] { elsewhere = cache::take(cache::smallest).data(); }).join();
  EXPECT_NE(elsewhere, room);
  EXPECT_EQ(cache::take(cache::smallest).data(), room);
}

}  // namespace
