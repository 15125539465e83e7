// vesk-ctl: signs one request with the shared secret, sends it to the service through the client
// library and prints the reply. Exit status: 0 the reply says success, 1 it says failure, 2 no
// reply or bad arguments. `doctor` looks at the install instead (doctor.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "memory/buffer.h"
#include "platform/memory.h"
#include "platform/process_setup.h"
#include "protocol/messages.h"
#include "protocol/secret.h"
#include "protocol/socket.h"
#include "text/escape.h"
#include "tools/ctl/doctor.h"
#include "tools/ctl/options.h"
#include "vesk/client.h"

namespace {

using namespace vesk_service;

constexpr int EXIT_SUCCESS_REPLY = 0;
constexpr int EXIT_FAILURE_REPLY = 1;
constexpr int EXIT_NO_REPLY = 2;

int report(int status, const std::string& message) {
  std::cerr << "vesk-ctl: " << message << '\n';
  return status;
}

// Text that came from the server, as the service's log shows text: control characters escaped
// (\u{1b}), bytes that are not UTF-8 as \xHH, a line feed continued on a line indented by four
// spaces. Nothing a server sends can act on the terminal or pass for a line of vesk-ctl's own.
std::string shown(std::string_view said) {
  std::string out;
  text::append_with_indented_lines(said, "    ", out);
  return out;
}

// The payload's strings are borrowed from `start`, its members live in `arena`.
json::JsonValue start_payload(memory::Arena& arena, const protocol::StartClashPayload& start) {
  std::vector<json::JsonMember> members = {{"bin_path", std::string_view(start.bin_path)},
                                           {"config_dir", std::string_view(start.config_dir)},
                                           {"log_file", std::string_view(start.log_file)}};
  if (start.controller) members.push_back({"controller", std::string_view(*start.controller)});
  return json::make_object(arena, members);
}

// The command and its payload as JSON text.
std::pair<const char*, std::string> command_of(const ctl::Options& options) {
  switch (options.action) {
    case ctl::Action::Version:
      return {"GetVersion", "null"};
    case ctl::Action::Status:
      return {"GetStatus", "null"};
    case ctl::Action::Stop:
      return {"StopClash", "null"};
    case ctl::Action::Start:
    case ctl::Action::SigningForm:
    case ctl::Action::Doctor:
    case ctl::Action::Help:
      break;
  }
  memory::Arena arena;
  return {"StartClash", json::encode_json(start_payload(arena, options.start))};
}

// The secret; when none serves, the text says who can read the file and how to give the secret
// instead.
Result<protocol::FoundSecret> find_secret() {
  const protocol::SecretSources sources = ctl::secret_sources();
  Result<protocol::FoundSecret> found = protocol::find_secret(sources);
  if (found.ok() || sources.environment != nullptr) return found;
  std::string text = found.error();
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

// A client of the library for `path` that signs with `secret`; the copy of the secret's text
// made for the call is wiped again.
vesk_client* make_client(const std::string& path, const protocol::Secret& secret,
                         vesk_status& status) {
  std::array<char, protocol::SECRET_LENGTH + 1> text{};
  std::copy(secret.text().begin(), secret.text().end(), text.begin());
  vesk_client* client = nullptr;
  status = vesk_client_new(path.c_str(), text.data(), &client);
  platform::wipe(text.data(), text.size());
  return client;
}

// The content of `file`, or of standard input when there is none, read into `memory`: straight
// into pages of its own, sized by the file when it has a size, never grown by copies.
Result<std::string_view> read_input(const std::optional<std::string>& file, memory::Arena& memory) {
  const int fd = file ? open(file->c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  if (fd < 0) return fail("cannot read " + *file);
  struct stat status {};
  const bool sized = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  constexpr std::size_t STEP = std::size_t{64} * 1024;
  memory::Buffer input(sized ? static_cast<std::size_t>(status.st_size) + STEP : 0);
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
  memory::Arena arena;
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
  memory::Arena arena;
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
  Result<protocol::FoundSecret> secret = find_secret();
  if (!secret.ok()) return report(EXIT_NO_REPLY, secret.error());
  const std::string path = options.socket_path ? *options.socket_path : protocol::socket_path();
  vesk_status status = VESK_OK;
  const std::unique_ptr<vesk_client, void (*)(vesk_client*)> client(
      make_client(path, secret.value().secret, status), vesk_client_free);
  if (client == nullptr) return report(EXIT_NO_REPLY, "out of memory");
  if (status != VESK_OK) return report(EXIT_NO_REPLY, vesk_client_message(client.get()));

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string id = "ctl-" + std::to_string(getpid()) + "-" + std::to_string(micros.count());
  const auto [command, payload] = command_of(options);
  const char* reply = nullptr;
  status = vesk_client_request(client.get(), id.c_str(), command, payload.c_str(), &reply);
  if (reply != nullptr) std::cout << shown(reply) << '\n';
  switch (status) {
    case VESK_OK:
      return EXIT_SUCCESS_REPLY;
    case VESK_REFUSED:
      return report(EXIT_FAILURE_REPLY,
                    "the service refused the request: " + shown(vesk_client_message(client.get())));
    default:
      return report(EXIT_NO_REPLY, shown(vesk_client_message(client.get())));
  }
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
      std::cout << ctl::USAGE << ctl::help_text(ctl::secret_sources());
      return EXIT_SUCCESS_REPLY;
    case ctl::Action::SigningForm:
      return print_signing_form(options.value());
    case ctl::Action::Doctor:
      return ctl::run_doctor(
          options.value().socket_path ? *options.value().socket_path : protocol::socket_path(),
          options.value().json ? ctl::Report::Json : ctl::Report::Lines);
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
