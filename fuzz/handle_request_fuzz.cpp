// Runs the whole request handler on arbitrary frame bodies, twice: as sent, which reaches the
// decoding and authentication refusals, and re-signed with a fresh timestamp, which reaches the
// commands. The core is a recording double, so no process is ever started. Each reply is read
// from a socket pair and compared with the one the request calls for.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "ipc_server/dispatch.h"
#include "main/logging.h"
#include "platform/hmac.h"

namespace {

using namespace vesk_service;
using ipc_server::IpcCommand;
using ipc_server::IpcRequest;
using ipc_server::IpcResponse;

const ipc_server::MacKey KEY{platform::sha256("fuzz-secret-of-28-characters")};

// Records what the handler asks of the core; its outcomes come from the input's length, so the
// fuzzer reaches both the successful and the failing replies.
class RecordingCore final : public ipc_server::CoreOperations {
 public:
  explicit RecordingCore(std::size_t seed)
      : refuses_(seed % 2 == 1),
        status_(seed % 3 == 0 ? core_manager::CoreStatus{true, static_cast<std::uint32_t>(seed)}
                              : core_manager::CoreStatus{}) {}

  Result<void> start(const core_manager::StartClashPayload& payload) override {
    started.push_back(payload);
    return outcome();
  }
  Result<void> stop() override {
    ++stops;
    return outcome();
  }
  core_manager::CoreStatus status() const override { return status_; }

  Result<void> outcome() const {
    if (refuses_) return fail("refused by the double:\n\"quoted\"");
    return {};
  }
  bool untouched() const { return started.empty() && stops == 0; }

  std::vector<core_manager::StartClashPayload> started;
  int stops = 0;

 private:
  bool refuses_;
  core_manager::CoreStatus status_;
};

struct Exchange {
  Result<void> result;
  std::string sent;  // every byte the handler wrote, frame header included
};

// Replies to inputs of the fuzzer's usual lengths fit in the socket buffer, so nothing blocks.
Exchange handle(std::string_view body, RecordingCore& core) {
  int fds[2];
  fuzz::require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
  Exchange exchange{ipc_server::handle_request(ipc_server::Connection{fds[0]}, body, core, KEY),
                    {}};
  ::close(fds[0]);
  char buffer[4096];
  for (ssize_t count; (count = ::read(fds[1], buffer, sizeof buffer)) > 0;) {
    exchange.sent.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[1]);
  return exchange;
}

std::string framed(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + body;
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void require_reply(const Exchange& exchange, const IpcResponse& reply) {
  fuzz::require(exchange.sent == framed(ipc_server::encode_response(reply)),
                "the reply is the one the request calls for, in one frame");
}

IpcResponse from_outcome(const IpcRequest& request, const Result<void>& outcome,
                         std::string_view success_message) {
  if (outcome.ok()) return IpcResponse::ok(request.id, success_message, nullptr);
  return IpcResponse::error(request.id, outcome.error());
}

// The body as sent: a signature that holds is out of the fuzzer's reach, so a decodable request
// is refused as expired or wrongly signed, and the core is never asked for anything.
void check_as_sent(std::string_view body, std::size_t seed) {
  RecordingCore core(seed);
  const std::uint64_t before = now_seconds();
  const Exchange exchange = handle(body, core);
  const std::uint64_t after = now_seconds();
  fuzz::require(core.untouched(), "an unauthenticated request does not reach the core");

  Result<IpcRequest> request = ipc_server::decode_request(body);
  if (!request.ok()) {
    fuzz::require(
        !exchange.result.ok() && exchange.result.error() == "Parse request: " + request.error(),
        "an undecodable body is refused with the decoder's text");
    fuzz::require(exchange.sent.empty(), "an undecodable body gets no reply");
    return;
  }
  fuzz::require(!ipc_server::verify_signature(request.value(), KEY), "no forged signature holds");
  fuzz::require(!exchange.result.ok(), "a refused request is a handler failure");
  const std::string& refusal = exchange.result.error();
  const std::uint64_t timestamp = request.value().timestamp;
  if (refusal == "Invalid signature") {
    fuzz::require(
        ipc_server::is_fresh_at(timestamp, before) || ipc_server::is_fresh_at(timestamp, after),
        "only a fresh request is judged by its signature");
  } else {
    fuzz::require(refusal == "Request expired", "a refusal is expiry or a bad signature");
    fuzz::require(
        !ipc_server::is_fresh_at(timestamp, before) || !ipc_server::is_fresh_at(timestamp, after),
        "only a stale request is refused as expired");
  }
  require_reply(exchange, IpcResponse::error(request.value().id, refusal));
}

// The decoded request, fresh and signed the way a client sharing the key does: over the signing
// form of what the service will decode.
std::string signed_again(IpcRequest request) {
  request.timestamp = now_seconds();
  request.signature.clear();
  Result<IpcRequest> as_decoded = ipc_server::decode_request(ipc_server::encode_request(request));
  fuzz::require(as_decoded.ok(), "an encoded request decodes again");
  request.signature =
      ipc_server::compute_signature(KEY, ipc_server::signing_form(as_decoded.value()));
  return ipc_server::encode_request(request);
}

void check_signed(const IpcRequest& original, std::size_t seed) {
  const std::string body = signed_again(original);
  RecordingCore core(seed);
  const Exchange exchange = handle(body, core);
  const IpcRequest request = ipc_server::decode_request(body).value();

  if (request.command == IpcCommand::StartClash) {
    Result<ipc_server::StartClashPayload> payload =
        ipc_server::decode_start_payload(request.payload);
    if (!payload.ok()) {
      fuzz::require(
          !exchange.result.ok() && exchange.result.error() == "Invalid payload: " + payload.error(),
          "an unusable payload is refused with the decoder's text");
      fuzz::require(exchange.sent.empty(), "an unusable payload gets no reply");
      fuzz::require(core.untouched(), "an unusable payload does not reach the core");
      return;
    }
    fuzz::require(core.started.size() == 1 && core.stops == 0, "a start starts once");
    const core_manager::StartClashPayload& started = core.started.front();
    fuzz::require(started.bin_path == payload.value().bin_path &&
                      started.config_dir == payload.value().config_dir &&
                      started.log_file == payload.value().log_file &&
                      started.controller == payload.value().controller,
                  "the core gets the decoded payload");
  }
  fuzz::require(exchange.result.ok(), "a signed request with a usable payload is handled");

  switch (request.command) {
    case IpcCommand::StartClash:
      require_reply(exchange, from_outcome(request, core.outcome(), "Clash started"));
      return;
    case IpcCommand::StopClash:
      fuzz::require(core.stops == 1 && core.started.empty(), "a stop stops once");
      require_reply(exchange, from_outcome(request, core.outcome(), "Clash stopped"));
      return;
    case IpcCommand::GetStatus: {
      fuzz::require(core.untouched(), "a status request changes nothing");
      const core_manager::CoreStatus status = core.status();
      json::JsonObject data;
      data.insert("pid", status.pid ? json::JsonValue(*status.pid) : json::JsonValue(nullptr));
      data.insert("running", status.running);
      require_reply(exchange, IpcResponse::ok(request.id, "OK", data));
      return;
    }
    case IpcCommand::GetVersion: {
      fuzz::require(core.untouched(), "a version request changes nothing");
      json::JsonObject data;
      data.insert("protocol", ipc_server::PROTOCOL_VERSION);
      data.insert("version", ipc_server::SERVICE_VERSION);
      require_reply(exchange, IpcResponse::ok(request.id, "OK", data));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A log line per request would drown the fuzzer's own output.
  logging::install(logging::Filter::parse("off"), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_as_sent(body, size);
  Result<IpcRequest> request = ipc_server::decode_request(body);
  if (request.ok()) check_signed(request.value(), size);
  return 0;
}
