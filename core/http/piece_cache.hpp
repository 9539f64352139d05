// Room for large body pieces, kept on the thread that gave it back. A proxied answer's
// pieces are read, written and dropped one after another on one network thread; freed,
// their memory goes back to the system and the next piece faults every page of it in
// again. Kept here (within a bound per thread), the next piece reuses them.
#pragma once
#include <cstddef>
#include <string>

namespace hm::http::piece_cache {

// Pieces smaller than this are left to the allocator.
inline constexpr std::size_t smallest = 64 * 1024;
// The most a thread keeps, in capacity.
inline constexpr std::size_t thread_bound = 8 * 1024 * 1024;

// An empty string with room for at least `capacity` bytes: a kept one when there is one
// large enough, else a new one.
std::string take(std::size_t capacity);

// Keeps `piece`'s room for a later take when it is large and within the thread's bound;
// frees it otherwise.
void give_back(std::string&& piece);

// The room this thread keeps now, in bytes.
std::size_t kept_bytes();

}  // namespace hm::http::piece_cache
