#include "ipc_server/dispatch.h"

#include <string>

#include "json/reader.h"
#include "log/log.h"

namespace vesk_service::ipc_server {
namespace {

using protocol::IpcCommand;
using protocol::IpcRequest;
using protocol::IpcResponse;

constexpr log::Target LOG{"vesk_service::ipc_server"};

IpcResponse from_outcome(const IpcRequest& request, const Result<void>& outcome,
                         std::string_view success_message) {
  if (outcome.ok()) return IpcResponse::ok(request.id, success_message, nullptr);
  return IpcResponse::error(request.id, outcome.error());
}

// A failure reply whose delivery does not matter (the client may be gone), with `message` as
// the failure text. Refusals and failures are rare: they are kept apart from the request path.
[[gnu::cold]] Handled send_error_reply(std::string_view id, std::string_view message) {
  return Handled{protocol::encode_response(IpcResponse::error(id, message)), ReplyFailure::Ignored,
                 fail(std::string(message))};
}

[[gnu::cold]] Handled failure(std::string text) {
  return Handled{{}, ReplyFailure::Reported, fail(std::move(text))};
}

Handled reply(const IpcResponse& response) {
  return Handled{protocol::encode_response(response), ReplyFailure::Reported, {}};
}

// Status requests are nearly all there are: their reply is written straight. The other commands
// are rare beside them, and their code stays out of the way (noinline).
Handled status_reply(const IpcRequest& request, const CoreOperations& core) {
  const core_manager::CoreStatus status = core.status();
  return Handled{protocol::encode_status_response(request.id, status.pid, status.running),
                 ReplyFailure::Reported,
                 {}};
}

[[gnu::noinline]] Handled version_reply(const IpcRequest& request, memory::Arena& arena) {
  const json::JsonValue data = json::make_object(
      arena, {{"protocol", protocol::PROTOCOL_VERSION}, {"version", protocol::SERVICE_VERSION}});
  return reply(IpcResponse::ok(request.id, "OK", data));
}

[[gnu::noinline]] Handled stop_core(const IpcRequest& request, CoreOperations& core) {
  return reply(from_outcome(request, core.stop(), "Clash stopped"));
}

// A payload that cannot be read gets no reply, only the failure text ("Invalid payload: {}").
[[gnu::noinline]] Handled start_core(const IpcRequest& request,
                                     const platform::PeerCredentials& requester,
                                     CoreOperations& core, memory::Arena& arena) {
  // The payload is read as a value only now, from its text as received, so that any number in a
  // refusal is the one that was sent.
  Result<json::JsonValue> value = json::read_json(request.payload.received(), arena);
  if (!value.ok()) return failure(with_context("Invalid payload", value.error()));
  auto payload = protocol::decode_start_payload(value.value());
  if (!payload.ok()) return failure(with_context("Invalid payload", payload.error()));
  protocol::StartClashPayload& fields = payload.value();
  const core_manager::StartRequest start{std::move(fields.bin_path), std::move(fields.config_dir),
                                         std::move(fields.log_file), std::move(fields.controller),
                                         requester};
  return reply(from_outcome(request, core.start(start), "Clash started"));
}

// The reply for an authenticated request, or a failure text when none is due.
Handled dispatch_command(const IpcRequest& request, const platform::PeerCredentials& requester,
                         CoreOperations& core, memory::Arena& arena) {
  switch (request.command) {
    case IpcCommand::StartClash:
      return start_core(request, requester, core, arena);
    case IpcCommand::StopClash:
      return stop_core(request, core);
    case IpcCommand::GetStatus:
      return status_reply(request, core);
    case IpcCommand::GetVersion:
      return version_reply(request, arena);
  }
  return failure("unknown command");
}

}  // namespace

[[gnu::hot]] Handled handle_request(std::string_view body,
                                    const platform::PeerCredentials& requester,
                                    CoreOperations& core, const protocol::MacKey& key) {
  // Everything read from the request, and the reply's data, lives until the reply is encoded.
  memory::Arena arena;
  auto request = protocol::decode_request(body, arena);
  if (!request.ok()) return failure(with_context("Parse request", request.error()));

  Result<void> authentic = protocol::authenticate_request(request.value(), key);
  if (!authentic.ok()) return send_error_reply(request.value().id, authentic.error());

  LOG.info("IPC command: ", protocol::wire_name(request.value().command));

  return dispatch_command(request.value(), requester, core, arena);
}

}  // namespace vesk_service::ipc_server
