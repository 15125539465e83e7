// vesk-ctl doctor against what needs no install: its arguments, a development run of the built
// service, what may lie at the socket's path, replies the real service never gives (from a
// scripted stand-in), the core it reports, and secret files the service would refuse. The
// report is read with the JSON reader; each row checks the status, and the words of the detail
// and of the fix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/messages.h"
#include "protocol/socket.h"
#include "support/doctor_report.h"
#include "support/scripted_service.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/stand_ins.h"
#include "support/trusted_dir.h"

namespace vesk_service::testing {
namespace {

const std::string SERVICE = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;
constexpr uid_t STRANGER = 4343;

// Plain substring test, used for every detail, fix and log check below; an empty `part` always
// matches.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The doctor with only the settings a test gives, asked for its JSON report on `socket`. The
// service managers' commands are recording stand-ins that answer yes, should an install on this
// machine make the job check ask them.
DoctorReport doctor(const std::string& socket, std::map<std::string, std::string> env) {
  static const StandIns managers({"systemctl", "launchctl"});
  env.emplace("PATH", managers.search_path("/usr/bin:/bin"));
  // The socket is always given with --socket, so VESK_SERVICE_SOCKET is not needed here; the
  // outcome's exit status and JSON go to read_doctor_report.
  return read_doctor_report(run_program(CTL, {"doctor", "--json", "--socket", socket}, env));
}

// A development run takes its secret from VESK_SERVICE_SECRET rather than from a secret file;
// TEST_SECRET is what the built service is expected to sign with, and other values test refusal.
DoctorReport development_doctor(const std::string& socket,
                                const std::string& secret = TEST_SECRET) {
  return doctor(socket, {{"VESK_SERVICE_SECRET", secret}});
}

// Each bad argument list must exit with status 2 and print nothing on standard output. Standard
// error must start with the message and then the usage text. The last case has no doctor word at
// all, yet --socket is still read and refused.
TEST(Doctor, ArgumentsItCannotReadExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"doctor", "--bogus"}, "unexpected argument --bogus"},
      {{"doctor", "--json", "extra"}, "unexpected argument extra"},
      {{"doctor", "--socket"}, "--socket needs a value"},
      {{"--socket"}, "--socket needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ProgramOutcome outcome = run_program(CTL, c.args, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    // Starts with rather than equals, so the usage text itself may change without breaking this
    // test.
    EXPECT_TRUE(outcome.err.starts_with("vesk-ctl: " + c.said + "\nusage: ")) << outcome.err;
  }
}

class DoctorOnADevelopmentRun : public ::testing::Test {
 protected:
  // Waiting for the listening line keeps the doctor from racing the service's start; an ASSERT in
  // SetUp stops the test body from running if it never appears.
  void SetUp() override { ASSERT_TRUE(service.wait_for_log("IPC server listening on")); }

  // The built service started with no install, on a socket of its own that socket_path() reports.
  ServiceProcess service{SERVICE};
};

// The checks of the service pass; the program and the job may be missing, as in any development
// run. Only GetVersion and GetStatus reach the service, each over a connection that carries it.
TEST_F(DoctorOnADevelopmentRun, TheServiceChecksPassAndItAsksOnlyForTheVersionAndStatus) {
  // No install exists here, so only the checks that talk to the service must be ok.
  const DoctorReport report = development_doctor(service.socket_path());
  EXPECT_EQ(report.exit_code, 0) << report.printed;
  EXPECT_EQ(report.names(), DOCTOR_CHECKS) << report.printed;
  // Each name is copied from the const char* list into a std::string, so report.check gets the
  // type it takes.
  for (const std::string name : {"secret", "socket", "exchange", "core"}) {
    EXPECT_EQ(report.check(name).status, "ok") << name << ": " << report.printed;
  }
  for (const std::string name : {"program", "job"}) {
    EXPECT_TRUE(report.check(name).status == "ok" || report.check(name).status == "warn")
        << report.printed;
  }
  EXPECT_TRUE(contains(report.check("socket").detail, "served by root")) << report.printed;
  EXPECT_TRUE(contains(report.check("exchange").detail,
                       "version " + std::string(protocol::SERVICE_VERSION)))
      << report.printed;
  EXPECT_EQ(report.check("core").detail, "no core recorded");
  EXPECT_EQ(report.check("exchange").fix, "");
  // The report, in either form, must never echo the secret it signed with.
  EXPECT_FALSE(contains(report.printed, TEST_SECRET)) << report.printed;

  // Every log line containing "IPC" is kept, so an IPC error line or any extra command makes the
  // comparison below fail.
  std::vector<std::string> asked;
  for (const std::string& line : service.log_lines()) {
    if (contains(line, "IPC")) asked.push_back(line);
  }
  const std::string listening = "INFO  vesk_service::ipc_server] IPC server listening on ";
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front().starts_with(listening));
  // Exactly GetVersion then GetStatus, in that order, after the listening line: the doctor sends
  // no other command and opens no connection that logs nothing.
  EXPECT_EQ(std::vector<std::string>(asked.begin() + 1, asked.end()),
            (std::vector<std::string>{"INFO  vesk_service::ipc_server] IPC command: GetVersion",
                                      "INFO  vesk_service::ipc_server] IPC command: GetStatus"}));
}

// The lines name the same checks in the same order, each with its status, and a fix under every
// line that is not ok.
TEST_F(DoctorOnADevelopmentRun, TheLinesSayWhatTheJsonSays) {
  // Here the socket comes from VESK_SERVICE_SOCKET instead of --socket, so both runs below read
  // the same setting the same way.
  const std::map<std::string, std::string> env = {{"VESK_SERVICE_SECRET", TEST_SECRET},
                                                  {"VESK_SERVICE_SOCKET", service.socket_path()},
                                                  {"PATH", "/usr/bin:/bin"}};
  const DoctorReport report = read_doctor_report(run_program(CTL, {"doctor", "--json"}, env));
  const ProgramOutcome lines = run_program(CTL, {"doctor"}, env);
  EXPECT_EQ(lines.exit_code, report.exit_code);
  std::istringstream in(lines.out);
  for (const DoctorCheck& check : report.checks) {
    SCOPED_TRACE(check.name);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << lines.out;
    std::string status;
    std::string name;
    // Each line begins with the status and the check's name; the detail follows and is matched
    // from the line's end.
    std::istringstream(line) >> status >> name;
    // The lines print a failure as FAIL in capitals; every other status is printed as the JSON
    // gives it.
    EXPECT_EQ(status, check.status == "fail" ? "FAIL" : check.status);
    EXPECT_EQ(name, check.name);
    EXPECT_TRUE(line.ends_with(check.detail)) << line;
    if (check.fix.empty()) continue;
    ASSERT_TRUE(std::getline(in, line)) << lines.out;
    // The fix sits on its own line, indented 16 spaces, right under the line of its check.
    EXPECT_EQ(line, std::string(16, ' ') + "fix: " + check.fix);
  }
  std::string rest;
  // After the last check there must be no further output, such as a summary line.
  EXPECT_FALSE(std::getline(in, rest)) << rest;
}

TEST_F(DoctorOnADevelopmentRun, AnotherSecretIsTheServicesRefusal) {
  // A secret of the right form that is not the one the service was started with, so the signature
  // is refused.
  const DoctorReport report =
      development_doctor(service.socket_path(), "another-secret-of-28-chars!!");
  EXPECT_EQ(report.exit_code, 1) << report.printed;
  const DoctorCheck exchange = report.check("exchange");
  EXPECT_EQ(exchange.status, "fail");
  EXPECT_TRUE(contains(exchange.detail, "Invalid signature")) << exchange.detail;
  EXPECT_TRUE(contains(exchange.fix,
                       "set VESK_SERVICE_SECRET to the secret the service was "
                       "started with"))
      << exchange.fix;
  // The core check depends on the exchange, so a failed exchange skips it rather than failing it
  // too.
  EXPECT_EQ(report.check("core").status, "skip");
  EXPECT_EQ(report.check("core").detail, "not run: it waits for the exchange check");
}

// What may lie at the socket's path when the service is not there.
TEST(DoctorAtThePath, WhatLiesThereIsNamedWithItsFix) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> arrange;
    std::string detail;
    std::string fix;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, "nothing at ", "restart the service"},
      {"a file", [](const std::string& path) { ::close(::creat(path.c_str(), 0600)); },
       " is not a socket", "the service takes the path back when it starts"},
      {"a folder", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
       " is a folder, which stops the service at start", "rm -r "},
      {"a socket nobody listens at",
       [](const std::string& path) {
         // The socket is bound but never listened on. When `left` closes at the end of the lambda,
         // the bound path stays behind as a socket file that refuses connections.
         const platform::FileDescriptor left = platform::open_socket(AF_UNIX, SOCK_STREAM);
         Result<sockaddr_un> address = protocol::socket_address(path);
         ASSERT_TRUE(address.ok());
         ASSERT_EQ(::bind(left.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                          sizeof address.value()),
                   0);
       },
       "nothing listens at ", "restart the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so what one case leaves at the path cannot reach the next.
    const TempDir dir;
    const std::string path = dir.file("service.sock");
    c.arrange(path);
    const DoctorReport report = development_doctor(path);
    EXPECT_EQ(report.exit_code, 1) << report.printed;
    const DoctorCheck socket = report.check("socket");
    EXPECT_EQ(socket.status, "fail") << report.printed;
    EXPECT_TRUE(contains(socket.detail, c.detail)) << socket.detail;
    EXPECT_TRUE(contains(socket.fix, c.fix)) << socket.fix;
    // With the socket check failed the exchange is not attempted, and the report names which check
    // it waits for.
    EXPECT_EQ(report.check("exchange").detail, "not run: it waits for the socket check");
  }
}

// The manager the setting names is the one asked; with no job for it there is nothing to ask.
TEST(DoctorOfTheJob, TheSettingChoosesTheManagerAndNoJobIsAWarning) {
  struct Case {
    const char* setting;
    std::string detail;
    std::string fix;
  };
  const Case cases[] = {
      {"launchd",
       "no job: /Library/LaunchDaemons/com.vesk.service.plist is missing, so launchd does not run "
       "the service (a development run needs none)",
       "install the service: sudo vesk-service install"},
      {"upstart",
       "VESK_SERVICE_MANAGER: unknown service manager \"upstart\": it must be launchd or systemd",
       "set VESK_SERVICE_MANAGER to launchd or systemd, or unset it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Nothing serves this path, so only the job check is of interest. launchd without its plist
    // and an unknown manager name both give a warning, never a failure.
    const DoctorReport report =
        doctor("/nonexistent/service.sock",
               {{"VESK_SERVICE_SECRET", TEST_SECRET}, {"VESK_SERVICE_MANAGER", c.setting}});
    const DoctorCheck job = report.check("job");
    EXPECT_EQ(job.status, "warn") << report.printed;
    EXPECT_EQ(job.detail, c.detail);
    EXPECT_EQ(job.fix, c.fix);
  }
}

// A successful GetVersion reply, protocol 2, with `version` spliced in as a JSON string.
std::string version_reply(const std::string& version) {
  return R"({"id":"d","success":true,"message":"OK","data":{"protocol":2,"version":")" + version +
         R"("}})";
}

// `pid` is spliced in unquoted as a JSON value; "null" records no core and sets running to false,
// and any other value sets it to true.
std::string status_reply(const std::string& pid) {
  return R"({"id":"d","success":true,"message":"OK","data":{"pid":)" + pid + R"(,"running":)" +
         (pid == "null" ? "false" : "true") + "}}";
}

// The version this vesk-ctl was built with, so the exchange check sees a match.
const std::string SAME_VERSION = version_reply(std::string(protocol::SERVICE_VERSION));
const std::string NO_CORE = status_reply("null");

// Replies the real service never gives, read as their causes.
TEST(DoctorOfTheExchange, EachReplyIsReadAsItsCause) {
  struct Case {
    const char* what;
    std::string reply;  // to GetVersion; empty: the connection is closed unanswered
    int exit_code;
    std::string status;
    std::string detail;
    std::string fix;
  };
  const Case cases[] = {
      {"an older service", version_reply("0.0.1"), 0, "warn", "so the service is older",
       "install the service again from the build of this vesk-ctl"},
      {"a newer service", version_reply("99999.0.0"), 0, "warn", "so vesk-ctl is older",
       "use the vesk-ctl of the service's build"},
      {"a stalled service", R"({"id":"d","success":false,"message":"Request expired","data":null})",
       1, "fail",
       "Request expired: the request took more than 30 s to arrive after it was signed, so the "
       "service is stalled",
       "restart the service"},
      {"a connection closed unanswered", "", 1, "fail",
       "no reply to GetVersion: the service closed the connection without a reply",
       "restart the service"},
      {"a service that keeps the request", HOLD, 1, "fail", "; the service is busy or stuck",
       "restart the service"},
      {"a reply without a version", R"({"id":"d","success":true,"message":"OK","data":null})", 1,
       "fail", "holds no version", "restart the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // GetStatus always reports no core, so any change in the core check comes only from how the
    // GetVersion reply was read.
    const ScriptedService scripted({{"GetVersion", c.reply}, {"GetStatus", NO_CORE}});
    const DoctorReport report = development_doctor(scripted.socket_path());
    EXPECT_EQ(report.exit_code, c.exit_code) << report.printed;
    const DoctorCheck exchange = report.check("exchange");
    EXPECT_EQ(exchange.status, c.status) << report.printed;
    EXPECT_TRUE(contains(exchange.detail, c.detail)) << exchange.detail;
    EXPECT_TRUE(contains(exchange.fix, c.fix)) << exchange.fix;
    // A version mismatch only warns, so the core check still runs and finds no core; every failed
    // exchange skips it.
    EXPECT_EQ(report.check("core").status, c.status == "warn" ? "ok" : "skip");
  }
}

// A process of this test's own, ended and reaped when the object goes.
class Child {
 public:
  // The forked child waits in pause() until a signal ends it. _exit keeps it from running the
  // parent's exit handlers or flushing its stdio buffers. A failed fork leaves pid_ at -1, which
  // end() ignores.
  Child() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, then waitpid retried only while it is interrupted, so the child is reaped. pid_ is
  // set to -1, so a second call, as from the destructor, does nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The scripted service is this test's process: a core it started is a child of it.
TEST(DoctorOfTheCore, ACoreThatIsNoLongerTheServicesChildHasEnded) {
  Child running;
  Child ended;
  // The pid is taken before end() clears it; once reaped, it names a process that has ended.
  const pid_t ended_pid = ended.pid();
  ended.end();
  ASSERT_GT(running.pid(), 0);
  struct Case {
    const char* what;
    std::string pid;
    std::string status;
    std::string detail;
  };
  // The scripted service runs in this process, so the doctor names this pid as the service's pid.
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"none recorded", "null", "ok", "no core recorded"},
      {"a child of the service", std::to_string(running.pid()), "ok",
       "the core runs as pid " + std::to_string(running.pid()) + ", a child of the service (pid " +
           self + ")"},
      {"a process that ended", std::to_string(ended_pid), "warn",
       "the core recorded, pid " + std::to_string(ended_pid) +
           ", has ended; the service still records it"},
      {"another's process", std::to_string(::getppid()), "warn",
       "pid " + std::to_string(::getppid()) + " is no longer a child of the service (pid " + self +
           ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedService scripted(
        {{"GetVersion", SAME_VERSION}, {"GetStatus", status_reply(c.pid)}});
    const DoctorReport report = development_doctor(scripted.socket_path());
    // Even a warning about the core leaves the exit status at 0.
    EXPECT_EQ(report.exit_code, 0) << report.printed;
    const DoctorCheck core = report.check("core");
    EXPECT_EQ(core.status, c.status) << report.printed;
    EXPECT_TRUE(core.detail.starts_with(c.detail)) << core.detail;
    // A fix is given exactly when the core check is not ok.
    EXPECT_EQ(core.fix.empty(), c.status == "ok") << core.fix;
    if (c.status == "warn") {
      EXPECT_TRUE(contains(core.fix, "start the core again")) << core.fix;
    }
  }
}

// Secret files the service would refuse are failures of the secret check, before any check they
// would make fail, each with its mend.
TEST(DoctorOfTheSecret, WhatTheServiceWouldRefuseIsAFailureWithItsMend) {
  struct Case {
    const char* what;
    // Makes the secret's fault in `dir` and returns the secret file's path.
    std::function<std::string(const TrustedDir& dir)> arrange;
    std::string detail;
    // The fix, given the file and its folder.
    std::function<std::string(const std::string& file, const std::string& folder)> fix;
  };
  // Writes a well-formed secret owned by the effective user with mode 0600 by default, so each
  // case adds only its one fault.
  const auto secret = [](const TrustedDir& dir, mode_t mode = 0600) {
    return dir.write_secret("shared-secret", TEST_SECRET, ::geteuid(), mode);
  };
  const Case cases[] = {
      {"open to its group", [&](const TrustedDir& dir) { return secret(dir, 0640); },
       "is open to group or others (mode 0640), which the service refuses",
       [](const std::string& file, const std::string&) { return "as root: chmod 600 " + file; }},
      {"a link",
       [&](const TrustedDir& dir) {
         const std::string file = dir.file("link");
         // The link points at a well-formed secret file, so the link is the only thing wrong.
         EXPECT_EQ(::symlink(secret(dir).c_str(), file.c_str()), 0);
         return file;
       },
       "is a symbolic link, which the service refuses",
       [](const std::string& file, const std::string&) {
         return "as root: remove it (rm " + file + "), then install again";
       }},
      {"too short",
       [](const TrustedDir& dir) {
         // No mode is passed here, so only the length is at fault: the expected detail gives its
         // five characters.
         return dir.write_secret("shared-secret", "short", ::geteuid());
       },
       "must be exactly 28 characters long (it has 5)",
       [](const std::string&, const std::string&) {
         return "install again, which writes a fresh secret (sudo vesk-service install), then "
                "restart what signs with it";
       }},
      {"its folder writable by others",
       [&](const TrustedDir& dir) {
         const std::string file = secret(dir);
         // Mode 0777 is also group-writable; the detail expected is the one about others.
         EXPECT_EQ(::chmod(dir.path().c_str(), 0777), 0);
         return file;
       },
       " is writable by others",
       [](const std::string&, const std::string& folder) {
         return "as root: chmod o-w " + folder;
       }},
      {"its folder writable by its group",
       [&](const TrustedDir& dir) {
         const std::string file = secret(dir);
         EXPECT_EQ(::chmod(dir.path().c_str(), 0775), 0);
         return file;
       },
       " is writable by its group",
       [](const std::string&, const std::string& folder) {
         return "as root: chmod g-w " + folder;
       }},
      {"its folder another user's",
       [&](const TrustedDir& dir) {
         const std::string file = secret(dir);
         // A gid of -1 leaves the folder's group as it was, so only the owner changes.
         EXPECT_EQ(::chown(dir.path().c_str(), STRANGER, static_cast<gid_t>(-1)), 0);
         return file;
       },
       " is owned by uid 4343",
       [](const std::string&, const std::string& folder) {
         return "as root: chown root " + folder;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrustedDir dir;
    // Some machines cannot make such a folder; the case is skipped there with the reason.
    if (!dir.made()) GTEST_SKIP() << dir.reason();
    const std::string file = c.arrange(dir);
    const DoctorReport report =
        doctor(dir.file("service.sock"), {{"VESK_SERVICE_SECRET_FILE", file}});
    EXPECT_EQ(report.exit_code, 1) << report.printed;
    const DoctorCheck checked = report.check("secret");
    EXPECT_EQ(checked.status, "fail") << report.printed;
    EXPECT_TRUE(contains(checked.detail, file) && contains(checked.detail, c.detail))
        << checked.detail;
    // Compared whole, since each fix names the exact file or folder to mend.
    EXPECT_EQ(checked.fix, c.fix(file, dir.path()));
    EXPECT_EQ(report.check("exchange").detail, "not run: it waits for the secret check");
  }
}

TEST(DoctorOfTheSecret, ASettingThatIsNoSecretIsAFailure) {
  // A secret of the wrong length; the path leads nowhere, since the secret check fails before any
  // exchange.
  const DoctorReport report = development_doctor("/nonexistent/service.sock", "Tq7-not-a-secret");
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_EQ(report.check("secret").status, "fail");
  EXPECT_EQ(report.check("secret").detail,
            "VESK_SERVICE_SECRET must be exactly 28 characters long (it has 16)");
  EXPECT_TRUE(report.check("secret").fix.starts_with("set VESK_SERVICE_SECRET"));
  // Not even the start of the refused value may appear in the report.
  EXPECT_FALSE(contains(report.printed, "Tq7")) << report.printed;
}

}  // namespace
}  // namespace vesk_service::testing
