// The control client's command line: what to send and where. Pure parsing; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "result.h"

namespace vesk_service::ctl {

enum class Action { Version, Status, Stop, Start, SigningForm };

struct Options {
  Action action = Action::Status;
  std::optional<std::string> socket_path;  // --socket; otherwise the environment or the default
  protocol::StartClashPayload start;       // for Start
  std::optional<std::string> input_file;   // for SigningForm; standard input when absent
};

// Reads the arguments after the program name; the failure text explains what is wrong.
Result<Options> parse_options(const std::vector<std::string>& args);

inline constexpr const char* USAGE =
    "usage: vesk-ctl [--socket PATH] version | status | stop\n"
    "       vesk-ctl [--socket PATH] start --bin PATH --config-dir DIR --log-file FILE"
    " [--controller ADDR]\n"
    "       vesk-ctl signing-form [FILE]\n";

}  // namespace vesk_service::ctl
