#include "ipc_server/dispatch.h"

#include <string>

#include "main/logging.h"

namespace vesk_service::ipc_server {
namespace {

constexpr std::string_view TARGET = "vesk_service::ipc_server";

// The reply has its own time limit, counted from when it is ready: a start may have taken
// seconds of the request's own deadline.
Connection for_reply(const Connection& connection) {
  return Connection{connection.fd, Clock::now() + WRITE_DEADLINE};
}

json::JsonValue status_data(const core_manager::CoreStatus& status) {
  json::JsonObject data;
  data.insert("pid", status.pid ? json::JsonValue(*status.pid) : json::JsonValue(nullptr));
  data.insert("running", status.running);
  return data;
}

json::JsonValue version_data() {
  json::JsonObject data;
  data.insert("protocol", PROTOCOL_VERSION);
  data.insert("version", SERVICE_VERSION);
  return data;
}

IpcResponse from_outcome(const IpcRequest& request, const Result<void>& outcome,
                         std::string_view success_message) {
  if (outcome.ok()) return IpcResponse::ok(request.id, success_message, nullptr);
  return IpcResponse::error(request.id, outcome.error());
}

}  // namespace

Result<IpcResponse> dispatch_command(const IpcRequest& request, CoreOperations& core) {
  switch (request.command) {
    case IpcCommand::StartClash: {
      auto payload = decode_start_payload(request.payload);
      if (!payload.ok()) return fail(with_context("Invalid payload", payload.error()));
      return from_outcome(request, core.start(payload.value()), "Clash started");
    }
    case IpcCommand::StopClash:
      return from_outcome(request, core.stop(), "Clash stopped");
    case IpcCommand::GetStatus:
      return IpcResponse::ok(request.id, "OK", status_data(core.status()));
    case IpcCommand::GetVersion:
      return IpcResponse::ok(request.id, "OK", version_data());
  }
  return fail("unknown command");
}

Failure send_error_reply(const Connection& connection, std::string_view id,
                         std::string_view message) {
  std::string reply = encode_response(IpcResponse::error(id, message));
  (void)write_frame(for_reply(connection), reply);  // the client may be gone; nothing to do
  return fail(std::string(message));
}

Result<void> handle_request(const Connection& connection, std::string_view body,
                            CoreOperations& core, const MacKey& key) {
  auto request = decode_request(body);
  if (!request.ok()) return fail(with_context("Parse request", request.error()));

  Result<void> authentic = authenticate_request(request.value(), key);
  if (!authentic.ok()) return send_error_reply(connection, request.value().id, authentic.error());

  if (logging::enabled(logging::Level::Info)) {
    std::string line = "IPC command: ";
    line.append(wire_name(request.value().command));
    logging::log(logging::Level::Info, TARGET, line);
  }

  Result<IpcResponse> reply = dispatch_command(request.value(), core);
  if (!reply.ok()) return fail(reply.error());

  Result<void> written = write_frame(for_reply(connection), encode_response(reply.value()));
  if (!written.ok()) return fail(with_context("Write frame", written.error()));
  return {};
}

}  // namespace vesk_service::ipc_server
