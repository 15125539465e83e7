/*
 * Makes one signed request to the service and turns the reply frame into a Reply, and reads the
 * data of GetVersion and GetStatus replies. exchange() and exchange_over() both sign and encode
 * first, so an oversized body is refused before any connection. Both then share send_and_read(),
 * which writes one frame, reads one back, closes the socket and hands the text to judge(). judge()
 * sorts the text into Success, Refused or NoReply by its boolean "success" member. The data
 * readers parse the stored text again, each in an arena of its own.
 */
#include "client/exchange.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "json/reader.h"
#include "memory/arena.h"
#include "protocol/frame.h"
#include "protocol/socket.h"

namespace vesk_service::client {
namespace {

// Whether `text` is a reply record, and then what it says.
Reply judge(std::string text) {
  Reply reply;
  memory::Arena arena;
  Result<json::JsonValue> value = json::read_json(text, arena);
  const std::optional<json::JsonObject> object =
      value.ok() ? value.value().as_object() : std::nullopt;
  const json::JsonValue* success = object ? object->find("success") : nullptr;
  // A missing member and a non-boolean "success" are treated alike: the outcome stays NoReply.
  if (success == nullptr || !success->as_bool()) {
    reply.message = "the reply is not a reply record";
  } else if (*success->as_bool()) {
    reply.outcome = Outcome::Success;
  } else {
    reply.outcome = Outcome::Refused;
    const json::JsonValue* message = object->find("message");
    const std::optional<std::string_view> said =
        message != nullptr ? message->as_string() : std::nullopt;
    // A refusal without a string "message" still counts as Refused, with an empty message.
    reply.message = std::string(said.value_or(""));
  }
  // The text is kept even when it is not a reply record, so callers can show what came back.
  reply.text = std::move(text);
  return reply;
}

Reply no_reply(std::string message) {
  Reply reply;
  reply.message = std::move(message);
  return reply;
}

// The reply's "data" object; none when the reply has no such member.
std::optional<json::JsonObject> reply_data(std::string_view reply, memory::Arena& arena) {
  Result<json::JsonValue> value = json::read_json(reply, arena);
  if (!value.ok()) return std::nullopt;
  const std::optional<json::JsonObject> object = value.value().as_object();
  const json::JsonValue* data = object ? object->find("data") : nullptr;
  return data != nullptr ? data->as_object() : std::nullopt;
}

// The request signed and encoded into `body`; a reply that says why not when it cannot be
// signed, or when no frame can hold it (the service would refuse that frame unread, so nothing is
// sent and no connection made).
std::optional<Reply> sign_and_encode(const protocol::MacKey& key, protocol::IpcRequest& request,
                                     std::string& body) {
  Result<std::string> signature = protocol::compute_signature(key, protocol::signing_form(request));
  if (!signature.ok()) return no_reply(signature.error());
  request.signature = signature.value();
  body = protocol::encode_request(request);
  // A body exactly MAX_FRAME_LEN bytes long is still sent; only a longer one is refused.
  if (body.size() <= protocol::MAX_FRAME_LEN) return std::nullopt;
  Reply refused = no_reply("the request is " + std::to_string(body.size()) +
                           " bytes; the limit is " + std::to_string(protocol::MAX_FRAME_LEN));
  refused.outcome = Outcome::TooLarge;
  return refused;
}

// Sends `body` as one frame over `socket` and reads the reply within `limits.reply`.
Reply send_and_read(platform::FileDescriptor socket, const Limits& limits,
                    const std::string& body) {
  // One deadline covers both the write and the read, so a slow write leaves less time for the
  // reply.
  const protocol::Connection connection{socket.get(), protocol::Clock::now() + limits.reply};
  Result<void> sent = protocol::write_frame(connection, body);
  if (!sent.ok()) return no_reply("sending the request failed: " + sent.error());
  Result<std::string> received = protocol::read_frame(connection);
  // The connection is closed before the reply is judged, whether or not reading succeeded.
  socket.reset();
  if (!received.ok()) {
    // This read error is taken to mean the service hung up before a full frame came.
    if (received.error() == "failed to fill whole buffer") {
      return no_reply("the service closed the connection without a reply; its log says why");
    }
    return no_reply("reading the reply failed: " + received.error());
  }
  return judge(std::move(received).value());
}

}  // namespace

Reply exchange(const std::string& socket_path, const protocol::MacKey& key, const Limits& limits,
               protocol::IpcRequest request) {
  std::string body;
  if (std::optional<Reply> refused = sign_and_encode(key, request, body)) return *refused;
  Result<platform::FileDescriptor> socket =
      protocol::connect_to_service(socket_path, ::geteuid(), limits.connect);
  if (!socket.ok()) return no_reply(socket.error());
  return send_and_read(std::move(socket).value(), limits, body);
}

Reply exchange_over(platform::FileDescriptor socket, const protocol::MacKey& key,
                    const Limits& limits, protocol::IpcRequest request) {
  std::string body;
  if (std::optional<Reply> refused = sign_and_encode(key, request, body)) return *refused;
  return send_and_read(std::move(socket), limits, body);
}

std::optional<VersionData> version_data(std::string_view reply) {
  memory::Arena arena;
  // The arena is declared here so the data object read from it stays usable below.
  const std::optional<json::JsonObject> data = reply_data(reply, arena);
  const json::JsonValue* version = data ? data->find("version") : nullptr;
  const json::JsonValue* protocol = data ? data->find("protocol") : nullptr;
  // A protocol that is not an unsigned number, such as -1 or "2", gives none.
  if (version == nullptr || !version->as_string() || protocol == nullptr ||
      !protocol->as_unsigned()) {
    return std::nullopt;
  }
  return VersionData{std::string(*version->as_string()), *protocol->as_unsigned()};
}

std::optional<StatusData> status_data(std::string_view reply) {
  memory::Arena arena;
  const std::optional<json::JsonObject> data = reply_data(reply, arena);
  const json::JsonValue* running = data ? data->find("running") : nullptr;
  const json::JsonValue* recorded = data ? data->find("pid") : nullptr;
  if (running == nullptr || !running->as_bool() || recorded == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> number = recorded->as_unsigned();
  // A null pid gives a status with no pid; a pid of 4294967296, one past UINT32_MAX, or a
  // non-number gives none.
  if (!recorded->is_null() && (!number || *number > UINT32_MAX)) return std::nullopt;
  StatusData status{*running->as_bool(), std::nullopt};
  if (number) status.pid = static_cast<std::uint32_t>(*number);
  return status;
}

}  // namespace vesk_service::client
