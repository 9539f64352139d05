// The in-process rerank of "search.rerank": time per call over 1,000 documents of 300
// characters (words drawn from a fixed list, a fixed seed), and the request body that
// run.sh sends through the gateway for the same ranking.
//
//   runtime_bench_rerank [--calls 200] [--unicode] [--write-body FILE]
// Prints "calls=<n> documents=<n> chars=<n> p50_us=<x> p99_us=<x> mean_us=<x>".
#include "core/runtime_v2.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  bool unicode = false;
  const char* body_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--unicode") == 0) unicode = true;
    else if (std::strcmp(argv[i], "--write-body") == 0 && i + 1 < argc) body_file = argv[++i];
  }

  std::vector<std::string> words = {"evidence", "board",   "Sticky", "note",    "Layout", "review", "queue",
                                    "forecast", "sketch",  "Model",  "runtime", "search", "canvas", "team",
                                    "local",    "private", "cloud",  "vector",  "Rank",   "memory"};
  if (unicode) words.insert(words.end(), {"证据", "白板", "ＡＢＣ", "排队"});
  std::mt19937 rng(20240601);
  nlohmann::json documents = nlohmann::json::array();
  for (std::size_t i = 0; i < kDocuments; ++i) {
    if (i % 2 == 0) documents.push_back(make_document(rng, words));
    else documents.push_back(nlohmann::json{{"text", make_document(rng, words)}, {"id", i}});
  }
  const nlohmann::json input{{"query", unicode ? "Board 证据 review" : "Board evidence review"},
                             {"documents", documents}};

  if (body_file) {
    std::ofstream out(body_file, std::ios::binary);
    out << nlohmann::json{{"capability", "search.rerank"}, {"input", input}}.dump();
    return out ? 0 : 1;
  }

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  std::size_t sink = 0;
  for (int i = 0; i < calls + 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = hm::rerank_documents(input);
    const auto t1 = std::chrono::steady_clock::now();
    sink += out["results"].size();
    if (i >= 5) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // 5 warm-up calls
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  std::printf("calls=%d documents=%zu chars=%zu p50_us=%.0f p99_us=%.0f mean_us=%.0f results=%zu\n", calls,
              kDocuments, kChars, at(0.5), at(0.99), sum / us.size(), sink / (calls + 5));
  return 0;
}
