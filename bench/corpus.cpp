/*
 * Reads one generated corpus whole into a string; a benchmark gets an empty body, after a message
 * on standard error, when the file is absent.
 */
#include "corpus.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vesk_service::bench {

std::string load_corpus(std::string_view name) {
  std::string path = std::string(VESK_CORPUS_DIR) + "/" + std::string(name) + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing corpus %s: build the vesk_bench_corpus target\n", path.c_str());
    return {};
  }
  // The iterator pair copies every byte, unformatted, up to end of file.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vesk_service::bench
