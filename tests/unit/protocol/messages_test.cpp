/*
 * Checks the request and reply formats end to end. decode_request reads a body, in object or
 * five-element array form, into an IpcRequest using a per-case memory::Arena, and each refusal is
 * compared in full, down to its line and column. encode_request and write_request write the
 * canonical form: fields in a fixed order and the payload rewritten compactly with sorted keys,
 * with large payloads optionally handed to a consumer in pieces. encode_response and
 * encode_status_response write replies, and the second is checked against the first.
 * decode_start_payload reads a payload that has already been parsed into a JsonValue, so its
 * refusals carry no position.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace vesk_service::protocol {
namespace {

using json::JsonValue;

// Every unknown-command refusal ends with this list of the four accepted names, in this order, so
// the cases below build their expected text from it.
constexpr char VARIANTS[] = "expected one of `StartClash`, `StopClash`, `GetStatus`, `GetVersion`";

// Wraps a payload in an otherwise acceptable GetStatus request. The text before the payload is 56
// bytes, so a payload's first byte sits at column 57, and with a "null" payload the closing brace
// lands at column 76.
std::string request_with_payload(const std::string& payload) {
  return R"({"id":"a","timestamp":1,"command":"GetStatus","payload":)" + payload +
         R"(,"signature":""})";
}

TEST(DecodeRequest, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string body;
    std::string description;
  };
  // Command names must match exactly, including case and trailing blanks. The object form needs
  // exactly one key whose value is null. A number, array or null in the command's place is refused
  // at its first byte, column 35.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\nx", "expected value at line 2 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      {"[]", "invalid length 0, expected struct IpcRequest with 5 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct IpcRequest at line 1 column 4"},
      {"\"a\"", "invalid type: string \"a\", expected struct IpcRequest at line 1 column 3"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id"  :"b"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":"a","timestamp":-5)",
       "invalid value: integer `-5`, expected u64 at line 1 column 24"},
      {R"({"id":"a","timestamp":-1)",
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"id":"a","timestamp":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 42"},
      {R"({"id":"a","timestamp":1.0)",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 25"},
      {R"({"id":"a","timestamp":"1")",
       "invalid type: string \"1\", expected u64 at line 1 column 25"},
      {R"({"id":"a","timestamp":true)",
       "invalid type: boolean `true`, expected u64 at line 1 column 26"},
      {R"({"id":"a","timestamp":"a\tb\"\\\u0000\u001b\u00e9")",
       "invalid type: string \"a\\tb\\\"\\\\\\0\\u{1b}\xC3\xA9\", expected u64 at line 1 column "
       "50"},
      {R"({"id":"a","timestamp":1,"command":"Foo")",
       std::string("unknown variant `Foo`, ") + VARIANTS + " at line 1 column 39"},
      {R"({"id":"a","timestamp":1,"command":"getversion")",
       std::string("unknown variant `getversion`, ") + VARIANTS + " at line 1 column 46"},
      {R"({"id":"a","timestamp":1,"command":"GetVersion ")",
       std::string("unknown variant `GetVersion `, ") + VARIANTS + " at line 1 column 47"},
      {R"({"id":"a","timestamp":1,"command":{"Foo":null}})",
       std::string("unknown variant `Foo`, ") + VARIANTS + " at line 1 column 40"},
      {R"({"id":"a","timestamp":1,"command":{"GetVersion":null,"x":1}})",
       "expected value at line 1 column 52"},
      {R"({"id":"a","timestamp":1,"command":{"GetVersion":null)",
       "EOF while parsing an object at line 1 column 52"},
      {R"({"id":"a","timestamp":1,"command":{}})", "expected value at line 1 column 36"},
      {R"({"id":"a","timestamp":1,"command":{1:null}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 36"},
      {R"({"id":"a","timestamp":1,"command":{[]:null}})",
       "invalid type: sequence, expected variant identifier at line 1 column 35"},
      {R"({"id":"a","timestamp":1,"command":{"GetVersion":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 49"},
      {R"({"id":"a","timestamp":1,"command":{"GetVersion" null}})",
       "expected `:` at line 1 column 49"},
      {R"({"id":"a","timestamp":1,"command":1})", "expected value at line 1 column 35"},
      {R"({"id":"a","timestamp":1,"command":[]})", "expected value at line 1 column 35"},
      {R"({"id":"a","timestamp":1,"command":null})", "expected value at line 1 column 35"},
      {R"({"id":"a","timestamp":1,"command":"GetStatus","signature":""})",
       "missing field `payload` at line 1 column 61"},
      {R"({"id":"a"} )", "missing field `timestamp` at line 1 column 10"},
      {R"({"id":"a","timestamp":1,"command":"GetStatus","payload":null})",
       "missing field `signature` at line 1 column 61"},
      {R"(["a",1,"GetStatus",null])",
       "invalid length 4, expected struct IpcRequest with 5 elements at line 1 column 24"},
      {"{\"id\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"id":"a","x":tru})", "expected ident at line 1 column 18"},
      {R"({"id":"a","x":[1,]})", "trailing comma at line 1 column 18"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {request_with_payload("null") + "x", "trailing characters at line 1 column 77"},
      {R"(["a",1,"GetStatus"])",
       "invalid length 3, expected struct IpcRequest with 5 elements at line 1 column 19"},
      {R"(["a",1,"GetStatus",null,"",7])", "trailing characters at line 1 column 28"},
      {R"(["a",1,"GetStatus",null,"",])", "trailing comma at line 1 column 28"},
      {R"(["a",1,"GetStatus",null,"" x)", "trailing characters at line 1 column 28"},
      {R"(["a",1,"GetStatus",null,"")", "EOF while parsing a list at line 1 column 26"},
      {R"(["a",1,"GetStatus",null,""],)", "trailing characters at line 1 column 28"},
  };
  // Each case decodes with its own arena, and ASSERT_FALSE ends the case before error() would be
  // read from a result that succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    memory::Arena arena;
    Result<IpcRequest> request = decode_request(c.body, arena);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.description);
  }
}

// Quoted request text is capped at 256 bytes and the remainder is counted. 255 a's followed by the
// two-byte é cross byte 256, so 255 bytes are shown and 2 + 50 = 52 are reported. 300 x's show 256
// and report 44, and exactly 256 gets no suffix.
TEST(DecodeRequest, TextQuotedFromTheRequestIsCutInTheDescription) {
  // A refusal goes into the service's log: a client must not be able to fill it.
  const std::string long_name = std::string(255, 'a') + "\xC3\xA9" + std::string(50, 'b');
  const std::string shown = std::string(255, 'a');  // the cut never splits a character
  struct Case {
    std::string body;
    std::string description;
  };
  // The suffix goes inside the backticks of a variant name but after the closing quote of a quoted
  // string. Column 343 is the closing quote: 35 bytes of request before the name plus its 307
  // bytes.
  const Case cases[] = {
      {R"({"id":"a","timestamp":1,"command":")" + long_name + "\"",
       "unknown variant `" + shown + "...(52 more bytes)`, " + VARIANTS + " at line 1 column 343"},
      {R"({"id":"a","timestamp":")" + std::string(300, 'x') + "\"",
       "invalid type: string \"" + std::string(256, 'x') +
           "\"...(44 more bytes), expected u64 at line 1 column 324"},
      {R"({"id":"a","timestamp":")" + std::string(256, 'x') + "\"",
       "invalid type: string \"" + std::string(256, 'x') + "\", expected u64 at line 1 column 280"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.substr(0, 40));
    memory::Arena arena;
    Result<IpcRequest> request = decode_request(c.body, arena);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.description);
  }
}

TEST(DecodeRequest, EveryAcceptedFormGivesTheSameRequest) {
  const std::string bodies[] = {
      R"({"id":"a","timestamp":1,"command":"GetStatus","payload":null,"signature":""})",
      R"({"signature":"","payload":null,"command":"GetStatus","timestamp":1,"id":"a"})",
      // One body written in two pieces, not two bodies.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      " \t\r\n{ \"id\" : \"a\" ,\n\"timestamp\"\t:\r1 , \"command\" : { \"GetStatus\" : null } ,"
      " \"payload\" : null , \"signature\" : \"\" } \n",
      // Unknown members are only checked for syntax: lone surrogates and bytes that are not
      // UTF-8 pass there.
      R"({"x":{"deep":[[[{"k":"\uDEAD"}]]]},"id":"a","timestamp":1,"extra":-0.5e-3,)"
      "\"command\":\"GetStatus\",\"payload\":null,\"signature\":\"\",\"z\":\"\xC3\x28\"}",
      R"({"\u0069d":"a","timestamp":1,"command":"\u0047etStatus","payload":null,"signature":""})",
      R"(["a",1,"GetStatus",null,""])",
      R"([ "a" , 1 , {"GetStatus":null} , null , "" ])",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    memory::Arena arena;
    Result<IpcRequest> request = decode_request(body, arena);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request.value().id, "a");
    EXPECT_EQ(request.value().timestamp, 1u);
    EXPECT_EQ(request.value().command, IpcCommand::GetStatus);
    // The payload is kept as its JSON text, not as a parsed value, which is why it is compared
    // with the string "null".
    EXPECT_EQ(request.value().payload, "null");
    EXPECT_EQ(request.value().signature, "");
  }
}

// Each name that wire_name gives must decode back to the same command in both accepted spellings.
// Payload 1 and signature "s" show that neither is checked against the command.
TEST(DecodeRequest, CommandsMatchTheirWireNames) {
  const IpcCommand commands[] = {IpcCommand::StartClash, IpcCommand::StopClash,
                                 IpcCommand::GetStatus, IpcCommand::GetVersion};
  for (const IpcCommand command : commands) {
    const std::string name(wire_name(command));
    SCOPED_TRACE(name);
    // The bare string, and the object whose only key is the name with a null value.
    for (const std::string& written : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
      const std::string body =
          R"({"id":"a","timestamp":1,"command":)" + written + R"(,"payload":1,"signature":"s"})";
      memory::Arena arena;
      Result<IpcRequest> request = decode_request(body, arena);
      ASSERT_TRUE(request.ok()) << request.error();
      EXPECT_EQ(request.value().command, command);
    }
  }
}

// 18446744073709551615 is the largest u64 and is accepted; one more is refused in the first test.
TEST(DecodeRequest, TimestampTakesTheWholeUnsignedRange) {
  memory::Arena arena;
  Result<IpcRequest> request = decode_request(
      R"({"id":"a","timestamp":18446744073709551615,"command":"GetStatus","payload":null,)"
      R"("signature":""})",
      arena);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().timestamp, 18446744073709551615u);
}

// A payload nested 126 arrays deep is read and 127 is refused. The refusal points at the 127th
// opening bracket: 56 bytes of prefix plus 127 gives column 183.
TEST(DecodeRequest, PayloadNestingStopsAtTheBudget) {
  // Builds depth opening brackets followed by as many closing ones, so depth 2 gives "[[]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  memory::Arena arena;
  const std::string deepest_body = request_with_payload(nested(126));
  Result<IpcRequest> deepest = decode_request(deepest_body, arena);
  ASSERT_TRUE(deepest.ok()) << deepest.error();

  // Only its length is used, to place the refusal's column.
  const std::string prefix = R"({"id":"a","timestamp":1,"command":"GetStatus","payload":)";
  const std::string too_deep_body = request_with_payload(nested(127));
  Result<IpcRequest> too_deep = decode_request(too_deep_body, arena);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

  // The command's object form takes a unit too, but only while it is open.
  const std::string array_body = R"(["a",1,{"GetStatus":null},)" + nested(126) + R"(,""])";
  // The same arena serves all three decodes in this test.
  Result<IpcRequest> array_form = decode_request(array_body, arena);
  EXPECT_TRUE(array_form.ok()) << array_form.error();
}

// A member the request does not know is skipped without the depth budget, so an array nested a
// million deep ahead of the real fields still gives a request.
TEST(DecodeRequest, UnknownMemberMayNestWithoutLimit) {
  const std::size_t depth = 1'000'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string body = R"({"extra":)" + deep +
                           R"(,"id":"a","timestamp":1,"command":"StopClash",)"
                           R"("payload":null,"signature":""})";
  memory::Arena arena;
  Result<IpcRequest> request = decode_request(body, arena);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().command, IpcCommand::StopClash);
}

// The signing form is the canonical encoding with the signature emptied. It has a fixed field
// order, no whitespace, the command as a string and the payload written from its text, 79 bytes in
// all.
TEST(EncodeRequest, SigningFormIsCanonical) {
  // The signature given here is replaced at once, so only the empty one reaches the encoder.
  IpcRequest request{"a1", 123, IpcCommand::GetStatus, "null", "ignored"};
  request.signature = {};
  const std::string signing_form = encode_request(request);
  EXPECT_EQ(signing_form,
            R"({"id":"a1","timestamp":123,"command":"GetStatus","payload":null,"signature":""})");
  EXPECT_EQ(signing_form.size(), 79u);
}

TEST(EncodeRequest, DecodedRequestsAreWrittenCanonically) {
  struct Case {
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {R"({"id":"a1","timestamp":123,"command":{"GetStatus":null},"payload":null,"signature":"x"})",
       R"({"id":"a1","timestamp":123,"command":"GetStatus","payload":null,"signature":"x"})"},
      {request_with_payload(R"({ "b" : [ 1 , -2 , 1.50 , true , null ] , "a" : "x" })"),
       request_with_payload(R"({"a":"x","b":[1,-2,1.5,true,null]})")},
      {request_with_payload(R"({"a":1,"B":2,"_":3})"),
       request_with_payload(R"({"B":2,"_":3,"a":1})")},
      {request_with_payload(R"({"ab":1,"a":2,"\u00e9":3,"z":4})"),
       request_with_payload("{\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":3}")},
      {request_with_payload(R"({"k":1,"k":2,"j":[],"k":{}})"),
       request_with_payload(R"({"j":[],"k":{}})")},
      {R"(["\"\\\t\u0001\/\u00e9",1,"StopClash",null,""])",
       "{\"id\":\"\\\"\\\\\\t\\u0001/\xC3\xA9\",\"timestamp\":1,\"command\":\"StopClash\","
       "\"payload\":null,\"signature\":\"\"}"},
      {"[\"\x7F\",1,\"StopClash\",null,\"\"]",
       "{\"id\":\"\x7F\",\"timestamp\":1,\"command\":\"StopClash\",\"payload\":null,"
       "\"signature\":\"\"}"},
      {R"(["",0,"StartClash",{},""])",
       R"({"id":"","timestamp":0,"command":"StartClash","payload":{},"signature":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    memory::Arena arena;
    Result<IpcRequest> request = decode_request(c.body, arena);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(encode_request(request.value()), c.encoding);
  }
}

// Large payloads go to a consumer in pieces (an outermost object out of key order is even put
// in order only then): the pieces must make the same bytes as the form written whole, and both
// the encoding of the payload read as a value.
TEST(EncodeRequest, LargePayloadsInPiecesMakeTheWholeForm) {
  // Builds an object of count members named from k00000 up, in ascending or descending order, each
  // with the given value. It ends with a second k00000 whose string value, being last, replaces
  // the first.
  const auto members = [](int count, bool descending, const char* value) {
    std::string text = "{";
    // 96 bytes hold a separator, a quoted key, " : " and the longest value used here.
    char member[96];
    for (int i = 0; i < count; ++i) {
      const int key = descending ? count - 1 - i : i;
      std::snprintf(member, sizeof member, "%s\"k%05d\" : %s", i > 0 ? "," : "", key, value);
      text += member;
    }
    return text + ",\"k00000\":\"last\"}";
  };
  // 20000 members given in descending order, so sorting them has real work to do.
  const std::string small_values = members(20'000, true, "1");
  const std::string large_values = members(3000, true, R"({"y":"\u00e9", "x":[1.50, 2e3]})");
  // One member whose single string value is 200000 bytes, so one value spans many pieces.
  const std::string long_value = R"({"b":")" + std::string(200'000, 'b') + R"(","a":1})";
  const std::string cases[] = {
      small_values,
      large_values,
      long_value,
      members(20'000, false, "-0.0"),
      "[" + small_values + "]",
      R"({"wrapper":)" + large_values + "}",
  };
  for (const std::string& payload : cases) {
    SCOPED_TRACE(payload.substr(0, 60));
    memory::Arena arena;
    const std::string body = request_with_payload(payload);
    Result<IpcRequest> request = decode_request(body, arena);
    ASSERT_TRUE(request.ok()) << request.error();
    // Every payload must be at least json::PIECE_SIZE long, so that handing it over in pieces can
    // happen at all.
    ASSERT_GE(request.value().payload.size(), json::PIECE_SIZE);

    std::string whole;
    // Written once whole, then again with a consumer. What the consumer received, followed by what
    // was left in rest, must equal the whole form byte for byte.
    write_request(request.value(), "", whole);
    std::string pieces;
    std::size_t handed_over = 0;
    // Counts the pieces and checks that none is empty; at least one must arrive.
    const json::PieceConsumer consume = [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      pieces.append(piece);
      ++handed_over;
    };
    std::string rest;
    write_request(request.value(), "", rest, &consume);
    EXPECT_EQ(pieces + rest, whole);
    EXPECT_GT(handed_over, 0u);

    // The payload read on its own and written by encode_json must give the same bytes, so the
    // request writer and the JSON writer agree on key order and number form.
    Result<JsonValue> value = json::read_json(payload, arena);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(whole, request_with_payload(json::encode_json(value.value())));
  }
}

// Replies keep the field order id, success, message, data. Data objects come out with sorted keys
// whatever order make_object got them in. Absent data is written as null, and message text is
// escaped like any JSON string. The error replies here have success false and null data.
TEST(EncodeResponse, RepliesAreExact) {
  memory::Arena arena;
  const JsonValue version = json::make_object(arena, {{"version", "1.3.39"}, {"protocol", 2}});
  const JsonValue running = json::make_object(arena, {{"running", true}, {"pid", 4242u}});
  const JsonValue stopped = json::make_object(arena, {{"running", false}, {"pid", nullptr}});

  struct Case {
    IpcResponse response;
    std::string bytes;
  };
  const Case cases[] = {
      {IpcResponse::ok("7", "OK", version),
       R"({"id":"7","success":true,"message":"OK","data":{"protocol":2,"version":"1.3.39"}})"},
      {IpcResponse::ok("7", "OK", running),
       R"({"id":"7","success":true,"message":"OK","data":{"pid":4242,"running":true}})"},
      {IpcResponse::ok("7", "OK", stopped),
       R"({"id":"7","success":true,"message":"OK","data":{"pid":null,"running":false}})"},
      {IpcResponse::ok("7", "Clash started", nullptr),
       R"({"id":"7","success":true,"message":"Clash started","data":null})"},
      {IpcResponse::ok("7", "Clash stopped", nullptr),
       R"({"id":"7","success":true,"message":"Clash stopped","data":null})"},
      {IpcResponse::error("7", "Invalid signature"),
       R"({"id":"7","success":false,"message":"Invalid signature","data":null})"},
      {IpcResponse::error("", "line\nbreak \"quoted\""),
       R"({"id":"","success":false,"message":"line\nbreak \"quoted\"","data":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode_response(c.response), c.bytes);
  }
}

// The status reply written straight against the same reply built as a response and encoded:
// ids with every byte value, and of every length to 64 with a byte to escape in each place, and
// one beyond the room kept on the stack; each with every kind of pid and both states.
TEST(EncodeResponse, StatusReplyIsTheEncodedResponse) {
  // Besides empty and one-byte ids, there is a 1000-byte id and one of 700 quotes, whose escaped
  // form is 1400 bytes.
  std::vector<std::string> ids = {"", "7", std::string(1000, 'i'), std::string(700, '"')};
  // One id for each of the 256 byte values, so every control byte, DEL and every byte above 127
  // gets its own case.
  for (int byte = 0; byte < 256; ++byte) ids.emplace_back(1, static_cast<char>(byte));
  for (std::size_t length = 1; length <= 64; ++length) {
    for (std::size_t place = 0; place < length; ++place) {
      // A lone 0xE9 is not valid UTF-8, and 0x1F is the last control byte JSON requires escaped.
      // Six bytes times 2080 positions gives 12480 ids; with the 260 above, times 5 pids and 2
      // states, that makes 127400 comparisons.
      for (const char special : {'"', '\\', '\n', '\x1f', '\x7f', '\xe9'}) {
        std::string id(length, 'a');
        id[place] = special;
        ids.push_back(id);
      }
    }
  }
  // No pid, the two ends of the u32 range and two values between.
  const std::optional<std::uint32_t> pids[] = {std::nullopt, 0u, 1u, 4242u, 4294967295u};
  for (const std::string& id : ids) {
    for (const std::optional<std::uint32_t> pid : pids) {
      for (const bool running : {false, true}) {
        SCOPED_TRACE(id + " " + std::to_string(pid.value_or(0)) + " " + std::to_string(running));
        memory::Arena arena;
        const JsonValue data = json::make_object(
            arena, {{"pid", pid ? JsonValue(*pid) : JsonValue(nullptr)}, {"running", running}});
        // ASSERT_EQ stops at the first mismatch, so one fault cannot produce over a hundred
        // thousand failures.
        ASSERT_EQ(encode_status_response(id, pid, running),
                  encode_response(IpcResponse::ok(id, "OK", data)));
      }
    }
  }
}

// Reports a failed parse as a test failure but still returns a JsonValue, so the calling case goes
// on to its own checks.
JsonValue parse(memory::Arena& arena, const std::string& text) {
  Result<JsonValue> value = json::read_json(text, arena);
  EXPECT_TRUE(value.ok()) << value.error();
  return value.ok() ? value.value() : JsonValue();
}

// The payload is either an object with members in any order and unknown ones ignored, or an array
// of three or four elements. A controller that is absent or null becomes nullopt.
TEST(DecodeStartPayload, AcceptsObjectAndArrayForms) {
  struct Case {
    std::string payload;
    std::optional<std::string> controller;
  };
  const Case cases[] = {
      {R"({"bin_path":"b","config_dir":"c","log_file":"l"})", std::nullopt},
      {R"({"bin_path":"b","config_dir":"c","log_file":"l","controller":null})", std::nullopt},
      {R"({"log_file":"l","extra":[{}],"controller":"127.0.0.1:9090","config_dir":"c",)"
       R"("bin_path":"b"})",
       "127.0.0.1:9090"},
      {R"(["b","c","l"])", std::nullopt},
      {R"(["b","c","l",null])", std::nullopt},
      {R"(["b","c","l",":9090"])", ":9090"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    memory::Arena arena;
    Result<StartClashPayload> payload = decode_start_payload(parse(arena, c.payload));
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ(payload.value().bin_path, "b");
    EXPECT_EQ(payload.value().config_dir, "c");
    EXPECT_EQ(payload.value().log_file, "l");
    EXPECT_EQ(payload.value().controller, c.controller);
  }
}

// Refusals have no line or column because the payload arrives already parsed. Present members are
// type-checked in the struct's order before any missing field is named. With config_dir 5 and
// bin_path 1 the refusal is about the 1, and a bad controller wins over a missing config_dir. In
// the array form, an element of the wrong type is named before an excess of elements is.
TEST(DecodeStartPayload, RefusalsHaveNoPosition) {
  struct Case {
    std::string payload;
    std::string description;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct StartClashPayload"},
      {"true", "invalid type: boolean `true`, expected struct StartClashPayload"},
      {"-3", "invalid type: integer `-3`, expected struct StartClashPayload"},
      {"1e20", "invalid type: floating point `1e+20`, expected struct StartClashPayload"},
      {R"("b")", "invalid type: string \"b\", expected struct StartClashPayload"},
      {"{}", "missing field `bin_path`"},
      {R"({"bin_path":"b","log_file":"l"})", "missing field `config_dir`"},
      {R"({"bin_path":1})", "invalid type: integer `1`, expected a string"},
      {R"({"config_dir":5,"bin_path":1})", "invalid type: integer `1`, expected a string"},
      {R"({"bin_path":"b","config_dir":"c","log_file":"l","controller":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"controller":[],"bin_path":"b"})", "invalid type: sequence, expected a string"},
      {"[]", "invalid length 0, expected struct StartClashPayload with 4 elements"},
      {R"(["b","c"])", "invalid length 2, expected struct StartClashPayload with 4 elements"},
      {R"(["b",{}])", "invalid type: map, expected a string"},
      {R"(["b","c","l",false])", "invalid type: boolean `false`, expected a string"},
      {R"(["b","c","l","x","y"])", "invalid length 5, expected fewer elements in array"},
      {R"(["b","c","l",1,"y"])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    memory::Arena arena;
    Result<StartClashPayload> payload = decode_start_payload(parse(arena, c.payload));
    ASSERT_FALSE(payload.ok());
    EXPECT_EQ(payload.error(), c.description);
  }
}

}  // namespace
}  // namespace vesk_service::protocol
