// The public parser test suite, read where it lives: every listed file is read as one whole
// value and its outcome compared with the expectations file byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/hmac.h"

namespace vesk_service::json {
namespace {

// Every path the suite reads is joined onto this directory, taken from the
// VESK_JSON_TEST_SUITE_DIR macro: expected.tsv and each file it lists.
const std::string SUITE_DIR = VESK_JSON_TEST_SUITE_DIR;

// One row of expected.tsv. For an accepted file, detail is the expected encoding, either written
// out or as a sha256: digest. For a refused file, it is the exact error text.
struct Expectation {
  std::string file;
  bool accept = false;
  std::string detail;
};

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string rather
// than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Lines that are empty or start with '#' are skipped; every other line becomes one row, kept in
// file order.
std::vector<Expectation> load_expectations() {
  std::vector<Expectation> rows;
  std::istringstream lines(read_file(SUITE_DIR + "/expected.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A row is the file name, a tab, the outcome word, a tab and the detail. Only the exact word
    // accept marks acceptance and anything else means refusal. Only the first two tabs split, so
    // the detail keeps any later tabs.
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    rows.push_back(Expectation{line.substr(0, first_tab),
                               line.substr(first_tab + 1, second_tab - first_tab - 1) == "accept",
                               line.substr(second_tab + 1)});
  }
  return rows;
}

// The column writes bytes outside 0x20-0x7E as \xHH; the encoding's own escapes pass as units.
std::string unescape_column(const std::string& column) {
  std::string bytes;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (column[i] != '\\') {
      bytes.push_back(column[i]);
    } else if (column[i + 1] == 'x') {
      // A \xHH escape spans four column characters: the two hex digits become one byte, and i += 3
      // plus the loop's ++i steps past all four, so \x7f gives the single byte 0x7F.
      bytes.push_back(static_cast<char>(std::stoi(column.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      // Any other backslash pair, such as \n or \\, is kept as both characters, because the
      // encoding itself writes those escapes that way.
      bytes.append(column, i, 2);
      ++i;
    }
  }
  return bytes;
}

// The digest's value is taken directly and written as hex, to compare with the text after the
// sha256: prefix.
std::string sha256_hex(const std::string& bytes) {
  return platform::to_hex(platform::system_crypto().sha256(bytes).value());
}

bool matches_column(const std::string& encoding, const std::string& column) {
  const std::string digest_prefix = "sha256:";
  // rfind at position 0 is a starts-with test. A column that starts with the prefix is compared by
  // digest; any other column is compared by its unescaped bytes.
  if (column.rfind(digest_prefix, 0) == 0) {
    return sha256_hex(encoding) == column.substr(digest_prefix.size());
  }
  return encoding == unescape_column(column);
}

class JsonTestSuite : public ::testing::Test {
 protected:
  // The rows are loaded once for the whole suite and shared by every test through this heap
  // pointer, which teardown frees and clears.
  static void SetUpTestSuite() { rows_ = new std::vector<Expectation>(load_expectations()); }
  static void TearDownTestSuite() {
    delete rows_;
    rows_ = nullptr;
  }
  static std::vector<Expectation>* rows_;
};

std::vector<Expectation>* JsonTestSuite::rows_ = nullptr;

TEST_F(JsonTestSuite, EveryFileHasItsExpectedOutcome) {
  // Stops an empty or unreadable expectations file from letting the loop pass with nothing
  // checked.
  ASSERT_FALSE(rows_->empty());
  for (const Expectation& row : *rows_) {
    SCOPED_TRACE(row.file);
    // read_file turns a missing file into an empty body, which would show up as an ordinary
    // refusal, so the file's presence is checked first.
    std::ifstream probe(SUITE_DIR + "/" + row.file);
    ASSERT_TRUE(probe.good()) << "missing file";
    const std::string body = read_file(SUITE_DIR + "/" + row.file);
    memory::Arena arena;
    Result<JsonValue> value = read_json(body, arena);
    if (row.accept) {
      ASSERT_TRUE(value.ok()) << value.error();
      const std::string encoding = encode_json(value.value());
      EXPECT_TRUE(matches_column(encoding, row.detail)) << encoding;
    } else {
      // The message is only built when the assertion fails, that is when reading succeeded, so
      // value() is valid there and shows what was wrongly accepted.
      ASSERT_FALSE(value.ok()) << encode_json(value.value());
      EXPECT_EQ(value.error(), row.detail);
    }
  }
}

TEST_F(JsonTestSuite, AcceptedValuesSurviveEncodeReadEncode) {
  for (const Expectation& row : *rows_) {
    if (!row.accept) continue;
    SCOPED_TRACE(row.file);
    const std::string body = read_file(SUITE_DIR + "/" + row.file);
    memory::Arena arena;
    Result<JsonValue> value = read_json(body, arena);
    ASSERT_TRUE(value.ok()) << value.error();
    const std::string encoding = encode_json(value.value());
    // The first encoding is read back into the same arena. Encoding that second value must give
    // the same bytes, so the encoding is a fixed point of read-then-encode.
    Result<JsonValue> again = read_json(encoding, arena);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(encode_json(again.value()), encoding);
  }
}

// The canonical text written while reading is the encoding of what reading gives, or the same
// refusal.
TEST_F(JsonTestSuite, CanonicalTextIsTheEncodingOfTheValueRead) {
  for (const Expectation& row : *rows_) {
    SCOPED_TRACE(row.file);
    const std::string body = read_file(SUITE_DIR + "/" + row.file);
    memory::Arena arena;
    Result<JsonValue> value = read_json(body, arena);
    Result<CanonicalText> text = read_canonical(body, arena);
    // read_canonical must succeed exactly when read_json does. On failure the two must give the
    // same error text, and on success the canonical text must equal the value's encoding.
    ASSERT_EQ(text.ok(), value.ok());
    if (text.ok()) {
      EXPECT_EQ(text.value(), encode_json(value.value()));
    } else {
      EXPECT_EQ(text.error(), value.error());
    }
  }
}

// Skipping follows the same syntax with the same texts; only the checks that skipping leaves
// out (UTF-8, surrogate pairs, number range, nesting) may let it get further.
TEST_F(JsonTestSuite, SkippingRefusesWhatReadingRefusesForSyntax) {
  // Error texts that only the full reader produces. A refused row whose detail starts with one of
  // these is skipped, because skip_json may accept that file or fail later with another text.
  const std::vector<std::string> checks_skipping_leaves_out = {
      "invalid unicode code point", "lone leading surrogate in hex escape",
      "unexpected end of hex escape", "number out of range", "recursion limit exceeded"};
  for (const Expectation& row : *rows_) {
    SCOPED_TRACE(row.file);
    const std::string body = read_file(SUITE_DIR + "/" + row.file);
    const Result<void> skipped = skip_json(body);
    if (row.accept) {
      EXPECT_TRUE(skipped.ok()) << skipped.error();
      continue;
    }
    bool left_out = false;
    for (const std::string& message : checks_skipping_leaves_out) {
      // The prefix test lets a detail carry more text after the message and still count as left
      // out.
      left_out = left_out || row.detail.rfind(message, 0) == 0;
    }
    if (left_out) continue;
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error(), row.detail);
  }
}

}  // namespace
}  // namespace vesk_service::json
