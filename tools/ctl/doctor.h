// vesk-ctl doctor: looks at an install in a fixed order, causes before their effects (the
// program, the secret, the job, the socket, the exchange, the core), and says for each what it
// found and, when something is wrong, the one thing to do next. It changes nothing: it reads
// files, asks the service manager, and sends only GetVersion and GetStatus. Main thread.
#pragma once

#include <string>

namespace vesk_service::ctl {

enum class Report {
  Lines,  // one line a check, and one more with its fix when it is not ok
  Json,   // {"checks":[{"name","status","detail","fix"}, ...]}
};

// Looks at the install whose service listens at `socket_path`, prints the report on standard
// output and returns the exit status: 1 when a check failed, else 0.
int run_doctor(const std::string& socket_path, Report report);

}  // namespace vesk_service::ctl
