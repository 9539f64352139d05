#include "core/http/piece_cache.hpp"

#include <utility>
#include <vector>

namespace hm::http::piece_cache {
namespace {

struct Kept {
  std::vector<std::string> pieces;
  std::size_t bytes = 0;  // their capacity, together
};

Kept& kept() {
  thread_local Kept k;
  return k;
}

}  // namespace

std::string take(std::size_t capacity) {
  auto& k = kept();
  for (auto it = k.pieces.begin(); it != k.pieces.end(); ++it) {
    if (it->capacity() < capacity) continue;
    std::string piece = std::move(*it);
    k.pieces.erase(it);
    k.bytes -= piece.capacity();
    piece.clear();
    return piece;
  }
  std::string piece;
  piece.reserve(capacity);
  return piece;
}

void give_back(std::string&& piece) {
  const auto room = piece.capacity();
  if (room < smallest) return;
  auto& k = kept();
  if (k.bytes + room > thread_bound) return;
  k.bytes += room;
  k.pieces.push_back(std::move(piece));
}

std::size_t kept_bytes() { return kept().bytes; }

}  // namespace hm::http::piece_cache
