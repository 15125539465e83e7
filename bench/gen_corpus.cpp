// Writes the benchmark corpora into a folder: three bodies of about 10 MiB each, every one under
// the frame limit so the service accepts it for reading, and one small start request.
//
//   vesk_gen_corpus OUTDIR [SEED]
//
//   nested.json   one object of nested objects: short keys, integers across the whole 64-bit
//                 range, floats in varied notations, short strings, literals
//   floats.json   one array of floats in varied notations
//   strings.json  one array of long strings: every escape, surrogate pairs, raw UTF-8
//   small.json    a signed start request body as the service reads it
//
// The bytes depend only on the seed: the numbers are spelled from integers, never through the C
// library's floating-point formatting, so every machine writes the same files.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t FRAME_LIMIT = 10 * 1024 * 1024;
// Room under the limit for a request around the body (the memory benchmark sends nested.json as
// a payload) and for the last record written past the target.
constexpr std::size_t TARGET = FRAME_LIMIT - 64 * 1024;
constexpr std::uint64_t DEFAULT_SEED = 0x5eed'2025'cafe'f00dULL;

// splitmix64: small, fast, and the same sequence everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough for a corpus in [0, bound).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 24 bytes hold any 64-bit value
  out.append(digits, end);
}

void append_signed(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;
  out.append(digits, end);
}

// A digit string of `count` digits whose first digit is not zero.
void append_digits(std::string& out, Random& random, std::size_t count) {
  out.push_back(static_cast<char>('1' + random.below(9)));
  for (std::size_t i = 1; i < count; ++i) out.push_back(static_cast<char>('0' + random.below(10)));
}

// Floats as people and programs write them: plain decimals, small fractions with leading zeros,
// long mantissas, and exponents of either case and sign. Exponents stay well inside a double.
void append_float(std::string& out, Random& random) {
  if (random.one_in(3)) out.push_back('-');
  switch (random.below(5)) {
    case 0:  // 12.5
      append_digits(out, random, 1 + random.below(4));
      out.push_back('.');
      append_digits(out, random, 1 + random.below(3));
      break;
    case 1:  // 0.000123
      out.append("0.");
      out.append(random.below(5), '0');
      append_digits(out, random, 1 + random.below(6));
      break;
    case 2:  // 3.141592653589793
      append_digits(out, random, 1);
      out.push_back('.');
      append_digits(out, random, 12 + random.below(6));
      break;
    case 3:  // 6.02e23, 1E-7
      append_digits(out, random, 1);
      if (random.one_in(2)) {
        out.push_back('.');
        append_digits(out, random, 1 + random.below(8));
      }
      out.push_back(random.one_in(2) ? 'e' : 'E');
      if (random.one_in(2)) out.push_back(random.one_in(2) ? '-' : '+');
      append_unsigned(out, random.below(300));
      break;
    default:  // 123456.789e-3
      append_digits(out, random, 1 + random.below(7));
      out.push_back('.');
      append_digits(out, random, 1 + random.below(5));
      out.push_back('e');
      out.push_back('-');
      append_unsigned(out, 1 + random.below(20));
      break;
  }
}

void append_integer(std::string& out, Random& random) {
  switch (random.below(4)) {
    case 0:
      append_unsigned(out, random.below(1000));
      break;
    case 1:
      append_signed(out, -static_cast<std::int64_t>(random.below(1'000'000'000)));
      break;
    case 2:  // the whole unsigned range, past what a signed integer holds
      append_unsigned(out, random.next());
      break;
    default:  // down to the most negative signed integer
      append_signed(out, static_cast<std::int64_t>(random.next() | (1ULL << 63)));
      break;
  }
}

constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_";

void append_word(std::string& out, Random& random, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out.push_back(LETTERS[random.below(LETTERS.size())]);
}

// Keys unique within their object: a short random stem and the member's index.
void append_key(std::string& out, Random& random, std::size_t index) {
  out.push_back('"');
  append_word(out, random, 1 + random.below(4));
  append_unsigned(out, index);
  out.append("\":");
}

void append_scalar(std::string& out, Random& random) {
  switch (random.below(7)) {
    case 0:
    case 1:
      append_integer(out, random);
      break;
    case 2:
    case 3:
      append_float(out, random);
      break;
    case 4:
      out.push_back('"');
      append_word(out, random, random.below(16));
      out.push_back('"');
      break;
    case 5:
      out.append(random.one_in(2) ? "true" : "false");
      break;
    default:
      out.append("null");
      break;
  }
}

void append_object(std::string& out, Random& random, int depth) {
  out.push_back('{');
  const std::size_t members = 2 + random.below(depth == 0 ? 6 : 10);
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) out.push_back(',');
    append_key(out, random, i);
    if (depth > 0 && random.one_in(3)) {
      append_object(out, random, depth - 1);
    } else {
      append_scalar(out, random);
    }
  }
  out.push_back('}');
}

std::string nested(Random& random) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() < TARGET; ++i) {
    if (i > 0) out.push_back(',');
    append_key(out, random, i);
    append_object(out, random, 5);
  }
  out.push_back('}');
  return out;
}

std::string floats(Random& random) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < TARGET; ++i) {
    if (i > 0) out.push_back(',');
    append_float(out, random);
  }
  out.push_back(']');
  return out;
}

// Raw UTF-8 of two, three and four bytes, and the escapes a reader must undo, including
// surrogate pairs for characters beyond the basic plane.
constexpr std::string_view PIECES[] = {
    "caf\xc3\xa9",
    "\xe2\x82\xac",
    "\xe6\x97\xa5\xe6\x9c\xac",
    "\xf0\x9f\x98\x80",
    "\\\"",
    "\\\\",
    "\\/",
    "\\b",
    "\\f",
    "\\n",
    "\\r",
    "\\t",
    "\\u0001",
    "\\u00e9",
    "\\u20AC",
    "\\ud83d\\ude00",
    "\\uD834\\uDD1E",
    " ",
};

std::string strings(Random& random) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < TARGET; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    const std::size_t pieces = 200 + random.below(800);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      if (random.one_in(3)) {
        out.append(PIECES[random.below(std::size(PIECES))]);
      } else {
        append_word(out, random, 1 + random.below(8));
      }
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

std::string small(Random& random) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string signature;
  for (int i = 0; i < 64; ++i) signature.push_back(HEX[random.below(16)]);
  std::string out = "{\"id\":\"req-";
  append_unsigned(out, random.below(1'000'000));
  out.append("\",\"timestamp\":1735689600,\"command\":\"StartClash\",\"payload\":{");
  out.append("\"bin_path\":\"/usr/local/bin/core\",");
  out.append("\"config_dir\":\"/Users/someone/Library/Application Support/vesk/config\",");
  out.append("\"log_file\":\"/Users/someone/Library/Logs/vesk/core.log\",");
  out.append("\"controller\":\"127.0.0.1:9090\"},\"signature\":\"");
  out.append(signature).append("\"}");
  return out;
}

bool write_corpus(const std::string& dir, const char* name, const std::string& body) {
  if (body.size() > FRAME_LIMIT) {
    std::fprintf(stderr, "vesk_gen_corpus: %s is %zu bytes, over the frame limit\n", name,
                 body.size());
    return false;
  }
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out << body;
  if (!out.flush()) {
    std::fprintf(stderr, "vesk_gen_corpus: cannot write %s/%s\n", dir.c_str(), name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = DEFAULT_SEED;
  if (argc == 3) {
    const std::string_view text = argv[2];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (error != std::errc{} || end != text.data() + text.size()) argc = 0;
  }
  if (argc != 2 && argc != 3) {
    std::fputs("usage: vesk_gen_corpus OUTDIR [SEED]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  // Each corpus draws from its own stream, so changing one shape leaves the others as they were.
  Random nested_random(seed), floats_random(seed + 1), strings_random(seed + 2),
      small_random(seed + 3);
  const bool written = write_corpus(dir, "nested.json", nested(nested_random)) &&
                       write_corpus(dir, "floats.json", floats(floats_random)) &&
                       write_corpus(dir, "strings.json", strings(strings_random)) &&
                       write_corpus(dir, "small.json", small(small_random));
  return written ? 0 : 1;
}
