// One request to the service and its reply, as a client program makes it: the request signed and
// framed, refused at once when no frame may hold it, a new connection, sent nothing unless root
// or the client's own user serves it, one reply read within its limit, the connection closed. A
// service that hangs up early is a failure, never a SIGPIPE that ends the caller. The C interface
// in include/vesk and vesk-ctl are built on it. Any thread, with a key of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "protocol/auth.h"
#include "protocol/messages.h"

namespace vesk_service::client {

// How long a client waits to connect and for the reply (a start runs the core's configuration
// test and may wait behind other requests).
struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds reply{60000};
};

// What an exchange came to.
enum class Outcome {
  Success,   // a reply that says it succeeded
  Refused,   // a reply that says it failed; `message` is its text
  NoReply,   // no reply record came; `message` says why
  TooLarge,  // the request is larger than a frame may be; nothing was sent
};

struct Reply {
  Outcome outcome = Outcome::NoReply;
  // The reply frame's body as the service sent it; empty when none came.
  std::string text;
  // The failure: the service's text, or why no reply came. Texts: "the request is N bytes; the
  // limit is M" (before any connection is made), those of protocol::connect_to_service(),
  // "sending the request failed: {}", "the service closed the connection without a reply; its
  // log says why", "reading the reply failed: {}", "the reply is not a reply record".
  std::string message;
};

// Signs `request` with `key` (its signature is set here) and exchanges it with the service at
// `socket_path`.
Reply exchange(const std::string& socket_path, const protocol::MacKey& key, const Limits& limits,
               protocol::IpcRequest request);

// The same over `socket`, a connection the caller made and found to be served by root or its own
// user; `limits.reply` applies, and the connection is closed once the reply is read.
Reply exchange_over(platform::FileDescriptor socket, const protocol::MacKey& key,
                    const Limits& limits, protocol::IpcRequest request);

// What a successful GetVersion reply's data holds; none when `reply` (its text) has no such data.
struct VersionData {
  std::string version;
  std::uint64_t protocol = 0;
};
std::optional<VersionData> version_data(std::string_view reply);

// What a successful GetStatus reply's data holds; none when `reply` has no such data.
struct StatusData {
  bool running = false;
  std::optional<std::uint32_t> pid;
};
std::optional<StatusData> status_data(std::string_view reply);

}  // namespace vesk_service::client
