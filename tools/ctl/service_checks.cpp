// The doctor's checks of the running service: what is at the socket's path and who answers
// there, a signed GetVersion, and the core GetStatus reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "client/exchange.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "protocol/socket.h"
#include "tools/ctl/doctor_checks.h"

namespace vesk_service::ctl {
namespace {

// Names under which each check's findings are reported.
constexpr std::string_view SOCKET = "socket";
constexpr std::string_view EXCHANGE = "exchange";
constexpr std::string_view CORE = "core";

// A service that takes no connection within this is stuck; a reply to GetVersion or GetStatus
// needs no more than this unless the service is busy with a start.
constexpr std::chrono::milliseconds CONNECT_LIMIT{500};
// Passed as the reply limit to every request the doctor sends, so a stalled service ends the check
// after five seconds rather than hanging it.
constexpr std::chrono::milliseconds REPLY_LIMIT{5000};

// Sends `command` over the socket check's connection while it is unused, so that a look leaves
// no connection unused behind it, and over a new one after that.
client::Reply ask_service(Sight& sight, protocol::IpcCommand command) {
  // The id joins the client's process id and the command's wire name, so two doctor runs, or their
  // two requests, carry different ids.
  const std::string id =
      "doctor-" + std::to_string(::getpid()) + "-" + std::string(protocol::wire_name(command));
  protocol::IpcRequest request;
  request.id = id;
  request.timestamp = protocol::now_seconds();
  request.command = command;
  const client::Limits limits{CONNECT_LIMIT, REPLY_LIMIT};
  // check_socket stores a connected socket only on its last two outcomes, the mode warning or ok.
  // After any earlier finding, the request connects afresh to socket_path. Both paths dereference
  // sight.key, which must be set.
  if (sight.connection.valid()) {
    return client::exchange_over(std::move(sight.connection), *sight.key, limits, request);
  }
  return client::exchange(sight.socket_path, *sight.key, limits, request);
}

// A reply that did not come, or that refused, read as its cause.
Finding unanswered(const Sight& sight, std::string_view name, std::string_view command,
                   const client::Reply& reply) {
  const std::string asked(command);
  // NoReply is read as the service being absent or stalled. Any other outcome is a refusal, whose
  // message is matched exactly against the known texts below.
  if (reply.outcome == client::Outcome::NoReply) {
    // A reply that did not come in time, rather than a connection the service closed on purpose.
    const bool late = reply.message.starts_with("reading the reply failed");
    return failed(name,
                  "no reply to " + asked + ": " + reply.message +
                      (late ? "; the service is busy or stuck" : ""),
                  restart_fix(sight));
  }
  const std::string said = "the service refused " + asked + ": " + reply.message;
  // A signature mismatch means client and service hold different secrets. The fix depends on
  // whether this client signs with a development secret.
  if (reply.message == "Invalid signature") {
    const std::string detail = said + ": the secret this vesk-ctl signs with (" +
                               sight.secret_source + ") is not the service's";
    // With a development secret the service was started by hand, so reinstalling would not help;
    // the client's secret must be changed instead.
    if (sight.development_secret) {
      return failed(name, detail,
                    "set VESK_SERVICE_SECRET to the secret the service was started with");
    }
    return failed(name, detail,
                  "install again (sudo vesk-service install), or, if the secret file changed "
                  "since the service started, " +
                      restart_fix(sight));
  }
  if (reply.message == "Request expired") {
    return failed(name,
                  said +
                      ": the request took more than 30 s to arrive after it was signed, so the "
                      "service is stalled",
                  restart_fix(sight));
  }
  return failed(name, said, restart_fix(sight));
}

// A successful reply without the data the service gives `command`.
Finding not_the_service(const Sight& sight, std::string_view name, std::string_view command,
                        std::string_view data) {
  // Used when the reply is a success but lacks the expected data. The reply parsed as something
  // other than this service's answer.
  return failed(name,
                "the reply to " + std::string(command) + " holds no " + std::string(data) +
                    ", as the service's does: what answers is not this service",
                restart_fix(sight));
}

// Negative, zero or positive as version `left` is older than, the same as or newer than `right`,
// compared number by number ("1.10.0" is newer than "1.9.2"); a part that is no number compares
// as text.
int compare_versions(std::string_view left, std::string_view right) {
  // Compares one dot-separated part at a time until both strings are used up. A missing part is an
  // empty view, and from_chars on an empty view leaves the value at 0 while reaching the end. So
  // "1.2" against "1.2.0" compares 0 with 0 in the third round and returns 0.
  while (!left.empty() || !right.empty()) {
    const std::string_view a = left.substr(0, left.find('.'));
    const std::string_view b = right.substr(0, right.find('.'));
    unsigned long long x = 0;
    unsigned long long y = 0;
    // Both parts must parse to their very end, so "2rc" is not a number, and "2rc" against "2"
    // compares as text.
    const bool numbers =
        std::from_chars(a.data(), a.data() + a.size(), x).ptr == a.data() + a.size() &&
        std::from_chars(b.data(), b.data() + b.size(), y).ptr == b.data() + b.size();
    if (numbers && x != y) return x < y ? -1 : 1;
    if (!numbers && a != b) return a < b ? -1 : 1;
    // Skips the part and its dot. The min keeps the last part, which has no dot, from going past
    // the end.
    left.remove_prefix(std::min(left.size(), a.size() + 1));
    right.remove_prefix(std::min(right.size(), b.size() + 1));
  }
  return 0;
}

}  // namespace

// Checks run from the cheapest outward: what is at the path, whose it is, whether it accepts a
// connection, who is connected, and the file's owner and mode. The first problem found is the
// finding.
Finding check_socket(Sight& sight) {
  const std::string& path = sight.socket_path;
  struct stat info {};
  // lstat rather than stat, so a symbolic link at the path is seen as a link and not as whatever
  // it points to.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return failed(SOCKET, "nothing at " + path + ": the service does not run there",
                    restart_fix(sight));
    }
    return warn(SOCKET,
                path + " could not be looked at as " + protocol::user_text(sight.user) + ": " +
                    platform::last_error_text(),
                look_as_root_fix());
  }
  // A folder at the path stops the service at start, so the fix is to remove it before restarting.
  if (S_ISDIR(info.st_mode)) {
    return failed(SOCKET, path + " is a folder, which stops the service at start",
                  "remove it, as root: rm -r " + path + "; then " + restart_fix(sight));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return failed(SOCKET,
                  path + (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a socket") +
                      ", not the service's socket",
                  "the service takes the path back when it starts: " + restart_fix(sight));
  }
  const uid_t holder = info.st_uid;
  const std::string holder_text = protocol::user_text(holder);
  // The owner may be root, the current user or the secret file's owner. When secret_owner is
  // empty, the last comparison is always unequal, so only root and the current user pass.
  if (holder != 0 && holder != sight.user && holder != sight.secret_owner) {
    return failed(
        SOCKET, path + " belongs to " + holder_text + ": another user's program holds the path",
        "end that program; the service takes the path back when it starts: " + restart_fix(sight));
  }
  protocol::ConnectAttempt attempt = protocol::connect_within(path, CONNECT_LIMIT);
  // Lack of permission only means this user cannot look, so it is a warning with the check left
  // unfinished, not a failure.
  if (attempt.error == EACCES) {
    return warn(SOCKET,
                path + " lets in only " + holder_text + " and root; as " +
                    protocol::user_text(sight.user) + ", who answers there could not be seen",
                "run vesk-ctl doctor as " + holder_text + ", or as root: sudo vesk-ctl doctor");
  }
  if (attempt.error == ECONNREFUSED) {
    return failed(SOCKET, "nothing listens at " + path + ": the socket of a service that ended",
                  restart_fix(sight));
  }
  if (attempt.error == ETIMEDOUT) {
    return failed(SOCKET,
                  "the service at " + path + " took no connection within " +
                      std::to_string(CONNECT_LIMIT.count()) + " ms: it is busy or stuck",
                  restart_fix(sight));
  }
  if (attempt.error != 0) {
    return failed(SOCKET, path + " cannot be reached: " + platform::error_text(attempt.error),
                  restart_fix(sight));
  }
  // Asks the kernel who holds the other end of the connected socket, which can differ from the
  // file's owner.
  Result<platform::PeerCredentials> peer = platform::peer_credentials(attempt.socket.get());
  if (!peer.ok()) {
    return warn(SOCKET, "who serves " + path + " cannot be told: " + peer.error(),
                restart_fix(sight));
  }
  const uid_t server = peer.value().uid;
  // A pid of 0 is kept as unknown: it is left out of the text here, and check_core then skips the
  // parent comparison.
  sight.service_pid = peer.value().pid;
  std::string served =
      "served by " + (server == 0 ? std::string("root") : protocol::user_text(server));
  if (sight.service_pid != 0) served += " (pid " + std::to_string(sight.service_pid) + ")";
  // A non-root server is a warning when it is the secret file's owner and a failure for any other
  // user. A server running as the current user passes.
  if (server != 0 && server != sight.user) {
    if (server == sight.secret_owner) {
      return warn(SOCKET,
                  path + " is " + served +
                      ", the secret file's owner, not root: vesk-ctl sends such a server nothing "
                      "unless it runs as that user too",
                  restart_fix(sight) + "; the installed service runs as root");
    }
    return failed(
        SOCKET, path + " is " + served + ", not by root: another user's program answers there",
        "end that program; the service takes the path back when it starts: " + restart_fix(sight));
  }
  // Kept for ask_service, so the next check's request uses this connection.
  sight.connection = std::move(attempt.socket);
  const std::string seen = path + ": a socket of " + holder_text + ", mode " +
                           protocol::mode_text(info.st_mode) + ", " + served;
  // Checked only for an installed setup, meaning no development secret and a known secret owner.
  // Masking with 07777 drops the file-type bits, so a socket with mode 0666 or a different owner
  // gets the warning.
  if (!sight.development_secret && sight.secret_owner &&
      (holder != *sight.secret_owner || (info.st_mode & 07777) != 0600)) {
    return warn(SOCKET,
                seen + "; an installed service gives it mode 0600 and the secret file's owner, " +
                    protocol::user_text(*sight.secret_owner),
                restart_fix(sight));
  }
  return ok(SOCKET, seen);
}

// Sends a signed GetVersion, then compares the reported version and protocol with this client's.
Finding check_exchange(Sight& sight) {
  const client::Reply reply = ask_service(sight, protocol::IpcCommand::GetVersion);
  if (reply.outcome != client::Outcome::Success) {
    return unanswered(sight, EXCHANGE, "GetVersion", reply);
  }
  const std::optional<client::VersionData> data = client::version_data(reply.text);
  if (!data) return not_the_service(sight, EXCHANGE, "GetVersion", "version");
  const std::string mine(protocol::SERVICE_VERSION);
  const std::string seen = "GetVersion answered: the service is version " + data->version +
                           ", protocol " + std::to_string(data->protocol);
  // The version decides first. The protocol number is compared only when versions are equal, so a
  // version mismatch gives the version warning even if the protocols differ.
  const int order = compare_versions(data->version, mine);
  if (order < 0) {
    return warn(EXCHANGE, seen + "; this vesk-ctl is " + mine + ", so the service is older",
                "install the service again from the build of this vesk-ctl: " + install_fix());
  }
  if (order > 0) {
    return warn(EXCHANGE, seen + "; this vesk-ctl is " + mine + ", so vesk-ctl is older",
                "use the vesk-ctl of the service's build");
  }
  if (data->protocol != protocol::PROTOCOL_VERSION) {
    return warn(
        EXCHANGE,
        seen + "; this vesk-ctl speaks protocol " + std::to_string(protocol::PROTOCOL_VERSION),
        "install the service again from the build of this vesk-ctl: " + install_fix());
  }
  return ok(EXCHANGE, seen + ", as this vesk-ctl");
}

// Asks GetStatus for the core's recorded pid and checks that the process is still a child of the
// service found by check_socket.
Finding check_core(Sight& sight) {
  const client::Reply reply = ask_service(sight, protocol::IpcCommand::GetStatus);
  if (reply.outcome != client::Outcome::Success) return unanswered(sight, CORE, "GetStatus", reply);
  const std::optional<client::StatusData> status = client::status_data(reply.text);
  if (!status) return not_the_service(sight, CORE, "GetStatus", "status");
  // No recorded pid is a healthy state, not a warning.
  if (!status->pid) return ok(CORE, "no core recorded");
  const std::string pid = std::to_string(*status->pid);
  const std::string service = "the service (pid " + std::to_string(sight.service_pid) + ")";
  const std::string again =
      "start the core again from your client (vesk-ctl stop clears the record)";
  // An error means the process could not be inspected. An empty value means no process has that
  // pid any more.
  Result<std::optional<pid_t>> parent = platform::parent_process(static_cast<pid_t>(*status->pid));
  if (!parent.ok()) {
    return warn(CORE,
                "the core recorded, pid " + pid + ", could not be looked at as " +
                    protocol::user_text(sight.user) + ": " + parent.error(),
                look_as_root_fix());
  }
  if (!parent.value()) {
    return warn(CORE, "the core recorded, pid " + pid + ", has ended; the service still records it",
                again);
  }
  // Without the service's pid from check_socket, nothing is compared, and a running process with
  // that pid is accepted as the core.
  if (sight.service_pid == 0) return ok(CORE, "the core runs as pid " + pid);
  // A process under another parent means the pid was reused after the core ended, so the record is
  // stale.
  if (*parent.value() != sight.service_pid) {
    return warn(CORE,
                "pid " + pid + " is no longer a child of " + service +
                    ": the core has ended, and the pid is another process's now",
                again);
  }
  return ok(CORE, "the core runs as pid " + pid + ", a child of " + service);
}

}  // namespace vesk_service::ctl
