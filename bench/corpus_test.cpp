// The benchmark corpus generator: the same seed writes the same bytes, and every body is one
// the service would read (under the frame limit, valid JSON, the small one a start request).
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace vesk_service::testing {
namespace {

// The generator's path comes from the VESK_GEN_CORPUS build macro; each test runs it as a separate
// program.
const std::string GENERATOR = VESK_GEN_CORPUS;
const char* const FILES[] = {"nested.json", "floats.json", "strings.json", "small.json"};

// Writes the four corpus files into DIR, named by FILES; a failed ASSERT_EQ here leaves this
// helper only, after printing the generator's standard error, and the calling test goes on.
void generate(const TempDir& dir, const std::string& seed) {
  ProgramOutcome outcome = run_program(GENERATOR, {dir.path(), seed}, {});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
}

// Seed 7 run twice must give identical bytes, and seed 8 different bytes, in each of the four
// files.
TEST(CorpusGenerator, SameSeedSameBytesOtherSeedOtherBytes) {
  TempDir first, again, other;
  generate(first, "7");
  generate(again, "7");
  generate(other, "8");
  for (const char* file : FILES) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(first.read_file(file) == again.read_file(file));
    EXPECT_FALSE(first.read_file(file) == other.read_file(file));
  }
}

TEST(CorpusGenerator, LargeBodiesFillTheFrameAndRead) {
  TempDir dir;
  ProgramOutcome outcome = run_program(GENERATOR, {dir.path()}, {});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  for (const char* file : {"nested.json", "floats.json", "strings.json"}) {
    SCOPED_TRACE(file);
    const std::string body = dir.read_file(file);
    // Each large body must be over MAX_FRAME_LEN minus 128 KiB and at most MAX_FRAME_LEN minus
    // 4096 bytes, and must still read as JSON.
    EXPECT_GT(body.size(), protocol::MAX_FRAME_LEN - 128 * 1024);
    EXPECT_LE(body.size(), protocol::MAX_FRAME_LEN - 4096);
    memory::Arena arena;
    Result<json::JsonValue> value = json::read_json(body, arena);
    EXPECT_TRUE(value.ok()) << value.error();
  }
  const std::string small_body = dir.read_file("small.json");
  memory::Arena arena;
  // The small body must decode as a whole request whose command is StartClash, and its payload
  // must read as JSON and decode as a start payload.
  Result<protocol::IpcRequest> small = protocol::decode_request(small_body, arena);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small.value().command, protocol::IpcCommand::StartClash);
  Result<json::JsonValue> payload = json::read_json(small.value().payload.received(), arena);
  ASSERT_TRUE(payload.ok()) << payload.error();
  EXPECT_TRUE(protocol::decode_start_payload(payload.value()).ok());
}

TEST(CorpusGenerator, RefusesAnUnreadableSeed) {
  TempDir dir;
  // A seed with trailing non-digits, and a run with no arguments at all, must both end with exit
  // code 2.
  EXPECT_EQ(run_program(GENERATOR, {dir.path(), "12x"}, {}).exit_code, 2);
  EXPECT_EQ(run_program(GENERATOR, {}, {}).exit_code, 2);
}

}  // namespace
}  // namespace vesk_service::testing
