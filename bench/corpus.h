// The benchmark corpora, generated into the build tree by the vesk_bench_corpus target.
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk_service::bench {

// The names of the four corpora, large ones first.
inline constexpr std::string_view LARGE_CORPORA[] = {"nested", "floats", "strings"};
inline constexpr std::string_view SMALL_CORPUS = "small";

// The bytes of NAME.json; an empty string (after a message on standard error) when missing.
std::string load_corpus(std::string_view name);

}  // namespace vesk_service::bench
