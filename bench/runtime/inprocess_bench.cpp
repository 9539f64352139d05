// In-process timings of the local capability road, without HTTP:
//   runtime_bench_inprocess rerank [--calls 200] [--unicode]
//       "search.rerank" over 1,000 documents of 300 characters (words drawn from a fixed
//       list, a fixed seed; --unicode mixes CJK and full-width words in);
//   runtime_bench_inprocess hardware [--calls 200]
//       the hardware detection that every local invocation runs;
//   runtime_bench_inprocess rerank-wide [--words 50000] [--documents 50000] [--calls 3]
//       "search.rerank" of a query of that many distinct words over that many short
//       documents (each holds two of the words): the request whose cost grew with words
//       times documents;
//   runtime_bench_inprocess body FILE
//       writes the rerank's invocation body, for the run through the gateway;
//   runtime_bench_inprocess body-wide FILE [--words N] [--documents N]
//       the same for the wide rerank.
// Prints "calls=<n> p50_us=<x> p99_us=<x> mean_us=<x>" after 5 untimed calls (1 for the
// wide rerank).
#include "core/runtime/capability_exec.hpp"
#include "core/runtime/hardware_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDocuments = 1000;
constexpr std::size_t kChars = 300;

// A document of exactly kChars characters (code points): words and single spaces.
std::string make_document(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string out;
  std::size_t chars = 0;
  while (chars < kChars) {
    const auto& w = words[rng() % words.size()];
    if (chars > 0) {
      out += ' ';
      ++chars;
    }
    // Cut the last word so the count is exact; every word is ASCII except the CJK and
    // full-width ones, each of whose characters takes three bytes.
    for (std::size_t i = 0; i < w.size() && chars < kChars;) {
      const std::size_t len = (static_cast<unsigned char>(w[i]) >= 0xe0) ? 3 : 1;
      out.append(w, i, len);
      i += len;
      ++chars;
    }
  }
  return out;
}

// Times `f` over `calls` calls after `warm_up` untimed ones and prints the figures line.
template <class F>
void time_calls(int calls, F f, int warm_up = 5) {
  for (int i = 0; i < warm_up; ++i) f();
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  std::printf("calls=%d p50_us=%.0f p99_us=%.0f mean_us=%.0f\n", calls, at(0.5), at(0.99), sum / us.size());
}

nlohmann::json rerank_input(bool unicode) {
  std::vector<std::string> words = {"evidence", "board",   "Sticky", "note",    "Layout", "review", "queue",
                                    "forecast", "sketch",  "Model",  "runtime", "search", "canvas", "team",
                                    "local",    "private", "cloud",  "vector",  "Rank",   "memory"};
  if (unicode) words.insert(words.end(), {"证据", "白板", "ＡＢＣ", "排队"});
  std::mt19937 rng(20240601);
  nlohmann::json documents = nlohmann::json::array();
  for (std::size_t i = 0; i < kDocuments; ++i) {
    if (i % 2 == 0)
      documents.push_back(make_document(rng, words));
    else
      documents.push_back(nlohmann::json{{"text", make_document(rng, words)}, {"id", i}});
  }
  return nlohmann::json{{"query", unicode ? "Board 证据 review" : "Board evidence review"}, {"documents", documents}};
}

nlohmann::json wide_rerank_input(std::size_t words, std::size_t documents) {
  std::string query;
  for (std::size_t i = 0; i < words; ++i) query += (i ? " w" : "w") + std::to_string(i);
  nlohmann::json docs = nlohmann::json::array();
  for (std::size_t i = 0; i < documents; ++i)
    docs.push_back("w" + std::to_string(i % std::max<std::size_t>(words, 1)) + " and w" +
                   std::to_string((i * 7 + 3) % std::max<std::size_t>(words, 1)));
  return nlohmann::json{{"query", query}, {"documents", docs}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "rerank";
  const bool wide = mode == "rerank-wide" || mode == "body-wide";
  int calls = wide ? 3 : 200;
  bool unicode = false;
  std::size_t words = 50000;
  std::size_t documents = 50000;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
      calls = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--unicode") == 0)
      unicode = true;
    else if (std::strcmp(argv[i], "--words") == 0 && i + 1 < argc)
      words = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--documents") == 0 && i + 1 < argc)
      documents = std::strtoul(argv[++i], nullptr, 10);
  }
  if ((mode == "body" || mode == "body-wide") && argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    const auto input = wide ? wide_rerank_input(words, documents) : rerank_input(false);
    out << nlohmann::json{{"capability", "search.rerank"}, {"input", input}}.dump();
    return out ? 0 : 1;
  }
  if (mode == "rerank-wide") {
    const auto input = wide_rerank_input(words, documents);
    time_calls(
        calls,
        [&input, documents] {
          if (hm::rerank_documents(input)["results"].size() != documents) std::abort();
        },
        1);
    return 0;
  }
  if (mode == "hardware") {
    time_calls(calls, [] { (void)hm::detect_hardware_profile(); });
    return 0;
  }
  if (mode != "rerank") {
    std::fprintf(stderr,
                 "usage: runtime_bench_inprocess rerank|hardware [--calls N] [--unicode] | rerank-wide [--words N] "
                 "[--documents N] [--calls N] | body FILE | body-wide FILE [--words N] [--documents N]\n");
    return 2;
  }
  const auto input = rerank_input(unicode);
  time_calls(calls, [&input] {
    if (hm::rerank_documents(input)["results"].size() != kDocuments) std::abort();
  });
  return 0;
}
