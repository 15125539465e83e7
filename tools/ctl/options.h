// The control client's command line: what to send and where. Pure parsing; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "result.h"

namespace vesk_service::ctl {

enum class Action { Version, Status, Stop, Start, SigningForm, Help };

// The argument of --payload that stands for standard input.
inline constexpr const char* STANDARD_INPUT = "-";

struct Options {
  Action action = Action::Status;
  std::optional<std::string> socket_path;  // --socket; otherwise the environment or the default
  protocol::StartClashPayload start;       // for Start
  std::optional<std::string> input_file;   // for SigningForm; standard input when absent
  // For Start with --payload, which then replaces the payload options: a JSON file, or "-".
  std::optional<std::string> payload_file;
};

// Reads the arguments after the program name; the failure text explains what is wrong.
Result<Options> parse_options(const std::vector<std::string>& args);

inline constexpr const char* USAGE =
    "usage: vesk-ctl [--socket PATH] version | status | stop\n"
    "       vesk-ctl [--socket PATH] start --bin PATH --config-dir DIR --log-file FILE"
    " [--controller ADDR]\n"
    "       vesk-ctl [--socket PATH] start --payload FILE|-\n"
    "       vesk-ctl signing-form [FILE]\n"
    "       vesk-ctl --help | -h\n";

// --help: the usage, then what the commands do and how the client answers.
inline constexpr const char* HELP =
    "\n"
    "Sends one signed request to vesk-service and prints its reply.\n"
    "\n"
    "  version, status, stop  GetVersion, GetStatus, StopClash\n"
    "  start                  StartClash; the payload comes from the options, or from a JSON\n"
    "                         file (- for standard input) holding {\"bin_path\", \"config_dir\",\n"
    "                         \"log_file\", \"controller\"?}\n"
    "  signing-form [FILE]    prints the signing form of a request body (standard input when\n"
    "                         no FILE is given)\n"
    "\n"
    "The arguments are blanked in the process table once read, so the service's sweep of\n"
    "stray cores (pkill -f with the core's name) does not match this client.\n"
    "\n"
    "Environment: VESK_SERVICE_SOCKET (socket path, default /tmp/vesk-service.sock),\n"
    "VESK_SERVICE_SECRET (the shared secret, default the build's).\n"
    "Exit status: 0 the reply says success, 1 it says failure, 2 no reply or bad arguments.\n";

}  // namespace vesk_service::ctl
