// The doctor's checks of what an install put in place: the program, the secret and the job. The
// folders are walked as the installer and the service walk them, read-only.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "process/command.h"
#include "protocol/trusted_folder.h"
#include "tools/ctl/doctor_checks.h"

namespace vesk_service::ctl {
namespace {

using platform::FileDescriptor;

// Finding::name is a string_view, so the names are these static constants, which outlive every
// finding.
constexpr std::string_view PROGRAM = "program";
constexpr std::string_view SECRET = "secret";
constexpr std::string_view JOB = "job";

// What the service manager's answers may take, all of them together: the doctor must say what to
// do promptly even when the manager hangs.
constexpr std::chrono::milliseconds JOB_LIMIT{1000};

constexpr std::string_view INSTALL_COMMAND = "sudo vesk-service install";

// How to mend a folder the walk of trust refused, told by the fault that ends the walk's text
// (the folder is the text before it): the fix is `before`, the folder, then `after`.
struct Mend {
  // fault is matched with rfind against the refusal text, and everything before the match is taken
  // as the folder.
  std::string_view fault;
  std::string_view before;
  std::string_view after;
};
// The first entry whose fault occurs wins. Example: "/usr/local is writable by group staff"
// matches the third entry and gives "as root: chmod g-w /usr/local", dropping the group's name.
constexpr Mend MENDS[] = {
    {" is writable by others", "as root: chmod o-w ", ""},
    {" is writable by its group", "as root: chmod g-w ", ""},
    {" is writable by group ", "as root: chmod g-w ", ""},
    {" is owned by uid ", "as root: chown root ", ""},
    {" is a symbolic link", "as root: remove the link (rm ",
     ", the link only), then install again"},
    {" is not a folder", "as root: move ", " out of the way, then install again"},
};

std::string mend_folder(const std::string& refusal) {
  for (const Mend& mend : MENDS) {
    const std::size_t at = refusal.rfind(mend.fault);
    if (at == std::string::npos) continue;
    return std::string(mend.before) + refusal.substr(0, at) + std::string(mend.after);
  }
  // A refusal that none of the faults matches gets this general advice.
  return "as root: make every folder from / down to it root's alone, closed to writes by group "
         "and others";
}

// Whether the walk stopped at a folder this user may not look into, rather than at a fault.
bool looking_denied(const std::string& refusal) {
  // The walk's text ends with the EACCES error text when this user was denied a look; any other
  // ending is taken as a fault of the folders.
  return refusal.ends_with(platform::error_text(EACCES));
}

// The message names the path, the user the doctor runs as (from sight.user), and the reason after
// a colon.
std::string not_seen(const Sight& sight, const std::string& what, const std::string& why) {
  return what + " could not be looked at as " + protocol::user_text(sight.user) + ": " + why;
}

// A walk of trust above `subject` that did not pass: at a folder this user may not look into
// (`unseen` says how much that matters to the check), or at a fault, which `fault` introduces.
Finding walk_refused(std::string_view name, const Sight& sight, const std::string& subject,
                     const std::string& fault, const std::string& refusal, Status unseen) {
  // The secret check passes Fail as `unseen` and the program check Warn, so a folder this user
  // cannot look into fails the secret but only warns about the program.
  if (looking_denied(refusal)) {
    return Finding{name, unseen, not_seen(sight, subject, refusal), look_as_root_fix()};
  }
  return failed(name, fault + ": " + refusal, mend_folder(refusal));
}

// sight.key is set only here, once the key was derived, so the exchange check finds a key only
// after a secret check that ended Ok.
Finding keep_key(Sight& sight, const protocol::Secret& secret, std::string detail) {
  Result<protocol::MacKey> key = protocol::derive_mac_key(secret);
  if (!key.ok()) {
    return failed(SECRET, "the key to sign with cannot be made: " + key.error(),
                  "run vesk-ctl doctor again; the system's crypto library failed");
  }
  sight.key.emplace(std::move(key).value());
  return ok(SECRET, std::move(detail));
}

// The fallback path is named only when it is set and differs from the file looked for; a built-in
// secret is mentioned because it cannot stand in for the service's file.
Finding missing_secret(const Sight& sight, const std::string& file) {
  std::string detail = "no secret file at " + file;
  if (!sight.sources.fallback_path.empty() && sight.sources.fallback_path != file) {
    detail += ", nor at " + sight.sources.fallback_path;
  }
  if (!sight.sources.built_in.empty()) {
    detail +=
        "; this vesk-ctl has a secret built in, but the service takes its secret only from the "
        "file";
  }
  return failed(SECRET, detail, install_fix());
}

// With VESK_SERVICE_SECRET set (sight.development_secret), a missing program is a warning;
// otherwise it is a failure.
Finding not_installed(const Sight& sight, const std::string& program) {
  const std::string detail = "no program at " + program + ": the service is not installed";
  if (sight.development_secret) {
    return warn(PROGRAM, detail + " (a development run needs none)", install_fix());
  }
  return failed(PROGRAM, detail, install_fix());
}

// One question to the service manager, answered by the command's exit status alone (what it
// prints is no stable interface), within what is left of JOB_LIMIT.
struct Answer {
  // False when the command was not started, could not be run or timed out.
  bool answered = false;
  bool yes = false;  // exit status 0
  std::string why;   // when it did not answer
};

// Every question is given the same deadline, so questions asked one after another share JOB_LIMIT:
// if the first took 700 ms, the second gets about 300 ms.
Answer ask(std::chrono::steady_clock::time_point deadline, const std::string& program,
           std::vector<std::string> arguments) {
  // The full command line, used only in the texts of an unanswered question.
  std::string asked = program;
  for (const std::string& argument : arguments) asked += " " + argument;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const std::string limit = std::to_string(JOB_LIMIT.count()) + " ms";
  // With no time left, the command is not started at all.
  if (left.count() <= 0) return {false, false, asked + " was not asked: " + limit + " had passed"};
  // All three streams go to the null device, so nothing is read from the terminal and nothing the
  // manager prints reaches the report.
  const process::Command command{program, std::move(arguments), process::Stream::null_device(),
                                 process::Stream::null_device(), process::Stream::null_device()};
  Result<process::Completion> ran = process::run(command, process::default_search_path(), left);
  if (!ran.ok()) return {false, false, asked + " cannot be run: " + ran.error()};
  if (ran.value().timed_out) return {false, false, asked + " did not answer within " + limit};
  return {true, ran.value().succeeded(), ""};
}

Finding check_launchd_job(const std::string& definition,
                          std::chrono::steady_clock::time_point deadline) {
  const std::string target = "system/" + std::string(protocol::SERVICE_LABEL);
  const Answer loaded = ask(deadline, "launchctl", {"print", target});
  // A manager that does not answer gives a warning, not a failure, together with a command to look
  // by hand.
  if (!loaded.answered) return warn(JOB, loaded.why, "look yourself: launchctl print " + target);
  if (!loaded.yes) {
    return failed(JOB, definition + " is in place, but launchd has not loaded " + target,
                  "as root: launchctl bootstrap system " + definition);
  }
  return ok(JOB, "launchd has loaded " + target + " from " + definition);
}

Finding check_systemd_job(const Sight& sight, const std::string& definition,
                          std::chrono::steady_clock::time_point deadline) {
  const std::string unit(protocol::SYSTEMD_UNIT);
  const std::string look = "look yourself: systemctl status " + unit;
  // Enabling is asked about first; whether the unit is active is asked only once it is enabled, so
  // a disabled unit costs one question.
  const Answer enabled = ask(deadline, "systemctl", {"is-enabled", unit});
  if (!enabled.answered) return warn(JOB, enabled.why, look);
  if (!enabled.yes) {
    return failed(JOB, definition + " is in place, but " + unit + " is not enabled",
                  "as root: systemctl enable --now " + unit);
  }
  const Answer active = ask(deadline, "systemctl", {"is-active", unit});
  if (!active.answered) return warn(JOB, active.why, look);
  // restart_fix reads sight.job_defined and sight.manager, both set by check_job before this call,
  // so here it offers systemctl restart.
  if (!active.yes) return failed(JOB, unit + " is enabled, but not running", restart_fix(sight));
  return ok(JOB, unit + " is enabled and running");
}

}  // namespace

std::string install_fix() { return "install the service: " + std::string(INSTALL_COMMAND); }

// The manager's restart is offered only when the job's definition was found; otherwise a
// development run is told to restart where it began, and anything else to install.
std::string restart_fix(const Sight& sight) {
  if (sight.job_defined && sight.manager == protocol::ServiceManager::Systemd) {
    return "restart the service, as root: systemctl restart " +
           std::string(protocol::SYSTEMD_UNIT) + " (its log: journalctl -u vesk-service)";
  }
  if (sight.job_defined && sight.manager == protocol::ServiceManager::Launchd) {
    return "restart the service, as root: launchctl kickstart -k system/" +
           std::string(protocol::SERVICE_LABEL) +
           " (its log: " + std::string(protocol::LAUNCHD_LOG_PATH) + ")";
  }
  if (sight.development_secret) return "restart the service where you started it";
  return install_fix();
}

std::string look_as_root_fix() { return "look as root: sudo vesk-ctl doctor"; }

// VESK_SERVICE_SECRET, when set, takes precedence over every file and marks a development run,
// which later turns a missing program into a warning and can change restart_fix.
Finding check_secret(Sight& sight) {
  if (sight.sources.environment != nullptr) {
    sight.development_secret = true;
    sight.secret_source = "VESK_SERVICE_SECRET";
    const std::string_view text = sight.sources.environment;
    // An invalid value fails without looking at any file.
    Result<void> valid = protocol::check_secret(text);
    if (!valid.ok()) {
      return failed(SECRET, "VESK_SERVICE_SECRET " + valid.error(),
                    "set VESK_SERVICE_SECRET to the service's secret, or unset it to sign with "
                    "the installed secret file");
    }
    return keep_key(sight, protocol::Secret(text),
                    "VESK_SERVICE_SECRET, a setting for development and tests (an installed "
                    "service reads only its secret file)");
  }
  const std::string file = protocol::chosen_file(sight.sources);
  sight.secret_source = file;
  const std::filesystem::path path(file);
  Result<FileDescriptor> folder = protocol::open_trusted_folder(
      path.parent_path().string(), sight.sources.anchor, protocol::MissingFolder::Stop);
  if (!folder.ok()) {
    return walk_refused(SECRET, sight, file, "the service would refuse " + file, folder.error(),
                        Status::Fail);
  }
  // A walk that succeeds without a descriptor is reported like a missing file.
  if (!folder.value().valid()) return missing_secret(sight, file);
  const std::string name = path.filename().string();
  struct stat info {};
  // The name is looked up inside the opened folder without following a link, so a symbolic link
  // shows as a link, not as its target.
  if (::fstatat(folder.value().get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return missing_secret(sight, file);
    return failed(SECRET, not_seen(sight, file, platform::last_error_text()), look_as_root_fix());
  }
  // The owner is kept before the type and mode are judged, so check_program can use it even when
  // this check fails below.
  sight.secret_owner = info.st_uid;
  if (!S_ISREG(info.st_mode)) {
    return failed(SECRET,
                  file +
                      (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a regular file") +
                      ", which the service refuses",
                  "as root: remove it (rm " + file + "), then install again");
  }
  // Any group or other bit refuses the file: mode 0640 fails here, while 0600 passes.
  if ((info.st_mode & 077) != 0) {
    return failed(SECRET,
                  file + " is open to group or others (mode " + protocol::mode_text(info.st_mode) +
                      "), which the service refuses",
                  "as root: chmod 600 " + file);
  }
  const std::string owner = protocol::user_text(info.st_uid);
  // A trial open tells a file this user may not read apart from one whose content is bad; an open
  // failing with any other error goes on to read_secret_file, which reports its own error.
  const FileDescriptor readable =
      platform::open_file_at(folder.value().get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!readable.valid() && errno == EACCES) {
    return failed(SECRET,
                  file + " is readable by " + owner + " and root only: as " +
                      protocol::user_text(sight.user) +
                      " this vesk-ctl cannot sign, and the secret's content could not be checked",
                  "run vesk-ctl as " + owner + " or as root (sudo vesk-ctl doctor looks as " +
                      "root), or set VESK_SERVICE_SECRET to the service's secret");
  }
  Result<protocol::FoundSecret> found = protocol::read_secret_file(file, sight.sources.anchor);
  if (!found.ok()) {
    return failed(SECRET, found.error(),
                  "install again, which writes a fresh secret (" + std::string(INSTALL_COMMAND) +
                      "), then restart what signs with it");
  }
  return keep_key(sight, found.value().secret,
                  file + ": owner " + owner + ", mode " + protocol::mode_text(info.st_mode) +
                      ", in folders only root can change; readable by you");
}

Finding check_program(const Sight& sight) {
  const std::string folder(protocol::PROGRAM_FOLDER);
  const std::string program = folder + "/" + std::string(protocol::PROGRAM_NAME);
  // As install checks it: the installing user, who owns the secret, may own the folder too.
  protocol::TrustAnchor trust;
  // As the installer allows, the folder may also be owned by the secret file's owner; when that
  // owner was not seen, the writing groups are those for uid 0.
  trust.other_owner = sight.secret_owner;
  trust.writing_groups = protocol::writing_groups_for(sight.secret_owner.value_or(0));
  Result<FileDescriptor> opened =
      protocol::open_trusted_folder(folder, trust, protocol::MissingFolder::Stop);
  if (!opened.ok()) {
    return walk_refused(PROGRAM, sight, program, "another user could replace " + program,
                        opened.error(), Status::Warn);
  }
  // As with the secret, a walk without a descriptor means nothing is installed.
  if (!opened.value().valid()) return not_installed(sight, program);
  struct stat info {};
  const std::string name(protocol::PROGRAM_NAME);
  if (::fstatat(opened.value().get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return not_installed(sight, program);
    return warn(PROGRAM, not_seen(sight, program, platform::last_error_text()), look_as_root_fix());
  }
  if (!S_ISREG(info.st_mode)) {
    return failed(PROGRAM,
                  program +
                      (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a regular file") +
                      ", not the program install puts there",
                  "as root: remove it (rm " + program + "), then install again");
  }
  // The program must be root's, whatever owner the folder was allowed.
  if (info.st_uid != 0) {
    return failed(
        PROGRAM,
        program + " belongs to " + protocol::user_text(info.st_uid) + ", not to root, who runs it",
        "as root: chown root " + program);
  }
  // Mask 022 refuses group or other write; others are named first, so 0777 reads "others" and 0775
  // "its group".
  if ((info.st_mode & 022) != 0) {
    return failed(PROGRAM,
                  program + " is writable by " +
                      ((info.st_mode & 002) != 0 ? "others" : "its group") + " (mode " +
                      protocol::mode_text(info.st_mode) + ")",
                  "as root: chmod go-w " + program);
  }
  return ok(PROGRAM, program + ": root's, mode " + protocol::mode_text(info.st_mode) +
                         ", in folders that pass the install's own checks");
}

Finding check_job(Sight& sight) {
  // VESK_SERVICE_MANAGER, when set and not empty, picks the manager; an unusable value gives a
  // warning naming it, while no manager at all gives a warning that a development run needs none.
  const char* setting = std::getenv("VESK_SERVICE_MANAGER");
  Result<protocol::ServiceManager> manager =
      protocol::choose_service_manager(setting, platform::running_service_manager());
  if (!manager.ok() && setting != nullptr && setting[0] != '\0') {
    return warn(JOB, "VESK_SERVICE_MANAGER: " + manager.error(),
                "set VESK_SERVICE_MANAGER to launchd or systemd, or unset it");
  }
  if (!manager.ok()) {
    return warn(JOB, manager.error() + "; a development run needs none",
                "to run the service as a job, install it where systemd runs: " +
                    std::string(INSTALL_COMMAND));
  }
  // The manager is recorded before the definition is looked for, so restart_fix can name it;
  // job_defined below is the other half it needs.
  sight.manager = manager.value();
  const bool launchd = manager.value() == protocol::ServiceManager::Launchd;
  const std::string definition = protocol::install_locations(manager.value()).definition;
  struct stat info {};
  // lstat does not follow a link, so a link in the definition's place counts as present.
  if (::lstat(definition.c_str(), &info) != 0) {
    // Any error other than absence means this user could not look, which is only a warning.
    if (errno != ENOENT) {
      return warn(JOB, not_seen(sight, definition, platform::last_error_text()),
                  look_as_root_fix());
    }
    return warn(JOB,
                "no job: " + definition + " is missing, so " + (launchd ? "launchd" : "systemd") +
                    " does not run the service (a development run needs none)",
                install_fix());
  }
  sight.job_defined = true;
  // One deadline for all of the manager's questions begins here.
  const auto deadline = std::chrono::steady_clock::now() + JOB_LIMIT;
  if (launchd) return check_launchd_job(definition, deadline);
  return check_systemd_job(sight, definition, deadline);
}

}  // namespace vesk_service::ctl
