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

json::JsonValue status_data(memory::Arena& arena, const core_manager::CoreStatus& status) {
  return json::make_object(
      arena, {{"pid", status.pid ? json::JsonValue(*status.pid) : json::JsonValue(nullptr)},
              {"running", status.running}});
}

json::JsonValue version_data(memory::Arena& arena) {
  return json::make_object(
      arena, {{"protocol", protocol::PROTOCOL_VERSION}, {"version", protocol::SERVICE_VERSION}});
}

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

// Starts are rare beside status requests: their code stays out of the way of the others'.
[[gnu::noinline]] Result<IpcResponse> start_core(const IpcRequest& request,
                                                 const platform::PeerCredentials& requester,
                                                 CoreOperations& core, memory::Arena& arena) {
  // The payload is read as a value only now, from its text as received, so that any number in a
  // refusal is the one that was sent.
  Result<json::JsonValue> value = json::read_json(request.payload.received(), arena);
  if (!value.ok()) return fail(with_context("Invalid payload", value.error()));
  auto payload = protocol::decode_start_payload(value.value());
  if (!payload.ok()) return fail(with_context("Invalid payload", payload.error()));
  protocol::StartClashPayload& fields = payload.value();
  const core_manager::StartRequest start{std::move(fields.bin_path), std::move(fields.config_dir),
                                         std::move(fields.log_file), std::move(fields.controller),
                                         requester};
  return from_outcome(request, core.start(start), "Clash started");
}

// The reply for an authenticated request, or a failure text when none is due ("Invalid
// payload: {}").
Result<IpcResponse> dispatch_command(const IpcRequest& request,
                                     const platform::PeerCredentials& requester,
                                     CoreOperations& core, memory::Arena& arena) {
  switch (request.command) {
    case IpcCommand::StartClash:
      return start_core(request, requester, core, arena);
    case IpcCommand::StopClash:
      return from_outcome(request, core.stop(), "Clash stopped");
    case IpcCommand::GetStatus:
      return IpcResponse::ok(request.id, "OK", status_data(arena, core.status()));
    case IpcCommand::GetVersion:
      return IpcResponse::ok(request.id, "OK", version_data(arena));
  }
  return fail("unknown command");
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

  Result<IpcResponse> reply = dispatch_command(request.value(), requester, core, arena);
  if (!reply.ok()) return failure(reply.error());
  return Handled{protocol::encode_response(reply.value()), ReplyFailure::Reported, {}};
}

}  // namespace vesk_service::ipc_server
