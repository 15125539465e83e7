#include "client/exchange.h"

#include <unistd.h>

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
  if (success == nullptr || !success->as_bool()) {
    reply.message = "the reply is not a reply record";
  } else if (*success->as_bool()) {
    reply.outcome = Outcome::Success;
  } else {
    reply.outcome = Outcome::Refused;
    const json::JsonValue* message = object->find("message");
    const std::optional<std::string_view> said =
        message != nullptr ? message->as_string() : std::nullopt;
    reply.message = std::string(said.value_or(""));
  }
  reply.text = std::move(text);
  return reply;
}

Reply no_reply(std::string message) {
  Reply reply;
  reply.message = std::move(message);
  return reply;
}

}  // namespace

Reply exchange(const std::string& socket_path, const protocol::MacKey& key, const Limits& limits,
               protocol::IpcRequest request) {
  Result<std::string> signature = protocol::compute_signature(key, protocol::signing_form(request));
  if (!signature.ok()) return no_reply(signature.error());
  request.signature = signature.value();
  const std::string body = protocol::encode_request(request);
  // The service would refuse the frame unread: nothing is sent, and no connection made.
  if (body.size() > protocol::MAX_FRAME_LEN) {
    Reply refused = no_reply("the request is " + std::to_string(body.size()) +
                             " bytes; the limit is " + std::to_string(protocol::MAX_FRAME_LEN));
    refused.outcome = Outcome::TooLarge;
    return refused;
  }
  Result<platform::FileDescriptor> socket =
      protocol::connect_to_service(socket_path, ::geteuid(), limits.connect);
  if (!socket.ok()) return no_reply(socket.error());

  const protocol::Connection connection{socket.value().get(),
                                        protocol::Clock::now() + limits.reply};
  Result<void> sent = protocol::write_frame(connection, body);
  if (!sent.ok()) return no_reply("sending the request failed: " + sent.error());
  Result<std::string> received = protocol::read_frame(connection);
  socket.value().reset();
  if (!received.ok()) {
    if (received.error() == "failed to fill whole buffer") {
      return no_reply("the service closed the connection without a reply; its log says why");
    }
    return no_reply("reading the reply failed: " + received.error());
  }
  return judge(std::move(received).value());
}

}  // namespace vesk_service::client
