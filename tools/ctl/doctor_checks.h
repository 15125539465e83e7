// The doctor's six checks and what they tell each other. Each check looks, never changes
// anything, and comes back with a finding: what it saw and, unless all is well, the one thing to
// do next. The checks of the install (program, secret, job) read files and ask the service
// manager; those of the service (socket, exchange, core) talk to it. Main thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "protocol/auth.h"
#include "protocol/install_locations.h"
#include "protocol/secret.h"

namespace vesk_service::ctl {

enum class Status { Ok, Warn, Fail, Skip };

struct Finding {
  std::string_view name;  // one of the fixed names: program, secret, job, socket, exchange, core
  Status status = Status::Ok;
  std::string detail;  // what the check saw
  std::string fix;     // the one thing to do next; empty when the status is Ok
};

Finding ok(std::string_view name, std::string detail);
Finding warn(std::string_view name, std::string detail, std::string fix);
Finding failed(std::string_view name, std::string detail, std::string fix);

// What the checks learn that later checks, and their fixes, need.
struct Sight {
  uid_t user = 0;  // who runs the doctor
  std::string socket_path;
  protocol::SecretSources sources;
  // Set by the secret check.
  std::string secret_source;            // VESK_SERVICE_SECRET or the secret file's path
  bool development_secret = false;      // signing with VESK_SERVICE_SECRET
  std::optional<uid_t> secret_owner;    // the secret file's owner, when the file could be seen
  std::optional<protocol::MacKey> key;  // only when the secret check passed
  // Set by the job check.
  std::optional<protocol::ServiceManager> manager;  // none: no service manager here
  bool job_defined = false;                         // the job's definition file is in place
  // Set by the socket check: the connection it made, when root or this user answers there, so
  // that a signed request may go over it (the exchange check's GetVersion does), and the serving
  // process, when the system says (0 otherwise).
  platform::FileDescriptor connection;
  pid_t service_pid = 0;
};

// The checks of the install. The secret check runs first, because who owns the secret file
// decides who may own the program's folder, but it is reported second.
Finding check_secret(Sight& sight);
Finding check_program(const Sight& sight);
Finding check_job(Sight& sight);

// The checks of the service, in this order: the exchange needs a key and a trusted server, the
// core a service that answered.
Finding check_socket(Sight& sight);
Finding check_exchange(Sight& sight);
Finding check_core(Sight& sight);

// The fixes that several checks give.
std::string install_fix();
// Starting the service again under its manager, and where its log is; installing it when it is
// not installed.
std::string restart_fix(const Sight& sight);
// For what this user may not look at.
std::string look_as_root_fix();

}  // namespace vesk_service::ctl
