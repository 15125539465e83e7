// vesk-ctl: signs one request with the shared secret, sends it to the service and prints the
// reply. Exit status: 0 the reply says success, 1 it says failure, 2 no reply or bad arguments.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_server/auth.h"
#include "ipc_server/frame.h"
#include "ipc_server/messages.h"
#include "ipc_server/server.h"
#include "json/reader.h"
#include "platform/platform.h"
#include "tools/ctl/options.h"

namespace {

using namespace vesk_service;

constexpr int EXIT_SUCCESS_REPLY = 0;
constexpr int EXIT_FAILURE_REPLY = 1;
constexpr int EXIT_NO_REPLY = 2;

// A start waits for the configuration test and the old core's stop; leave it room.
constexpr std::chrono::seconds REPLY_LIMIT{60};

int report(int status, const std::string& message) {
  std::cerr << "vesk-ctl: " << message << '\n';
  return status;
}

std::string socket_path(const ctl::Options& options) {
  if (options.socket_path) return *options.socket_path;
  const char* overridden = std::getenv("VESK_SERVICE_SOCKET");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return std::string(ipc_server::SOCKET_PATH);
}

json::JsonValue start_payload(const core_manager::StartClashPayload& start) {
  json::JsonObject payload;
  payload.insert("bin_path", start.bin_path);
  payload.insert("config_dir", start.config_dir);
  payload.insert("log_file", start.log_file);
  if (start.controller) payload.insert("controller", *start.controller);
  return payload;
}

ipc_server::IpcRequest build_request(const ctl::Options& options, const ipc_server::MacKey& key) {
  ipc_server::IpcRequest request;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  request.timestamp =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  request.id = "ctl-" + std::to_string(getpid()) + "-" +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  switch (options.action) {
    case ctl::Action::Version: request.command = ipc_server::IpcCommand::GetVersion; break;
    case ctl::Action::Status: request.command = ipc_server::IpcCommand::GetStatus; break;
    case ctl::Action::Stop: request.command = ipc_server::IpcCommand::StopClash; break;
    case ctl::Action::Start:
    case ctl::Action::SigningForm:
      request.command = ipc_server::IpcCommand::StartClash;
      request.payload = start_payload(options.start);
      break;
  }
  request.signature = ipc_server::compute_signature(key, ipc_server::signing_form(request));
  return request;
}

int print_signing_form(const ctl::Options& options) {
  std::string body;
  if (options.input_file) {
    std::ifstream in(*options.input_file, std::ios::binary);
    if (!in) return report(EXIT_NO_REPLY, "cannot read " + *options.input_file);
    body.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    body.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  auto request = ipc_server::decode_request(body);
  if (!request.ok()) {
    std::cout << request.error() << '\n';
    return EXIT_FAILURE_REPLY;
  }
  std::cout << ipc_server::signing_form(request.value()) << '\n';
  return EXIT_SUCCESS_REPLY;
}

int send_request(const ctl::Options& options) {
  Result<ipc_server::MacKey> key = ipc_server::load_mac_key(std::getenv("VESK_SERVICE_SECRET"));
  if (!key.ok()) return report(EXIT_NO_REPLY, key.error());
  std::string path = socket_path(options);

  int fd = platform::open_socket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return report(EXIT_NO_REPLY, "cannot open a socket: " + platform::last_error_text());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    return report(EXIT_NO_REPLY, "socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string cause = platform::last_error_text();
    close(fd);
    return report(EXIT_NO_REPLY, "the service is not running at " + path + " (" + cause + ")");
  }

  std::string body = ipc_server::encode_request(build_request(options, key.value()));
  ipc_server::Connection connection{fd, ipc_server::Clock::now() + REPLY_LIMIT};
  Result<void> sent = ipc_server::write_frame(connection, body);
  if (!sent.ok()) {
    close(fd);
    return report(EXIT_NO_REPLY, "sending the request failed: " + sent.error());
  }
  Result<std::string> reply = ipc_server::read_frame(connection);
  close(fd);
  if (!reply.ok()) {
    if (reply.error() == "failed to fill whole buffer") {
      return report(EXIT_NO_REPLY,
                    "the service closed the connection without a reply; its log says why");
    }
    return report(EXIT_NO_REPLY, "reading the reply failed: " + reply.error());
  }
  std::cout << reply.value() << '\n';

  auto value = json::read_json(reply.value());
  const json::JsonObject* object = value.ok() ? value.value().as_object() : nullptr;
  const json::JsonValue* success = object != nullptr ? object->find("success") : nullptr;
  if (success == nullptr || !success->as_bool()) {
    return report(EXIT_NO_REPLY, "the reply is not a reply record");
  }
  if (*success->as_bool()) return EXIT_SUCCESS_REPLY;
  const json::JsonValue* message = object->find("message");
  const std::string* text = message != nullptr ? message->as_string() : nullptr;
  return report(EXIT_FAILURE_REPLY,
                "the service refused the request: " + (text != nullptr ? *text : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a service that hangs up early is an error, not a death
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<ctl::Options> options = ctl::parse_options(args);
  if (!options.ok()) {
    std::cerr << "vesk-ctl: " << options.error() << '\n' << ctl::USAGE;
    return EXIT_NO_REPLY;
  }
  if (options.value().action == ctl::Action::SigningForm) {
    return print_signing_form(options.value());
  }
  return send_request(options.value());
}
