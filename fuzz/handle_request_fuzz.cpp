// Runs the whole request handler on arbitrary frame bodies, twice: as sent, which reaches the
// decoding and authentication refusals, and re-signed with a fresh timestamp, which reaches the
// commands. The core is a recording double, so no process is ever started. Each reply is
// compared with the one the request calls for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "ipc_server/dispatch.h"
#include "json/reader.h"
#include "log/log.h"
#include "support/recording_core.h"
#include "support/signing.h"

namespace {

using namespace vesk_service;
using protocol::IpcCommand;
using protocol::IpcRequest;
using protocol::IpcResponse;
using testing::RecordingCore;

// The one key the handler checks with and signed_again() signs with, derived once for the whole
// run, so a re-signed body verifies while the bytes as sent almost never do.
const protocol::MacKey KEY = testing::key_for("fuzz-secret-of-28-characters");

// Outcomes from the input's length, so the fuzzer reaches both the successful and the failing
// replies.
RecordingCore core_for(std::size_t seed) {
  // Outcomes follow from the seed: an odd seed makes start and stop fail with text holding a
  // newline and quotes, which the reply must escape; a multiple of 3 records a running core whose
  // pid is the seed cut to 32 bits. Example: size 9 gives failing outcomes and pid 9; size 4 gives
  // successes and no recorded core.
  RecordingCore core;
  if (seed % 2 == 1) {
    core.start_outcome = fail("refused by the double:\n\"quoted\"");
    core.stop_outcome = fail("refused by the double:\n\"quoted\"");
  }
  if (seed % 3 == 0) core.current = {true, static_cast<std::uint32_t>(seed)};
  return core;
}

// Every call passes a default-constructed PeerCredentials, so each input meets the same peer.
ipc_server::Handled handle(std::string_view body, RecordingCore& core) {
  return ipc_server::handle_request(body, platform::PeerCredentials{}, core, KEY);
}

// The reply is compared byte for byte with encode_response() of the expected response, so member
// order and escaping must match too. Reported is the default because only check_as_sent's refusals
// expect Ignored.
void require_reply(const ipc_server::Handled& handled, const IpcResponse& reply,
                   ipc_server::ReplyFailure on_failure = ipc_server::ReplyFailure::Reported) {
  fuzz::require(handled.reply == protocol::encode_response(reply),
                "the reply is the one the request calls for");
  fuzz::require(handled.on_reply_failure == on_failure,
                "only a refusal's delivery goes unreported");
}

// A successful core outcome becomes an ok reply with null data and the command's message; a
// failure becomes an error reply carrying the core's text unchanged.
IpcResponse from_outcome(const IpcRequest& request, const Result<void>& outcome,
                         std::string_view success_message) {
  if (outcome.ok()) return IpcResponse::ok(request.id, success_message, nullptr);
  return IpcResponse::error(request.id, outcome.error());
}

// The body as sent: a signature that holds is out of the fuzzer's reach, so a decodable request
// is refused as expired or wrongly signed, and the core is never asked for anything.
void check_as_sent(std::string_view body, std::size_t seed) {
  RecordingCore core = core_for(seed);
  // The clock is read before and after the handler, which reads it in between; a timestamp at the
  // edge of freshness may be judged against either second, so the checks below accept either
  // reading.
  const std::uint64_t before = testing::now_seconds();
  const ipc_server::Handled exchange = handle(body, core);
  const std::uint64_t after = testing::now_seconds();
  // Checked for every body, whether or not it decodes.
  fuzz::require(core.untouched(), "an unauthenticated request does not reach the core");

  memory::Arena arena;
  // Decoded again here to learn what the handler should have said; the arena keeps the decoded
  // request's text alive while it is used.
  Result<IpcRequest> request = protocol::decode_request(body, arena);
  if (!request.ok()) {
    fuzz::require(
        !exchange.outcome.ok() && exchange.outcome.error() == "Parse request: " + request.error(),
        "an undecodable body is refused with the decoder's text");
    // An undecodable body gets no bytes back at all, only a failed outcome.
    fuzz::require(exchange.reply.empty(), "an undecodable body gets no reply");
    return;
  }
  fuzz::require(!protocol::verify_signature(request.value(), KEY), "no forged signature holds");
  fuzz::require(!exchange.outcome.ok(), "a refused request is a handler failure");
  const std::string& refusal = exchange.outcome.error();
  const std::uint64_t timestamp = request.value().timestamp;
  // The refusal's text decides which freshness claim must hold: a signature is only judged for a
  // fresh request, expiry only for a stale one under at least one of the two readings.
  if (refusal == "Invalid signature") {
    fuzz::require(
        protocol::is_fresh_at(timestamp, before) || protocol::is_fresh_at(timestamp, after),
        "only a fresh request is judged by its signature");
  } else {
    fuzz::require(refusal == "Request expired", "a refusal is expiry or a bad signature");
    fuzz::require(
        !protocol::is_fresh_at(timestamp, before) || !protocol::is_fresh_at(timestamp, after),
        "only a stale request is refused as expired");
  }
  // A refusal's reply is sent with ReplyFailure::Ignored, so a failure to deliver it is not
  // reported.
  require_reply(exchange, IpcResponse::error(request.value().id, refusal),
                ipc_server::ReplyFailure::Ignored);
}

// The decoded request, fresh and signed the way a client sharing the key does: over the signing
// form of what the service will decode.
std::string signed_again(IpcRequest request) {
  // A fresh timestamp and an empty signature, so the first encoding is the unsigned body.
  request.timestamp = testing::now_seconds();
  request.signature = {};
  const std::string unsigned_body = protocol::encode_request(request);
  memory::Arena arena;
  // The signature covers what the service decodes from the body, not the request in memory, so any
  // change decoding makes to a field is signed as the service will see it.
  Result<IpcRequest> as_decoded = protocol::decode_request(unsigned_body, arena);
  fuzz::require(as_decoded.ok(), "an encoded request decodes again");
  const Result<std::string> signature =
      protocol::compute_signature(KEY, protocol::signing_form(as_decoded.value()));
  fuzz::require(signature.ok(), "the request can be signed");
  request.signature = signature.value();
  // Encoded again with the signature set; the unsigned body is used only for signing.
  return protocol::encode_request(request);
}

void check_signed(const IpcRequest& original, std::size_t seed) {
  const std::string body = signed_again(original);
  RecordingCore core = core_for(seed);
  const ipc_server::Handled exchange = handle(body, core);
  memory::Arena arena;
  // value() is taken unchecked: the body came from encode_request(), whose unsigned form already
  // decoded in signed_again().
  const IpcRequest request = protocol::decode_request(body, arena).value();

  if (request.command == IpcCommand::StartClash) {
    // Only a start has its payload read and decoded here, to predict whether the handler accepts
    // it and what the core must receive.
    Result<json::JsonValue> value = json::read_json(request.payload.received(), arena);
    fuzz::require(value.ok(), "the payload's text reads as a value");
    Result<protocol::StartClashPayload> payload = protocol::decode_start_payload(value.value());
    if (!payload.ok()) {
      fuzz::require(!exchange.outcome.ok() &&
                        exchange.outcome.error() == "Invalid payload: " + payload.error(),
                    "an unusable payload is refused with the decoder's text");
      fuzz::require(exchange.reply.empty(), "an unusable payload gets no reply");
      fuzz::require(core.untouched(), "an unusable payload does not reach the core");
      return;
    }
    // Exactly one start and no stop, whatever the start outcome was.
    fuzz::require(core.started.size() == 1 && core.stops == 0, "a start starts once");
    const core_manager::StartRequest& started = core.started.front();
    fuzz::require(started.bin_path == payload.value().bin_path &&
                      started.config_dir == payload.value().config_dir &&
                      started.log_file == payload.value().log_file &&
                      started.controller == payload.value().controller,
                  "the core gets the decoded payload");
  }
  // Every path reaching here must be a handled request, even when the double's outcome fails: that
  // failure travels in the reply, not in the outcome.
  fuzz::require(exchange.outcome.ok(), "a signed request with a usable payload is handled");

  switch (request.command) {
    case IpcCommand::StartClash:
      require_reply(exchange, from_outcome(request, core.start_outcome, "Clash started"));
      return;
    case IpcCommand::StopClash:
      fuzz::require(core.stops == 1 && core.started.empty(), "a stop stops once");
      require_reply(exchange, from_outcome(request, core.stop_outcome, "Clash stopped"));
      return;
    case IpcCommand::GetStatus: {
      fuzz::require(core.untouched(), "a status request changes nothing");
      // Status comes from the double's `current`, set by core_for() for multiples of 3; pid is
      // null when none is recorded, and the members are built in the order the handler must encode
      // them.
      const core_manager::CoreStatus status = core.status();
      const json::JsonValue data = json::make_object(
          arena, {{"pid", status.pid ? json::JsonValue(*status.pid) : json::JsonValue(nullptr)},
                  {"running", status.running}});
      require_reply(exchange, IpcResponse::ok(request.id, "OK", data));
      return;
    }
    case IpcCommand::GetVersion: {
      fuzz::require(core.untouched(), "a version request changes nothing");
      const json::JsonValue data = json::make_object(
          arena,
          {{"protocol", protocol::PROTOCOL_VERSION}, {"version", protocol::SERVICE_VERSION}});
      require_reply(exchange, IpcResponse::ok(request.id, "OK", data));
      return;
    }
  }
}

}  // namespace

// Called once before any input; logging is switched off for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A log line per request would drown the fuzzer's own output.
  log::install(log::Filter::parse("off"), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The input's length is the seed, so the same input always meets the same outcomes; every input
  // is first checked as sent.
  check_as_sent(body, size);
  memory::Arena arena;
  Result<IpcRequest> request = protocol::decode_request(body, arena);
  // Only a decodable body is re-signed and handled again.
  if (request.ok()) check_signed(request.value(), size);
  return 0;
}
