// The C interface of include/vesk/client.h over exchange(): a client object that owns what it
// hands back, and a boundary that no C++ exception crosses.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/exchange.h"
#include "json/reader.h"
#include "json/writer.h"
#include "memory/arena.h"
#include "protocol/auth.h"
#include "protocol/messages.h"
#include "protocol/secret.h"
#include "protocol/socket.h"
#include "vesk/client.h"

// Everything a call hands back points into message, reply or service_version, so the next call on
// the same client replaces it.
struct vesk_client {
  std::string socket_path;
  // Empty when vesk_client_new() failed; send() then refuses with VESK_NO_SECRET.
  std::optional<vesk_service::protocol::MacKey> key;
  vesk_service::client::Limits limits;
  // The last call's failure, and what it handed back.
  std::string message;
  // Overrides `message` in vesk_client_message(), because building the message may itself be what
  // ran out of memory.
  bool out_of_memory = false;
  std::string reply;
  std::string service_version;
  // Incremented before use, so the first id ends in -1.
  std::uint64_t sent = 0;  // requests so far, to tell this client's ids apart
};

namespace {

using namespace vesk_service;

// The commands vesk_client_request() can send, looked up by wire name.
constexpr std::array<protocol::IpcCommand, 4> COMMANDS = {
    protocol::IpcCommand::StartClash, protocol::IpcCommand::StopClash,
    protocol::IpcCommand::GetStatus, protocol::IpcCommand::GetVersion};

vesk_status failed(vesk_client* client, vesk_status status, std::string message) {
  client->message = std::move(message);
  return status;
}

// Runs `call` with the client's last failure cleared. Running out of memory, the one exception
// our code and the standard library's can raise here, becomes a status; so would any other.
template <class Call>
vesk_status guarded(vesk_client* client, Call call) noexcept {
  // Both fields are cleared first, so a success always reads as "" and a failure's text is only
  // this call's.
  try {
    client->out_of_memory = false;
    client->message.clear();
    return call();
  } catch (...) {
    // Any exception becomes VESK_NO_MEMORY; `message` is left as it was, and vesk_client_message()
    // reports the flag instead.
    client->out_of_memory = true;
    return VESK_NO_MEMORY;
  }
}

vesk_status status_of(client::Outcome outcome) {
  switch (outcome) {
    case client::Outcome::Success:
      return VESK_OK;
    case client::Outcome::Refused:
      return VESK_REFUSED;
    case client::Outcome::NoReply:
      return VESK_NO_REPLY;
    // A request too large to frame is the caller's argument, as the header promises.
    case client::Outcome::TooLarge:
      return VESK_BAD_ARGUMENT;
  }
  // Reached only for a value outside the enum.
  return VESK_NO_REPLY;
}

std::string new_id(vesk_client* client) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // pid, microseconds since the epoch and the per-client count keep ids apart across processes,
  // across time and within one client; the third request of process 4321 ends in "-3".
  return "vesk-" + std::to_string(::getpid()) + "-" + std::to_string(micros.count()) + "-" +
         std::to_string(++client->sent);
}

// Sends `command` with `payload` (canonical JSON text) under `id` (nullptr: a new one) and keeps
// the reply's text.
vesk_status send(vesk_client* client, const char* id, protocol::IpcCommand command,
                 std::string_view payload) {
  // Cleared first so an early failure leaves no earlier reply for vesk_client_request() to hand
  // back.
  client->reply.clear();
  if (!client->key) return failed(client, VESK_NO_SECRET, "the client has no secret to sign with");
  protocol::IpcRequest request;
  // `made` lives until send() returns, which covers every use of the request below.
  const std::string made = id == nullptr ? new_id(client) : std::string(id);
  request.id = made;
  // Stamped just before the exchange, since the service refuses stale requests.
  request.timestamp = protocol::now_seconds();
  request.command = command;
  // The payload must already be canonical: callers pass encode_json() output or "null".
  request.payload = json::CanonicalText(payload);
  client::Reply reply =
      client::exchange(client->socket_path, *client->key, client->limits, request);
  // Reply text and message are kept whatever the outcome, so a refusal's text reaches the caller.
  client->reply = std::move(reply.text);
  client->message = std::move(reply.message);
  return status_of(reply.outcome);
}

// The service said it succeeded, but its data is unusable; this counts as no usable reply.
vesk_status unexpected_data(vesk_client* client, std::string_view command) {
  return failed(client, VESK_NO_REPLY,
                "the reply's data is not what " + std::string(command) + " answers");
}

}  // namespace

extern "C" {

vesk_status vesk_client_new(const char* socket_path, const char* secret, vesk_client** client) {
  // No client exists to carry a message, so the status alone says why.
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  *client = new (std::nothrow) vesk_client();
  if (*client == nullptr) return VESK_NO_MEMORY;
  vesk_client* made = *client;
  return guarded(made, [&] {
    made->socket_path = socket_path != nullptr ? socket_path : protocol::socket_path();
    // A path too long for a socket address is refused now rather than at every call.
    if (!protocol::socket_address(made->socket_path).ok()) {
      return failed(made, VESK_BAD_ARGUMENT, "socket path too long: " + made->socket_path);
    }
    // Starts as a failure with empty text; each branch below replaces it.
    Result<protocol::MacKey> key = fail(std::string());
    if (secret != nullptr) {
      Result<void> valid = protocol::check_secret(secret);
      // A malformed secret is the caller's argument (VESK_BAD_ARGUMENT); a secret that cannot be
      // found or loaded is VESK_NO_SECRET below.
      if (!valid.ok()) return failed(made, VESK_BAD_ARGUMENT, "the secret " + valid.error());
      key = protocol::derive_mac_key(protocol::Secret(secret));
    } else {
      key = protocol::load_mac_key(protocol::default_secret_sources());
    }
    if (!key.ok()) return failed(made, VESK_NO_SECRET, key.error());
    made->key.emplace(std::move(key).value());
    return VESK_OK;
  });
}

// delete on null does nothing, as the header allows.
void vesk_client_free(vesk_client* client) { delete client; }

void vesk_client_set_limits(vesk_client* client, uint32_t connect_ms, uint32_t reply_ms) {
  if (client == nullptr) return;
  // Zero leaves a limit as it was, so one limit can be changed alone.
  if (connect_ms != 0) client->limits.connect = std::chrono::milliseconds(connect_ms);
  if (reply_ms != 0) client->limits.reply = std::chrono::milliseconds(reply_ms);
}

const char* vesk_client_message(const vesk_client* client) {
  if (client == nullptr) return "no client";
  if (client->out_of_memory) return "out of memory";
  return client->message.c_str();
}

vesk_status vesk_client_start(vesk_client* client, const char* bin_path, const char* config_dir,
                              const char* log_file, const char* controller) {
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  return guarded(client, [&] {
    // Checked before any connection; controller alone may be null.
    if (bin_path == nullptr || config_dir == nullptr || log_file == nullptr) {
      return failed(client, VESK_BAD_ARGUMENT,
                    "a start needs a program, a configuration folder and a log file");
    }
    memory::Arena arena;
    std::vector<json::JsonMember> members = {{"bin_path", std::string_view(bin_path)},
                                             {"config_dir", std::string_view(config_dir)},
                                             {"log_file", std::string_view(log_file)}};
    // Left out when null, so the service applies its default.
    if (controller != nullptr) members.push_back({"controller", std::string_view(controller)});
    const std::string payload = json::encode_json(json::make_object(arena, members));
    return send(client, nullptr, protocol::IpcCommand::StartClash, payload);
  });
}

vesk_status vesk_client_stop(vesk_client* client) {
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  // Stop, status and version all send the payload null.
  return guarded(client,
                 [&] { return send(client, nullptr, protocol::IpcCommand::StopClash, "null"); });
}

vesk_status vesk_client_status(vesk_client* client, int* running, uint32_t* pid) {
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  return guarded(client, [&] {
    const vesk_status sent = send(client, nullptr, protocol::IpcCommand::GetStatus, "null");
    // Any failure passes through with the message send() set.
    if (sent != VESK_OK) return sent;
    const std::optional<client::StatusData> status = client::status_data(client->reply);
    if (!status) return unexpected_data(client, "GetStatus");
    if (running != nullptr) *running = status->running ? 1 : 0;
    // A missing pid is reported as 0.
    if (pid != nullptr) *pid = status->pid.value_or(0);
    return VESK_OK;
  });
}

vesk_status vesk_client_version(vesk_client* client, const char** service_version,
                                uint64_t* protocol_version) {
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  return guarded(client, [&] {
    const vesk_status sent = send(client, nullptr, protocol::IpcCommand::GetVersion, "null");
    if (sent != VESK_OK) return sent;
    std::optional<client::VersionData> version = client::version_data(client->reply);
    if (!version) return unexpected_data(client, "GetVersion");
    // Kept in the client so the pointer handed back stays valid until the next call.
    client->service_version = std::move(version->version);
    if (service_version != nullptr) *service_version = client->service_version.c_str();
    if (protocol_version != nullptr) *protocol_version = version->protocol;
    return VESK_OK;
  });
}

vesk_status vesk_client_request(vesk_client* client, const char* id, const char* command,
                                const char* payload_json, const char** reply_json) {
  if (client == nullptr) return VESK_BAD_ARGUMENT;
  // Cleared before guarded(), so it is null on every failure, out of memory included.
  if (reply_json != nullptr) *reply_json = nullptr;
  return guarded(client, [&] {
    // A null command becomes the empty name, which matches no command.
    const std::string_view name = command != nullptr ? command : "";
    const protocol::IpcCommand* chosen = nullptr;
    for (const protocol::IpcCommand& known : COMMANDS) {
      if (protocol::wire_name(known) == name) chosen = &known;
    }
    if (chosen == nullptr) {
      return failed(client, VESK_BAD_ARGUMENT, "unknown command " + std::string(name));
    }
    memory::Arena arena;
    // Invalid JSON is refused before connecting; a valid payload is re-encoded so the service
    // always receives canonical text.
    Result<json::JsonValue> payload =
        json::read_json(payload_json != nullptr ? payload_json : "null", arena);
    if (!payload.ok()) {
      return failed(client, VESK_BAD_ARGUMENT, "the payload is not JSON: " + payload.error());
    }
    const vesk_status sent = send(client, id, *chosen, json::encode_json(payload.value()));
    // Set only when reply text arrived; it stays valid until the next call on this client.
    if (reply_json != nullptr && !client->reply.empty()) *reply_json = client->reply.c_str();
    return sent;
  });
}

}  // extern "C"
