// vesk-ctl: signs one request with the shared secret, sends it to the service and prints the
// reply. Exit status: 0 the reply says success, 1 it says failure, 2 no reply or bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "json/buffer.h"
#include "json/reader.h"
#include "platform/process_setup.h"
#include "protocol/auth.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/secret.h"
#include "protocol/socket.h"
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

// The payload's strings are borrowed from `start`, its members live in `arena`.
json::JsonValue start_payload(json::Arena& arena, const protocol::StartClashPayload& start) {
  std::vector<json::JsonMember> members = {{"bin_path", std::string_view(start.bin_path)},
                                           {"config_dir", std::string_view(start.config_dir)},
                                           {"log_file", std::string_view(start.log_file)}};
  if (start.controller) members.push_back({"controller", std::string_view(*start.controller)});
  return json::make_object(arena, members);
}

// The encoded request, signed.
Result<std::string> encode_signed_request(const ctl::Options& options,
                                          const protocol::MacKey& key) {
  json::Arena arena;
  protocol::IpcRequest request;
  request.timestamp = protocol::now_seconds();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string id = "ctl-" + std::to_string(getpid()) + "-" + std::to_string(micros.count());
  request.id = id;
  std::string payload;
  switch (options.action) {
    case ctl::Action::Version:
      request.command = protocol::IpcCommand::GetVersion;
      break;
    case ctl::Action::Status:
      request.command = protocol::IpcCommand::GetStatus;
      break;
    case ctl::Action::Stop:
      request.command = protocol::IpcCommand::StopClash;
      break;
    case ctl::Action::Start:
    case ctl::Action::SigningForm:
    case ctl::Action::Help:
      request.command = protocol::IpcCommand::StartClash;
      payload = json::encode_json(start_payload(arena, options.start));
      request.payload = json::CanonicalText(payload);
      break;
  }
  Result<std::string> signature = protocol::compute_signature(key, protocol::signing_form(request));
  if (!signature.ok()) return fail(signature.error());
  request.signature = signature.value();
  return protocol::encode_request(request);
}

// The signing key, from VESK_SERVICE_SECRET or the installed secret file; when neither serves,
// the text says who can read the file and how to give the secret instead.
Result<protocol::MacKey> load_key() {
  const protocol::SecretSources sources =
      protocol::default_secret_sources(protocol::SecretReader::Client);
  Result<protocol::MacKey> key = protocol::load_mac_key(sources);
  if (key.ok() || sources.environment != nullptr) return key;
  std::string text = key.error();
  const std::string owner = protocol::file_owner(protocol::chosen_file(sources));
  if (owner.empty()) {
    text += "; install the service, or set VESK_SERVICE_SECRET to its secret";
  } else {
    text += "; it is readable by " + owner +
            " and root: run vesk-ctl as one of them, or set "
            "VESK_SERVICE_SECRET to the secret";
  }
  return fail(std::move(text));
}

// The content of `file`, or of standard input when there is none, read into `memory`: straight
// into pages of its own, sized by the file when it has a size, never grown by copies.
Result<std::string_view> read_input(const std::optional<std::string>& file, json::Arena& memory) {
  const int fd = file ? open(file->c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  if (fd < 0) return fail("cannot read " + *file);
  struct stat status {};
  const bool sized = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  constexpr std::size_t STEP = std::size_t{64} * 1024;
  json::Buffer input(sized ? static_cast<std::size_t>(status.st_size) + STEP : 0);
  // A read that fails ends the input, as the end of the file does.
  ssize_t count = 0;
  do {
    char* const at = input.room(STEP);
    count = read(fd, at, STEP);
    if (count > 0) input.commit(at + count);
  } while (count > 0 || (count < 0 && errno == EINTR));
  if (file) close(fd);
  const std::size_t size = input.size();
  return std::string_view(input.move_into(memory, 0), size);
}

// Fills the start payload from the file or standard input named by --payload.
Result<void> load_start_payload(ctl::Options& options) {
  const std::string& name = *options.payload_file;
  std::optional<std::string> file;
  if (name != ctl::STANDARD_INPUT) file = name;
  json::Arena arena;
  Result<std::string_view> text = read_input(file, arena);
  if (!text.ok()) return fail(text.error());
  const std::string source = file ? name : "standard input";
  Result<json::JsonValue> value = json::read_json(text.value(), arena);
  if (!value.ok()) {
    return fail(with_context("the payload in " + source + " is not JSON", value.error()));
  }
  Result<protocol::StartClashPayload> payload = protocol::decode_start_payload(value.value());
  if (!payload.ok()) {
    return fail(
        with_context("the payload in " + source + " is not a start payload", payload.error()));
  }
  options.start = std::move(payload).value();
  return {};
}

// A large signing form goes to standard output in pieces, as the service feeds its MAC, never
// copied whole.
int print_signing_form(const ctl::Options& options) {
  json::Arena arena;
  Result<std::string_view> body = read_input(options.input_file, arena);
  if (!body.ok()) return report(EXIT_NO_REPLY, body.error());
  auto request = protocol::decode_request(body.value(), arena);
  if (!request.ok()) {
    std::cout << request.error() << '\n';
    return EXIT_FAILURE_REPLY;
  }
  const json::PieceConsumer print = [](std::string_view piece) {
    std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  };
  std::string rest;
  protocol::write_request(request.value(), "", rest, &print);
  std::cout << rest << '\n';
  return EXIT_SUCCESS_REPLY;
}

int send_request(const ctl::Options& options) {
  Result<protocol::MacKey> key = load_key();
  if (!key.ok()) return report(EXIT_NO_REPLY, key.error());
  const std::string path = options.socket_path ? *options.socket_path : protocol::socket_path();
  if (!protocol::socket_address(path).ok()) {
    return report(EXIT_NO_REPLY, "socket path too long: " + path);
  }
  Result<platform::FileDescriptor> socket = protocol::connect_to_service(path, ::geteuid());
  if (!socket.ok()) return report(EXIT_NO_REPLY, socket.error());

  Result<std::string> body = encode_signed_request(options, key.value());
  if (!body.ok()) return report(EXIT_NO_REPLY, body.error());
  const protocol::Connection connection{socket.value().get(), protocol::Clock::now() + REPLY_LIMIT};
  Result<void> sent = protocol::write_frame(connection, body.value());
  if (!sent.ok()) return report(EXIT_NO_REPLY, "sending the request failed: " + sent.error());
  Result<std::string> reply = protocol::read_frame(connection);
  socket.value().reset();
  if (!reply.ok()) {
    if (reply.error() == "failed to fill whole buffer") {
      return report(EXIT_NO_REPLY,
                    "the service closed the connection without a reply; its log says why");
    }
    return report(EXIT_NO_REPLY, "reading the reply failed: " + reply.error());
  }
  std::cout << reply.value() << '\n';

  json::Arena arena;
  auto value = json::read_json(reply.value(), arena);
  const std::optional<json::JsonObject> object =
      value.ok() ? value.value().as_object() : std::nullopt;
  const json::JsonValue* success = object ? object->find("success") : nullptr;
  if (success == nullptr || !success->as_bool()) {
    return report(EXIT_NO_REPLY, "the reply is not a reply record");
  }
  if (*success->as_bool()) return EXIT_SUCCESS_REPLY;
  const json::JsonValue* message = object->find("message");
  const std::optional<std::string_view> text =
      message != nullptr ? message->as_string() : std::nullopt;
  return report(EXIT_FAILURE_REPLY,
                "the service refused the request: " + std::string(text.value_or("")));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a service that hangs up early is an error, not a death
  std::vector<std::string> args(argv + 1, argv + argc);
  // A start names the core, and the service's sweep of stray cores signals every process whose
  // command line does; with the arguments blanked this client lives to read its reply.
  platform::hide_arguments(argc, argv);
  Result<ctl::Options> options = ctl::parse_options(args);
  if (!options.ok()) {
    std::cerr << "vesk-ctl: " << options.error() << '\n' << ctl::USAGE;
    return EXIT_NO_REPLY;
  }
  switch (options.value().action) {
    case ctl::Action::Help:
      std::cout << ctl::USAGE
                << ctl::help_text(protocol::default_secret_sources(protocol::SecretReader::Client));
      return EXIT_SUCCESS_REPLY;
    case ctl::Action::SigningForm:
      return print_signing_form(options.value());
    case ctl::Action::Start:
      if (options.value().payload_file) {
        Result<void> loaded = load_start_payload(options.value());
        if (!loaded.ok()) return report(EXIT_NO_REPLY, loaded.error());
      }
      break;
    case ctl::Action::Version:
    case ctl::Action::Status:
    case ctl::Action::Stop:
      break;
  }
  return send_request(options.value());
}
