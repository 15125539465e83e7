// The control client's command line: what to send and where. Pure parsing; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "protocol/secret.h"
#include "result.h"

namespace vesk_service::ctl {

enum class Action { Version, Status, Stop, Start, SigningForm, Doctor, Help };

// The argument of --payload that stands for standard input.
inline constexpr const char* STANDARD_INPUT = "-";

struct Options {
  Action action = Action::Status;
  std::optional<std::string> socket_path;  // --socket; otherwise the environment or the default
  protocol::StartClashPayload start;       // for Start
  std::optional<std::string> input_file;   // for SigningForm; standard input when absent
  // For Start with --payload, which then replaces the payload options: a JSON file, or "-".
  std::optional<std::string> payload_file;
  bool json = false;  // for Doctor: one JSON object instead of lines
};

// Reads the arguments after the program name; the failure text explains what is wrong.
Result<Options> parse_options(const std::vector<std::string>& args);

inline constexpr const char* USAGE =
    "usage: vesk-ctl [--socket PATH] version | status | stop\n"
    "       vesk-ctl [--socket PATH] start --bin PATH --config-dir DIR --log-file FILE"
    " [--controller ADDR]\n"
    "       vesk-ctl [--socket PATH] start --payload FILE|-\n"
    "       vesk-ctl signing-form [FILE]\n"
    "       vesk-ctl doctor [--socket PATH] [--json]\n"
    "       vesk-ctl --help | -h\n";

// Where this client looks for the secret: VESK_SERVICE_SECRET, the installed secret file, then
// the value this build carries, if any.
protocol::SecretSources secret_sources();

// --help after the usage: what the commands do, where the secret comes from (`sources`, in the
// order they are tried) and how the client answers.
std::string help_text(const protocol::SecretSources& sources);

}  // namespace vesk_service::ctl
