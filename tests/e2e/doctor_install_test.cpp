// vesk-ctl doctor on real installs, tried from outside. Each row makes an install of its own
// inside a private mount namespace that it proves first, over throw-away /etc, /usr/local and
// /run: the real `vesk-service install` for systemd, a recording stand-in for systemctl that
// answers is-enabled and is-active as the row needs, and the real service started as its unit
// says, on a socket of the test's own. The doctor then runs as root and as the install's user
// (or as a stranger), and each row checks its exit status, the first check that is not ok, and
// the words of that check's fix. Root and Linux only; skipped elsewhere with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/as_user.h"
#include "support/core_sandbox.h"
#include "support/doctor_report.h"
#include "support/framing.h"
#include "support/private_namespace.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/stand_ins.h"
#include "support/system_overlay.h"
#include "support/tcp_listener.h"
#include "support/wait.h"

namespace vesk_service::testing {
namespace {

const std::string SERVICE = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;
constexpr uid_t ROOT = 0;
constexpr uid_t OWNER = 4242;  // the user the install is for
constexpr uid_t STRANGER = 4343;
const std::string UNIT = "/etc/systemd/system/vesk-service.service";
const std::string SECRET = "/etc/vesk-service/shared-secret";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The value after "KEY=" on the unit's line for KEY.
std::string unit_setting(const std::string& key) {
  std::istringstream unit(read_file(UNIT));
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// A machine of one row's own: inside the namespace, its system folders throw-away.
class Machine {
 public:
  Machine() {
    // Any user may put a socket here, as in /tmp, and run and feed the stand-ins.
    EXPECT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
    EXPECT_EQ(::chmod(managers_.directory().c_str(), 0755), 0);
    const std::string calls = managers_.directory() + "/calls";
    ::close(::open(calls.c_str(), O_WRONLY | O_CREAT, 0666));
    EXPECT_EQ(::chmod(calls.c_str(), 0666), 0);
  }

  const SystemOverlay& overlay() const { return overlay_; }
  const StandIns& managers() const { return managers_; }
  std::string socket_path() const { return shared_.file("service.sock"); }

  // The real install, for systemd, for the user behind sudo.
  void install() const {
    overlay_.add_user("vesk-test", OWNER);
    const ProgramOutcome installed = run_program(SERVICE, {"install"},
                                                 {{"PATH", managers_.search_path("/usr/bin:/bin")},
                                                  {"SUDO_UID", std::to_string(OWNER)},
                                                  {"VESK_SERVICE_MANAGER", "systemd"}});
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }

  // The installed program with the unit's environment, on the test's socket.
  void start_service() {
    const std::string environment = unit_setting("Environment");
    const std::size_t equals = environment.find('=');
    service_ = std::make_unique<ServiceProcess>(
        unit_setting("ExecStart"), std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"VESK_SERVICE_SECRET", UNSET},
            {environment.substr(0, equals), environment.substr(equals + 1)},
            {"VESK_SERVICE_SOCKET", socket_path()}});
    EXPECT_TRUE(service_->wait_for_log("IPC server listening on")) << service_->raw_log();
  }
  const ServiceProcess* service() const { return service_.get(); }

  // Starts a core that ends at once, through the service, and waits until it is gone.
  void start_a_core_that_ends() {
    core_ = std::make_unique<CoreSandbox>();
    core_->config_dir("brief");
    core_->exit_at_once("brief");
    std::string secret = read_file(SECRET);
    if (secret.ends_with('\n')) secret.pop_back();
    const std::string payload = R"({"bin_path":")" + core_->bin_path() + R"(","config_dir":")" +
                                core_->dir().file("brief") + R"(","controller":"127.0.0.1:)" +
                                std::to_string(free_port()) + R"(","log_file":")" +
                                core_->dir().file("brief.log") + R"("})";
    const std::string reply =
        send_and_read(socket_path(),
                      frame(signed_request("start", now_seconds(), "StartClash", payload, secret)));
    EXPECT_NE(reply.find("Clash started"), std::string::npos) << reply;
    const std::optional<std::uint32_t> pid = core_->wait_ready("brief");
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }));
  }

  // Another user listening at the socket's path, as one who got there first.
  void hold_the_path_as(uid_t user) {
    foreign_ = std::make_unique<ForeignListener>(user, socket_path(), false);
    EXPECT_TRUE(foreign_->listening());
  }

  // `vesk-ctl doctor --json` as `user`, and how long it took.
  DoctorReport doctor(uid_t user, std::chrono::milliseconds* took = nullptr) const {
    const std::map<std::string, std::string> env = {
        {"PATH", managers_.search_path("/usr/bin:/bin")}, {"VESK_SERVICE_MANAGER", "systemd"}};
    const std::vector<std::string> args = {"doctor", "--json", "--socket", socket_path()};
    const auto started = std::chrono::steady_clock::now();
    ProgramOutcome outcome;
    if (user == ROOT) {
      outcome = run_program(CTL, args, env);
    } else {
      // The exit status, then the length of standard output, then both streams.
      std::istringstream text(as_user(user, [&] {
        const ProgramOutcome seen = run_program(CTL, args, env);
        return std::to_string(seen.exit_code) + " " + std::to_string(seen.out.size()) + "\n" +
               seen.out + seen.err;
      }));
      std::size_t length = 0;
      text >> outcome.exit_code >> length;
      text.get();
      outcome.out.resize(length);
      text.read(outcome.out.data(), static_cast<std::streamsize>(length));
      outcome.err = text.str().substr(static_cast<std::size_t>(text.tellg()));
    }
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
    }
    return read_doctor_report(outcome);
  }

 private:
  SystemOverlay overlay_;
  StandIns managers_{{"systemctl"}};
  TempDir shared_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<CoreSandbox> core_;
  std::unique_ptr<ForeignListener> foreign_;
};

struct Row {
  const char* name;
  std::function<void(Machine&)> arrange;
  std::vector<uid_t> callers;
  int exit_code;
  std::string first_not_ok;  // empty: every check is ok
  std::vector<std::string> fix_words;
};

std::string fix_of(const DoctorReport& report) { return report.first_not_ok().fix; }

void installed_and_running(Machine& machine) {
  machine.install();
  machine.start_service();
}

const Row ROWS[] = {
    {"NothingInstalled",
     [](Machine&) {},
     {ROOT, OWNER},
     1,
     "program",
     {"install the service: sudo vesk-service install"}},
    {"InstalledButTheServiceNotRunning",
     [](Machine& machine) {
       machine.install();
       machine.managers().fail("systemctl", "is-active", 3, "inactive\n");
     },
     {ROOT, OWNER},
     1,
     "job",
     {"restart the service, as root: systemctl restart vesk-service.service",
      "journalctl -u vesk-service"}},
    {"AnotherUsersListenerAtThePath",
     [](Machine& machine) {
       machine.install();
       machine.hold_the_path_as(STRANGER);
     },
     {ROOT, OWNER},
     1,
     "socket",
     {"end that program; the service takes the path back when it starts: restart the service, as "
      "root: systemctl restart vesk-service.service"}},
    {"TheSecretReadableByItsOwnerAndRootAsAnotherUser",
     installed_and_running,
     {STRANGER},
     1,
     "secret",
     {"run vesk-ctl as vesk-test (uid 4242) or as root"}},
    {"TheServiceStartedWithAnotherSecretThanTheFileHolds",
     [](Machine& machine) {
       installed_and_running(machine);
       std::ofstream(SECRET, std::ios::trunc) << "another-secret-of-28-chars!!\n";
     },
     {ROOT, OWNER},
     1,
     "exchange",
     {"install again (sudo vesk-service install)",
      "if the secret file changed since the service started, restart the service, as root: "
      "systemctl restart vesk-service.service"}},
    {"TheSecretsFolderGroupWritable",
     [](Machine& machine) {
       installed_and_running(machine);
       EXPECT_EQ(::chmod("/etc/vesk-service", 0775), 0);
     },
     {ROOT, OWNER},
     1,
     "secret",
     {"as root: chmod g-w /etc/vesk-service"}},
    {"ACoreRecordedWhoseProcessHasEnded",
     [](Machine& machine) {
       installed_and_running(machine);
       machine.start_a_core_that_ends();
     },
     {ROOT, OWNER},
     0,
     "core",
     {"start the core again from your client"}},
    {"AServiceManagerThatDoesNotAnswer",
     [](Machine& machine) {
       installed_and_running(machine);
       machine.managers().hang("systemctl", "is-enabled");
     },
     {ROOT, OWNER},
     0,
     "job",
     {"look yourself: systemctl status vesk-service.service"}},
    {"AHealthyInstall", installed_and_running, {ROOT, OWNER}, 0, "", {}},
};

// A failure names the row, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class DoctorOnAnInstall : public ::testing::TestWithParam<Row> {};

TEST_P(DoctorOnAnInstall, SaysWhatIsWrongFirstAndHowToMendIt) {
  const Row& row = GetParam();
  NamespaceRun run = run_in_private_namespace(
      Isolation::Mount,
      [&row] {
        Machine machine;
        ASSERT_TRUE(machine.overlay().ready()) << machine.overlay().reason();
        row.arrange(machine);
        const std::string files = machine.overlay().written_files();
        const std::vector<std::string> calls = machine.managers().calls();
        for (const uid_t caller : row.callers) {
          SCOPED_TRACE("as uid " + std::to_string(caller));
          std::chrono::milliseconds took{};
          const DoctorReport report = machine.doctor(caller, &took);
          EXPECT_EQ(report.names(), DOCTOR_CHECKS) << report.printed;
          EXPECT_EQ(report.exit_code, row.exit_code) << report.printed;
          EXPECT_EQ(report.first_not_ok().name, row.first_not_ok) << report.printed;
          for (const std::string& words : row.fix_words) {
            EXPECT_NE(fix_of(report).find(words), std::string::npos) << fix_of(report);
          }
          // Where nothing is installed it says so at once; a manager that hangs holds it up for
          // the job check's second at most (the bound here is generous on purpose).
          if (row.first_not_ok == "program") {
            EXPECT_LT(took, std::chrono::seconds(2));
          }
          EXPECT_LT(took, std::chrono::seconds(10));
          if (std::filesystem::exists(SECRET)) {
            EXPECT_EQ(report.printed.find(read_file(SECRET).substr(0, 28)), std::string::npos);
          }
        }
        // It changed nothing: no file written, and of the manager only questions asked.
        EXPECT_EQ(machine.overlay().written_files(), files);
        const std::vector<std::string> now = machine.managers().calls();
        for (std::size_t i = calls.size(); i < now.size(); ++i) {
          EXPECT_TRUE(now[i].starts_with("systemctl is-")) << now[i];
        }
        if (machine.service() != nullptr) {
          for (const std::string& line : machine.service()->log_lines()) {
            // Where the checks pass, every connection the doctor made carried its request.
            if (row.exit_code == 0) {
              EXPECT_EQ(line.find("IPC error"), std::string::npos) << line;
            }
            if (line.find("IPC command: ") == std::string::npos) continue;
            EXPECT_TRUE(line.ends_with("GetVersion") || line.ends_with("GetStatus") ||
                        line.ends_with("StartClash"))
                << line;
          }
        }
      },
      &::testing::Test::HasFailure);
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  EXPECT_TRUE(run.passed) << run.report;
}

INSTANTIATE_TEST_SUITE_P(Rows, DoctorOnAnInstall, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vesk_service::testing
