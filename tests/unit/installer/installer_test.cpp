#include "installer/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/installed_files.h"
#include "installer/launchd.h"
#include "installer/systemd.h"
#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "protocol/install_locations.h"
#include "protocol/secret.h"
#include "support/acl.h"
#include "support/linux_only.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vesk_service::installer {
namespace {

using testing::LogCapture;
using testing::StandIns;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The test binary stands in for the service executable.
std::string self_path() { return platform::current_executable_path().value(); }

// Reads the whole file as raw bytes through the stream buffer, so newlines and NUL bytes come back
// unchanged for the golden-file and copy comparisons.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Masks with 07777, which keeps the permission, setuid, setgid and sticky bits and drops the file
// type: a plain file made 0755 gives 0755, not 0100755.
mode_t permission_bits(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Uses stat, so a symbolic link reports its target's owner rather than its own.
uid_t owner_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_uid;
}

// A user other than the one running the tests, where the tests may give files away (as root).
uid_t another_user() { return getuid() == 0 ? 65534 : getuid(); }

// VESK_GOLDEN_DIR is joined to the file name as adjacent string literals, and the generated text
// must match the stored file byte for byte.
TEST(PropertyList, MatchesTheGoldenFileByteForByte) {
  EXPECT_EQ(property_list("/usr/local/bin/vesk-service"),
            read_bytes(VESK_GOLDEN_DIR "/com.vesk.service.plist"));
}

// The unit is generated for the same fixed program and secret paths that the golden file holds.
TEST(SystemdUnit, MatchesTheGoldenFileByteForByte) {
  EXPECT_EQ(unit_text("/usr/local/bin/vesk-service", "/etc/vesk-service/shared-secret"),
            read_bytes(VESK_GOLDEN_DIR "/vesk-service.service"));
}

// Where systemd's own tool is, and the unit in a folder of its own naming a program that exists
// (the test binary), as both of its checks need.
struct AnalyzedUnit {
  // The tool is called by absolute path, so the check does not depend on what a PATH search would
  // find.
  static constexpr const char* ANALYZER = "/usr/bin/systemd-analyze";

  // The unit names the running test binary as its program instead of the install path, which need
  // not exist on the test machine.
  AnalyzedUnit() {
    dir.write_file("vesk-service.service",
                   unit_text(self_path(), "/etc/vesk-service/shared-secret"));
  }
  // access with X_OK decides whether the tool can run; both systemd-analyze tests skip when it
  // cannot.
  static bool analyzer_present() { return ::access(ANALYZER, X_OK) == 0; }
  // args is taken by value so that the unit's path can be appended last. The environment is fixed
  // to a plain PATH with colour turned off, so the output holds no escape codes.
  testing::ProgramOutcome analyze(std::vector<std::string> args) const {
    args.push_back(dir.file("vesk-service.service"));
    return testing::run_program(ANALYZER, args,
                                {{"PATH", "/usr/bin:/bin"}, {"SYSTEMD_LOG_COLOR", "0"}});
  }

  const TempDir dir;
};

// systemd's own check of the unit; it needs no running systemd.
TEST(SystemdUnit, PassesTheManagersOwnCheck) {
  if (!AnalyzedUnit::analyzer_present()) {
    GTEST_SKIP() << AnalyzedUnit::ANALYZER << " is missing (Debian package systemd)";
  }
  const AnalyzedUnit unit;
  const testing::ProgramOutcome checked = unit.analyze({"verify"});
  // verify must succeed and print nothing on either stream, so a warning on its own fails the
  // test.
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.out, "");
}

// systemd's exposure score of the unit (0 best, 10 worst), read offline from the file alone. The
// hardening brings it from 9.6 to 7.9 under systemd 252; an option dropped by mistake shows here.
TEST(SystemdUnit, ExposureScoreIsEightOrBetter) {
  if (!AnalyzedUnit::analyzer_present()) {
    GTEST_SKIP() << AnalyzedUnit::ANALYZER << " is missing (Debian package systemd)";
  }
  const AnalyzedUnit unit;
  // --threshold is the score times ten; above it the command fails.
  const testing::ProgramOutcome scored =
      unit.analyze({"security", "--offline=true", "--threshold=80", "--no-pager"});
  const std::string marker = "Overall exposure level for vesk-service.service: ";
  // The score is read from the line that starts with the marker; when the marker is absent, the
  // assertion stops the test before any parsing.
  const std::size_t at = scored.out.find(marker);
  ASSERT_NE(at, std::string::npos) << scored.out << scored.err;
  // Takes the text from the marker up to the next newline. If there is no newline, npos minus `at`
  // is still huge, so substr takes the rest of the output.
  const std::string overall = scored.out.substr(at, scored.out.find('\n', at) - at);
  // Starts at the worst score, so text that does not parse as a number fails the comparison below.
  double score = 10;
  std::istringstream(overall.substr(marker.size())) >> score;
  EXPECT_LE(score, 8.0) << overall;
  // The exit code checks the same bound a second way, since --threshold=80 stands for 8.0.
  EXPECT_EQ(scored.exit_code, 0) << overall << '\n' << scored.err;
}

// What a core started as root does with networks, routes, devices, files and its own children
// must stay possible, so these options, each of which would take some of that away, stay out of
// the unit whatever else is added.
TEST(SystemdUnit, LeavesTheCoreItsNetworksFilesAndChildren) {
  // The comments beside some entries name what that option would take from a core; std::less<>
  // makes the set's comparator transparent.
  const std::set<std::string, std::less<>> kept_out = {
      "ProtectClock",             // before systemd 252 it also closes /dev/net/tun
      "ProtectKernelTunables",    // a core may set routing sysctls
      "SystemCallArchitectures",  // a core may be a 32-bit program
      "RestrictAddressFamilies",
      "IPAddressDeny",
      "PrivateNetwork",
      "RestrictNamespaces",
      "CapabilityBoundingSet",
      "PrivateDevices",
      "DevicePolicy",
      "PrivateUsers",
      "ProtectHome",
      "ProtectSystem",
      "ReadOnlyPaths",
      "InaccessiblePaths"};
  std::istringstream unit(
      unit_text("/usr/local/bin/vesk-service", "/etc/vesk-service/shared-secret"));
  // Every line of the generated unit is checked, including comments and section headers.
  for (std::string line; std::getline(unit, line);) {
    // The key is whatever stands before the first '='. A line without one is kept whole, so
    // '[Service]' becomes its own key and matches nothing in the set.
    const std::string key = line.substr(0, line.find('='));
    EXPECT_EQ(kept_out.count(key), 0u) << line;
  }
}

TEST(SystemTargets, AreTheFixedLocations) {
  // Under launchd the program goes in /usr/local/bin, the job under /Library/LaunchDaemons and the
  // secret under Application Support; install_path gives the program's full path inside bin_dir.
  const InstallTargets launchd = system_targets(ServiceManager::Launchd);
  EXPECT_EQ(launchd.bin_dir, "/usr/local/bin");
  EXPECT_EQ(install_path(launchd), "/usr/local/bin/vesk-service");
  EXPECT_EQ(launchd.definition_path, "/Library/LaunchDaemons/com.vesk.service.plist");
  EXPECT_EQ(launchd.secret_path, "/Library/Application Support/vesk-service/shared-secret");
  // systemd uses the same program path but keeps its unit under /etc/systemd/system and the secret
  // under /etc/vesk-service.
  const InstallTargets systemd = system_targets(ServiceManager::Systemd);
  EXPECT_EQ(install_path(systemd), "/usr/local/bin/vesk-service");
  EXPECT_EQ(systemd.definition_path, "/etc/systemd/system/vesk-service.service");
  EXPECT_EQ(systemd.secret_path, "/etc/vesk-service/shared-secret");
}

TEST(ServiceManagerChoice, TheSettingElseWhatTheSystemRuns) {
  struct Case {
    const char* setting;
    std::string_view running;
    std::string outcome;  // "launchd", "systemd" or the failure
    ServiceManager removed;
  };
  // An empty setting counts as unset, and names are matched case-sensitively, so 'Systemd' is
  // unknown. service_manager_to_remove never fails: it follows a valid setting, else the running
  // manager, else systemd, which is why 'upstart' with launchd running gives launchd.
  const Case cases[] = {
      {nullptr, "launchd", "launchd", ServiceManager::Launchd},
      {nullptr, "systemd", "systemd", ServiceManager::Systemd},
      {nullptr, "", "no service manager: systemd is not running", ServiceManager::Systemd},
      {"", "", "no service manager: systemd is not running", ServiceManager::Systemd},
      {"launchd", "", "launchd", ServiceManager::Launchd},
      {"launchd", "systemd", "launchd", ServiceManager::Launchd},
      {"systemd", "launchd", "systemd", ServiceManager::Systemd},
      {"upstart", "launchd", "unknown service manager \"upstart\": it must be launchd or systemd",
       ServiceManager::Launchd},
      {"Systemd", "", "unknown service manager \"Systemd\": it must be launchd or systemd",
       ServiceManager::Systemd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    // The setting is null when unset, and `running` names the manager the system runs, or is empty
    // when it runs neither.
    Result<ServiceManager> chosen = protocol::choose_service_manager(c.setting, c.running);
    // outcome holds the error text on failure and is overwritten with the chosen manager's name on
    // success, so a single comparison covers both.
    std::string outcome = chosen.ok() ? "" : chosen.error();
    if (chosen.ok()) outcome = chosen.value() == ServiceManager::Launchd ? "launchd" : "systemd";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(service_manager_to_remove(c.setting, c.running), c.removed);
  }
}

// A temporary place to install into, with recording stand-ins for `chmod` and the service
// managers' commands alone on the search path. Nothing outside its temporary directories is
// touched.
struct InstallSandbox {
  explicit InstallSandbox(ServiceManager manager = ServiceManager::Launchd)
      : targets{manager,
                root.file("usr/local/bin"),
                manager == ServiceManager::Launchd
                    ? root.make_directory("LaunchDaemons") + "/com.vesk.service.plist"
                    : root.make_directory("systemd") + "/vesk-service.service",
                root.make_directory("Application Support") + "/vesk-service/shared-secret",
                commands.search_path(""),
                another_user(),
                "",
                protocol::TrustAnchor{root.path(), ::geteuid()},
                {}} {}

  // Every command of a successful install, in order.
  Lines install_calls() const {
    // For systemd the order is: reload so the new unit is read, enable it, then restart so that a
    // running service picks up the new program.
    if (targets.manager == ServiceManager::Systemd) {
      return {"systemctl daemon-reload", "systemctl enable vesk-service.service",
              "systemctl restart vesk-service.service"};
    }
    // For launchd the order is: bootout any loaded job (a failure here is ignored), bootstrap the
    // written property list, then start the job.
    return {"launchctl bootout system/com.vesk.service",
            "launchctl bootstrap system " + targets.definition_path,
            "launchctl start com.vesk.service"};
  }
  // Every command of an uninstall, in order.
  Lines uninstall_calls() const {
    // For systemd, disable --now stops and disables in one call, and the reload follows it.
    if (targets.manager == ServiceManager::Systemd) {
      return {"systemctl disable --now vesk-service.service", "systemctl daemon-reload"};
    }
    // For launchd, the job is stopped before bootout unloads it.
    return {"launchctl stop com.vesk.service", "launchctl bootout system/com.vesk.service"};
  }

  // Checks the bytes and mode of every installed file and the owner of the secret; the secret must
  // also be accepted by read_secret_file under the sandbox's trust anchor.
  void expect_installed() const {
    const std::string own = platform::current_executable_path().value();
    EXPECT_TRUE(read_bytes(install_path(targets)) == read_bytes(own));
    EXPECT_EQ(permission_bits(install_path(targets)), 0755u);
    // The definition must equal exactly what the manager's steps generate for these paths.
    EXPECT_EQ(read_bytes(targets.definition_path),
              steps_for(targets.manager).definition(install_path(targets), targets.secret_path));
    EXPECT_EQ(permission_bits(targets.definition_path), 0644u);
    EXPECT_TRUE(protocol::read_secret_file(targets.secret_path, targets.anchor).ok());
    EXPECT_EQ(permission_bits(targets.secret_path), 0600u);
    EXPECT_EQ(owner_of(targets.secret_path), targets.secret_owner);
    // The folder made for the secret must be 0755 whatever the umask.
    EXPECT_EQ(permission_bits(root.file("Application Support/vesk-service")), 0755u);
  }

  std::string secret() const { return read_bytes(targets.secret_path); }

  // The private files left behind in the folders an install writes to.
  Lines temporary_files() const {
    // Only names that start with '.' count, since that is how the install names its unfinished
    // copies, as in '.program.' followed by a suffix.
    Lines left;
    const std::string folders[] = {
        targets.bin_dir, std::filesystem::path(targets.definition_path).parent_path().string(),
        std::filesystem::path(targets.secret_path).parent_path().string()};
    for (const std::string& folder : folders) {
      std::error_code missing;
      // The error_code overload gives an empty range, instead of throwing, for a folder that a
      // failing case never made.
      for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        if (entry.path().filename().string().starts_with(".")) left.push_back(entry.path());
      }
    }
    return left;
  }

  // Where the secret's folder is: the chain of trust starts at `root`, which is the tests' own.
  std::string secret_folder() const { return root.file("Application Support/vesk-service"); }
  // Nothing an install writes is there.
  void expect_nothing_written() const {
    EXPECT_FALSE(root.exists("usr/local/bin/vesk-service"));
    EXPECT_FALSE(std::filesystem::exists(targets.definition_path));
    EXPECT_FALSE(root.exists("Application Support/vesk-service/shared-secret"));
    // An empty call list shows that no command ran, so the refusal came before any step of the
    // service manager.
    EXPECT_EQ(commands.calls(), Lines{});
  }

  // Declared before commands and targets, because the initializer of targets depends on it.
  TempDir root;
  // Only chmod, launchctl and systemctl exist on the search path, and each run is recorded as one
  // line of program and arguments.
  StandIns commands{{"chmod", "launchctl", "systemctl"}};
  InstallTargets targets;
};

// Turns the parameter into the test name's suffix, so each instance ends in /Launchd or /Systemd.
std::string name_of(const ::testing::TestParamInfo<ServiceManager>& info) {
  return info.param == ServiceManager::Launchd ? "Launchd" : "Systemd";
}

// What both service managers have in common, run for each.
class InstallerTest : public ::testing::TestWithParam<ServiceManager> {
 protected:
  // Built from the test parameter, so each TEST_P runs once with a launchd sandbox and once with a
  // systemd one.
  InstallSandbox sandbox_{GetParam()};
  LogCapture log_;
};

INSTANTIATE_TEST_SUITE_P(Managers, InstallerTest,
                         ::testing::Values(ServiceManager::Launchd, ServiceManager::Systemd),
                         name_of);

TEST_P(InstallerTest, InstallCreatesTheBinDirectoryAndLoadsTheJob) {
  // The test binary itself is installed, so expect_installed can compare its bytes with the
  // running executable.
  Result<void> installed = install(sandbox_.targets, self_path());
  ASSERT_TRUE(installed.ok()) << installed.error();
  sandbox_.expect_installed();
  EXPECT_EQ(sandbox_.commands.calls(), sandbox_.install_calls());
  // No log line at all is expected, because a clean install warns about nothing.
  EXPECT_EQ(log_.lines(), Lines{});
}

TEST_P(InstallerTest, InstallTwiceReplacesBothFilesAndKeepsTheSecret) {
  // An older program and a 5000-byte definition are already in place. The written definition
  // compares equal only if none of the old bytes remain after it.
  sandbox_.root.make_directory("usr/local/bin");
  sandbox_.root.write_file("usr/local/bin/vesk-service", "an older build");
  std::ofstream(sandbox_.targets.definition_path) << std::string(5000, 'x');
  std::string first_secret;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<void> installed = install(sandbox_.targets, self_path());
    ASSERT_TRUE(installed.ok()) << installed.error();
    sandbox_.expect_installed();
    // The first round's secret is kept so the test can show that the second install leaves it
    // alone.
    if (round == 0) first_secret = sandbox_.secret();
  }
  EXPECT_EQ(sandbox_.secret(), first_secret);
  // Each round runs the full command list, so the expected calls are that list twice.
  Lines twice = sandbox_.install_calls();
  Lines once = sandbox_.install_calls();
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(sandbox_.commands.calls(), twice);
  // Only the installed file is left: no temporary copy remains beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox_.targets.bin_dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_P(InstallerTest, StepsWhoseOutcomeIsIgnoredDoNotChangeTheResult) {
  // Launchd's bootout and start may fail without failing the install. Under systemd, launchctl
  // never runs, so these rules have no effect and the list stays the same.
  sandbox_.commands.fail("launchctl", "bootout", 3, "Boot-out failed: 3: No such process\n");
  sandbox_.commands.fail("launchctl", "start", 113, "Could not find service\n");
  Result<void> installed = install(sandbox_.targets, self_path());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(sandbox_.commands.calls(), sandbox_.install_calls());
}

TEST_P(InstallerTest, ModesHoldWhateverTheUmask) {
  // A umask of 0777 would strip every permission bit from new files, and 0 would leave group and
  // others able to write. Each one is set around a single install in a fresh sandbox.
  for (const mode_t hostile : {mode_t{0777}, mode_t{0}}) {
    SCOPED_TRACE(hostile);
    InstallSandbox sandbox(GetParam());
    // The old umask is restored before any assertion, because an ASSERT returns at once and would
    // leave the hostile umask in place for later tests.
    const mode_t previous = umask(hostile);
    Result<void> installed = install(sandbox.targets, self_path());
    umask(previous);
    ASSERT_TRUE(installed.ok()) << installed.error();
    sandbox.expect_installed();
    // Folders made for the program are root's 0755, never what the umask leaves.
    for (const char* made : {"usr", "usr/local", "usr/local/bin"}) {
      EXPECT_EQ(permission_bits(sandbox.root.file(made)), 0755u) << made;
    }
  }
}

TEST_P(InstallerTest, ASecretThatIsNotValidIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(InstallSandbox&)> arrange;
  };
  // Three doubtful secrets: one that others may read, one too short to be valid, and one that is a
  // symbolic link. Each must give way to a fresh secret.
  const Case cases[] = {
      {"open to others",
       [](InstallSandbox& s) {
         s.root.make_directory("Application Support/vesk-service");
         s.root.write_file("Application Support/vesk-service/shared-secret",
                           "unit-test-secret-28-chars-ok");
         ::chmod(s.targets.secret_path.c_str(), 0644);
       }},
      {"malformed",
       [](InstallSandbox& s) {
         s.root.make_directory("Application Support/vesk-service");
         s.root.write_file("Application Support/vesk-service/shared-secret", "short");
         ::chmod(s.targets.secret_path.c_str(), 0600);
       }},
      {"a link to another file",
       [](InstallSandbox& s) {
         s.root.write_file("elsewhere", "keep me");
         s.root.make_directory("Application Support/vesk-service");
         s.root.make_link("Application Support/vesk-service/shared-secret",
                          s.root.file("elsewhere"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSandbox sandbox(GetParam());
    c.arrange(sandbox);
    Result<void> installed = install(sandbox.targets, self_path());
    ASSERT_TRUE(installed.ok()) << installed.error();
    sandbox.expect_installed();
    // In the link case, the link's target must still hold its text, showing the link was replaced
    // and not written through. In the other cases no such file exists.
    EXPECT_EQ(sandbox.root.read_file("elsewhere"),
              sandbox.root.exists("elsewhere") ? "keep me" : "");
  }
}

TEST(Install, SecretBelongsToTheUserBehindSudoOrAtTheConsole) {
  // Users 501 and 4294967295 exist here, so that only the rules below decide.
  const UserExists exists = [](uid_t user) { return user == 501 || user == 4294967295u; };
  struct Case {
    const char* sudo_uid;
    std::optional<uid_t> console;
    uid_t owner;
  };
  // SUDO_UID wins when it is the decimal uid of an existing user; otherwise the console user wins,
  // else 0, and an empty SUDO_UID counts as unset. '5o1', '-1', an overflowing number and the
  // absent 503 are rejected, and so is 4294967295 even though the lambda accepts it, so the
  // console's 502 is taken.
  const Case cases[] = {
      {"501", std::nullopt, 501}, {"501", 502, 501},        {nullptr, 502, 502},
      {nullptr, std::nullopt, 0}, {"", 502, 502},           {"5o1", std::nullopt, 0},
      {"-1", std::nullopt, 0},    {"99999999999999", 7, 7}, {"503", 502, 502},
      {"503", std::nullopt, 0},   {"4294967295", 502, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sudo_uid != nullptr ? c.sudo_uid : "(unset)");
    EXPECT_EQ(secret_owner_for(c.sudo_uid, c.console, exists), c.owner);
  }
  // The real user database must know uid 0.
  EXPECT_TRUE(user_exists(0));
}

TEST(Install, StopsAtTheFirstFailingStepAndUndoesNothing) {
  const std::string not_found = platform::error_text(ENOENT);
  struct Case {
    const char* name;
    std::function<void(InstallSandbox&)> arrange;
    std::string failure;
    bool copied;        // whether the program was put in place before the failure
    size_t calls_made;  // how many of a successful install's commands ran
    ServiceManager manager = ServiceManager::Launchd;
  };
  constexpr ServiceManager SYSTEMD = ServiceManager::Systemd;
  // Rows follow the install's order: copy the program, write the definition, write the secret,
  // then run the commands. A secret folder that cannot be made stops the install before the copy
  // (copied is false), while a directory at the secret's own path is found only after the program
  // is in place.
  const Case cases[] = {
      {"bin directory is a file",
       [](InstallSandbox& s) { s.root.write_file("usr", "not a directory"); },
       "Copy binary failed: R/usr is not a folder", false, 0},
      {"plist directory missing",
       [](InstallSandbox& s) { s.targets.definition_path = s.root.file("missing/x.plist"); },
       "Write plist failed: " + not_found, true, 0},
      {"plist path is a directory",
       [](InstallSandbox& s) { s.targets.definition_path = s.root.make_directory("taken.plist"); },
       "Write plist failed: " + platform::error_text(EISDIR), true, 0},
      {"unit directory missing",
       [](InstallSandbox& s) { s.targets.definition_path = s.root.file("missing/x.service"); },
       "Write unit failed: " + not_found, true, 0, SYSTEMD},
      {"secret folder cannot be made",
       [](InstallSandbox& s) { s.targets.secret_path = s.root.file("missing/folder/secret"); },
       "Write secret failed: R/missing cannot be opened: " + not_found, false, 0},
      {"secret path is a directory",
       [](InstallSandbox& s) {
         s.root.make_directory("Application Support/vesk-service/shared-secret");
       },
       "Write secret failed: " + platform::error_text(EISDIR), true, 0},
      {"launchctl missing",
       [](InstallSandbox& s) { std::filesystem::remove(s.commands.directory() + "/launchctl"); },
       "launchctl bootstrap failed: " + not_found, true, 0},
      {"bootstrap fails",
       [](InstallSandbox& s) {
         // Bootout and bootstrap are both recorded before this failure, so two of the install's
         // calls ran.
         s.commands.fail("launchctl", "bootstrap", 5, "Bootstrap failed: 5: Input/output error\n");
       },
       "launchctl bootstrap error: Bootstrap failed: 5: Input/output error\n", true, 2},
      {"bootstrap fails with invalid text",
       [](InstallSandbox& s) { s.commands.fail("launchctl", "bootstrap", 1, "bad \xC3("); },
       "launchctl bootstrap error: bad \xEF\xBF\xBD(", true, 2},
      {"systemctl missing",
       [](InstallSandbox& s) { std::filesystem::remove(s.commands.directory() + "/systemctl"); },
       "systemctl daemon-reload failed: " + not_found, true, 0, SYSTEMD},
      {"daemon-reload fails",
       [](InstallSandbox& s) {
         // daemon-reload is the first systemd command, so its failure leaves one call; enable and
         // restart fail after two and three calls.
         s.commands.fail("systemctl", "daemon-reload", 1, "Failed to connect to bus\n");
       },
       "systemctl daemon-reload error: Failed to connect to bus\n", true, 1, SYSTEMD},
      {"enable fails",
       [](InstallSandbox& s) {
         s.commands.fail("systemctl", "enable", 1, "Failed to enable unit\n");
       },
       "systemctl enable error: Failed to enable unit\n", true, 2, SYSTEMD},
      {"restart fails",
       [](InstallSandbox& s) {
         s.commands.fail("systemctl", "restart", 1, "Job for vesk-service.service failed.\n");
       },
       "systemctl restart error: Job for vesk-service.service failed.\n", true, 3, SYSTEMD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSandbox sandbox(c.manager);
    c.arrange(sandbox);
    Result<void> installed = install(sandbox.targets, self_path());
    ASSERT_FALSE(installed.ok());
    std::string failure = c.failure;
    // 'R' in an expected message stands for the sandbox root, so 'R/usr' becomes the temporary
    // path followed by '/usr'.
    if (const std::size_t at = failure.find(": R/"); at != std::string::npos) {
      failure.replace(at + 2, 1, sandbox.root.path());
    }
    EXPECT_EQ(installed.error(), failure);
    Lines expected = sandbox.install_calls();
    // Cutting the full list down to calls_made keeps exactly the commands recorded before the
    // failure. With launchctl removed nothing is recorded, and because the bootout failure is
    // ignored, bootstrap becomes the reported error.
    expected.resize(c.calls_made);
    EXPECT_EQ(sandbox.commands.calls(), expected);
    // A copy that was made stays in place, and no temporary file is left in any folder.
    EXPECT_EQ(sandbox.root.exists("usr/local/bin/vesk-service"), c.copied);
    // Checked in every case: a failure never leaves a dot-file in the bin, definition or secret
    // folder.
    EXPECT_EQ(sandbox.temporary_files(), Lines{});
  }
}

// A program that cannot be read whole is not put in place, and its half copy goes.
TEST(Install, AFailedCopyLeavesNoTemporaryFile) {
  InstallSandbox sandbox;
  // A directory stands in for the program, so reading it fails with EISDIR.
  const std::string unreadable = sandbox.root.make_directory("not-a-program");
  Result<void> installed = install(sandbox.targets, unreadable);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Copy binary failed: " + platform::error_text(EISDIR));
  // Neither the program nor any temporary copy of it may remain.
  EXPECT_FALSE(sandbox.root.exists("usr/local/bin/vesk-service"));
  EXPECT_EQ(sandbox.temporary_files(), Lines{});
}

// Whatever install writes is private from the moment it exists, not only once it is complete:
// while the copy waits for its source, the file being filled is there, mode 0600.
TEST(InstalledFiles, AFileIsPrivateFromTheMomentItIsMade) {
  const TempDir dir;
  // A FIFO as the source keeps the copy waiting, since it cannot finish until this test writes to
  // the other end and closes it.
  ASSERT_EQ(::mkfifo(dir.file("source").c_str(), 0600), 0);
  // copy_file takes the destination folder as an open descriptor, plus a name inside that folder.
  const platform::FileDescriptor folder = platform::open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.valid());
  // Starts as a failure, so a thread that never assigns it fails the later check.
  Result<void> copied = fail("not run");
  std::thread copying(
      [&] { copied = copy_file(dir.file("source"), folder.get(), "program", 0755); });
  // Opening a FIFO's write end blocks until the copying thread opens the read end, which lets both
  // sides go on.
  platform::FileDescriptor source = platform::open_file(dir.file("source"), O_WRONLY);
  ASSERT_TRUE(source.valid());
  std::string temporary;
  // Polls the folder for a name that starts with '.program.'; it must appear while the source has
  // not yet sent any data.
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(".program.")) {
        temporary = entry.path().string();
      }
    }
    return !temporary.empty();
  }));
  // The unfinished file is 0600 even though the final mode asked for is 0755.
  EXPECT_EQ(permission_bits(temporary), 0600u);
  ASSERT_TRUE(platform::write_all(source.get(), std::string_view("bytes")).ok());
  // Closing the write end gives the copy end of file, so it can complete.
  source.reset();
  copying.join();
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(permission_bits(dir.file("program")), 0755u);
  EXPECT_EQ(read_bytes(dir.file("program")), "bytes");
  // The temporary file was renamed into place and not left beside the program.
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// A folder above the program root runs, or above its job definition, that someone else could
// change would let them replace what root runs: checked before anything is written. The
// program's folder may be the installing user's (a package manager may have given it to them),
// the definition's only root's; a group may write either only where it is one of the groups
// named for the install.
TEST(InstallProgram, FoldersAboveTheProgramAndTheDefinitionAreChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders away needs root";
  constexpr uid_t USER = 4242;
  constexpr gid_t USERS_GROUP = 4242;
  constexpr uid_t STRANGER = 4343;
  struct Case {
    const char* name;
    std::function<void(InstallSandbox&)> arrange;
    std::string refusal;  // empty: installed; "R" stands for the sandbox's root
  };
  // Makes usr/local/bin for a case and returns its path.
  const auto bin = [](InstallSandbox& s) { return s.root.make_directory("usr/local/bin"); };
  const Case cases[] = {
      {"the program's folder another user's",
       [&](InstallSandbox& s) { ASSERT_EQ(::chown(bin(s).c_str(), STRANGER, 0), 0); },
       "Copy binary failed: R/usr/local/bin is owned by uid 4343"},
      {"the program's folder the user's, writable by the user's group",
       [&](InstallSandbox& s) {
         // Owned by USER with group USERS_GROUP, which is one of the writing groups, so mode 0775
         // is allowed.
         ASSERT_EQ(::chown(bin(s).c_str(), USER, USERS_GROUP), 0);
         ASSERT_EQ(::chmod(s.targets.bin_dir.c_str(), 0775), 0);
       },
       ""},
      {"the program's folder writable by another group",
       [&](InstallSandbox& s) {
         // Owned by USER but with group STRANGER, which is not a writing group, so group write is
         // refused.
         ASSERT_EQ(::chown(bin(s).c_str(), USER, STRANGER), 0);
         ASSERT_EQ(::chmod(s.targets.bin_dir.c_str(), 0775), 0);
       },
       "Copy binary failed: R/usr/local/bin is writable by group 4343"},
      {"a folder above the program's writable by others",
       [&](InstallSandbox& s) {
         bin(s);
         // Only the folder above the program's is open to everyone; folders higher up the path are
         // checked as well.
         ASSERT_EQ(::chmod(s.root.file("usr/local").c_str(), 0777), 0);
       },
       "Copy binary failed: R/usr/local is writable by others"},
      {"a link at the program's folder",
       [](InstallSandbox& s) {
         s.root.make_directory("usr/local");
         s.root.make_directory("elsewhere");
         // A symbolic link in place of the bin folder is refused rather than followed.
         s.root.make_link("usr/local/bin", s.root.file("elsewhere"));
       },
       "Copy binary failed: R/usr/local/bin is a symbolic link"},
      {"the definition's folder the user's",
       [](InstallSandbox& s) {
         const std::string folder =
             std::filesystem::path(s.targets.definition_path).parent_path().string();
         // The definition's folder must belong to root, even though the program's folder may
         // belong to USER.
         ASSERT_EQ(::chown(folder.c_str(), USER, 0), 0);
       },
       "Write plist failed: R/LaunchDaemons is owned by uid 4242"},
      {"the definition's folder writable by root's group",
       [](InstallSandbox& s) {
         const std::string folder =
             std::filesystem::path(s.targets.definition_path).parent_path().string();
         // Group write is allowed here because the folder's group is root's, and 0 is among the
         // writing groups.
         ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSandbox sandbox;
    // USER is the installing user, whose folder the program's may be; root's group 0 and
    // USERS_GROUP are the groups that may write.
    sandbox.targets.secret_owner = USER;
    sandbox.targets.writing_groups = {0, USERS_GROUP};
    c.arrange(sandbox);
    Result<void> installed = install(sandbox.targets, self_path());
    if (c.refusal.empty()) {
      ASSERT_TRUE(installed.ok()) << installed.error();
      sandbox.expect_installed();
      // The installed program belongs to the installing process's effective user, not to the owner
      // of its folder.
      EXPECT_EQ(owner_of(install_path(sandbox.targets)), ::geteuid());
      continue;
    }
    ASSERT_FALSE(installed.ok());
    std::string refusal = c.refusal;
    // 'R' marks the sandbox root and is replaced as in the failure table.
    refusal.replace(refusal.find(": R/") + 2, 1, sandbox.root.path());
    EXPECT_EQ(installed.error(), refusal);
    // A refusal comes before the copy, before any file is written and before any command runs.
    sandbox.expect_nothing_written();
  }
}

// The install's walks read each folder's ACL as well: the program's folder may be written by the
// install user and the groups named for the install, the definition's and the secret's by root
// alone; what the mask takes away is not granted, and the mask alone grants nothing.
TEST(InstallProgram, AnAclThatLetsAStrangerWriteAFolderStopsTheInstall) {
  constexpr gid_t WRITING_GROUP = 4242;
  // The install user as a decimal string, for both the ACL entries and the expected messages.
  const std::string user = std::to_string(another_user());
  struct Case {
    const char* name;
    const char* folder;   // below the sandbox's root
    std::string entries;  // for setfacl -m
    std::string refusal;  // empty: installed; "R" stands for the sandbox's root
  };
  // A named user or group with write permission stops the install, except the install user or a
  // writing group on the program's folder; the definition's and the secret's folders refuse even
  // those. A mask of r-x takes away an entry's write, and a mask entry on its own grants nothing.
  const Case cases[] = {
      {"a named user with write on the program's folder", "usr/local/bin", "u:4343:rwx",
       "Copy binary failed: R/usr/local/bin lets uid 4343 write through an ACL"},
      {"the install user with write on the program's folder", "usr/local/bin", "u:" + user + ":rwx",
       ""},
      {"a named group outside the writing groups on a folder above the program's", "usr",
       "g:4343:rwx", "Copy binary failed: R/usr lets group 4343 write through an ACL"},
      {"a writing group on the program's folder", "usr/local/bin", "g:4242:rwx", ""},
      {"a named user with write whose mask takes it away", "usr/local/bin", "u:4343:rwx,m::r-x",
       ""},
      {"a mask only on the program's folder", "usr/local/bin", "m::rwx", ""},
      {"the install user with write on the definition's folder", "LaunchDaemons",
       "u:" + user + ":rwx",
       "Write plist failed: R/LaunchDaemons lets uid " + user + " write through an ACL"},
      {"a writing group on the secret's folder", "Application Support/vesk-service", "g:4242:rwx",
       "Write secret failed: R/Application Support/vesk-service lets group 4242 write through an "
       "ACL"},
      {"a mask only on the secret's folder", "Application Support/vesk-service", "m::rwx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSandbox sandbox;
    // In these cases root's group 0 and 4242 are the writing groups.
    sandbox.targets.writing_groups = {0, WRITING_GROUP};
    const std::string folder = sandbox.root.file(c.folder);
    // The folder is made here with mode 0755, so only the ACL can grant a write.
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // set_acl returns a reason when ACLs cannot be set on this system, and the test skips.
    if (auto reason = testing::set_acl(folder, c.entries)) GTEST_SKIP() << *reason;
    Result<void> installed = install(sandbox.targets, self_path());
    // The secret's folder made by the test keeps its ACL, so expect_installed's 0755 check on it
    // would not hold; only the secret itself is checked.
    if (c.refusal.empty() && folder == sandbox.secret_folder()) {
      // Kept as it was: its mode's group bits show the mask.
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_TRUE(
          protocol::read_secret_file(sandbox.targets.secret_path, sandbox.targets.anchor).ok());
      continue;
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(installed.ok()) << installed.error();
      sandbox.expect_installed();
      continue;
    }
    std::string refusal = c.refusal;
    refusal.replace(refusal.find(": R/") + 2, 1, sandbox.root.path());
    // A wrong success shows up as 'installed', so the mismatch says what actually happened.
    EXPECT_EQ(installed.ok() ? "installed" : installed.error(), refusal);
    sandbox.expect_nothing_written();
  }
}

// A secret whose ACL lets another user read it is not kept: a fresh one, without that ACL,
// replaces it.
TEST(InstallSecret, ASecretOthersMayReadThroughAnAclIsReplaced) {
  InstallSandbox sandbox;
  const std::string planted = "unit-test-secret-28-chars-ok";
  sandbox.root.make_directory("Application Support/vesk-service");
  sandbox.root.write_file("Application Support/vesk-service/shared-secret", planted);
  // Mode 0600 and the right owner leave the ACL entry as the only doubtful thing. Without root,
  // another_user() is the caller itself, so this chown needs no privilege.
  ASSERT_EQ(::chmod(sandbox.targets.secret_path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(sandbox.targets.secret_path.c_str(), sandbox.targets.secret_owner,
                    static_cast<gid_t>(-1)),
            0);
  if (auto reason = testing::set_acl(sandbox.targets.secret_path, "u:4343:r")) {
    GTEST_SKIP() << *reason;
  }
  Result<void> installed = install(sandbox.targets, self_path());
  ASSERT_TRUE(installed.ok()) << installed.error();
  sandbox.expect_installed();
  // A fresh value must have replaced the planted one.
  EXPECT_NE(sandbox.secret(), planted);
}

// Users and groups as a case needs them, instead of the machine's.
class FakeUsers final : public platform::UserDatabase {
 public:
  // Records are searched in order and the first match wins, so a list may hold several names for
  // one uid.
  FakeUsers(std::vector<platform::UserRecord> users, std::vector<platform::GroupRecord> groups)
      : users_(std::move(users)), groups_(std::move(groups)) {}

  std::optional<platform::UserRecord> user(uid_t uid) const override {
    for (const platform::UserRecord& user : users_) {
      if (user.uid == uid) return user;
    }
    return std::nullopt;
  }
  std::optional<platform::GroupRecord> group(gid_t gid) const override {
    for (const platform::GroupRecord& group : groups_) {
      if (group.gid == gid) return group;
    }
    return std::nullopt;
  }
  // The name must match exactly, including case.
  std::optional<platform::GroupRecord> group_named(std::string_view name) const override {
    for (const platform::GroupRecord& group : groups_) {
      if (group.name == name) return group;
    }
    return std::nullopt;
  }
  // Hands back every user, so a rule that checks whether other users share a group can scan all of
  // them.
  std::vector<platform::UserRecord> users() const override { return users_; }

 private:
  std::vector<platform::UserRecord> users_;
  std::vector<platform::GroupRecord> groups_;
};

// Administrators' groups are known by name wherever they are numbered, staff only where
// /usr/local is its own, and the install user's group only while no one else is in it.
TEST(InstallProgram, OnlyGroupsOfAdministratorsOrTheUsersOwnMayWrite) {
  if (auto reason = testing::linux_only("the administrators' groups of Linux")) {
    GTEST_SKIP() << *reason;
  }
  constexpr uid_t ALICE = 1000;
  const platform::UserRecord alice{"alice", ALICE, 1000};
  const platform::UserRecord root{"root", 0, 0};
  const platform::GroupRecord root_group{"root", 0, {}};
  const platform::GroupRecord alices{"alice", 1000, {}};
  struct Case {
    const char* name;
    std::vector<platform::UserRecord> users;
    std::vector<platform::GroupRecord> groups;
    std::optional<gid_t> local_group;  // the group of /usr/local
    uid_t installing;
    std::vector<gid_t> writing;
  };
  // The expected lists show the order of the result: 0 first, then sudo, wheel and admin by name,
  // then staff when its gid is the group of /usr/local, then the user's own group. That last group
  // counts only when it bears the user's name, lists no other member and is no other uid's primary
  // group.
  const Case cases[] = {
      {"no administrators' group", {root, alice}, {root_group, alices}, 0, ALICE, {0, 1000}},
      {"sudo, wheel and admin by name, whatever their numbers",
       {root, alice},
       {root_group, alices, {"admin", 120, {"carol"}}, {"wheel", 10, {}}, {"sudo", 27, {"bob"}}},
       0,
       ALICE,
       {0, 27, 10, 120, 1000}},
      {"staff at 50 is an ordinary group",
       {root, alice},
       {root_group, alices, {"staff", 50, {}}},
       0,
       ALICE,
       {0, 1000}},
      {"staff where /usr/local is its own",
       {root, alice},
       {root_group, alices, {"staff", 50, {}}},
       50,
       ALICE,
       {0, 50, 1000}},
      {"staff at another number where /usr/local is its own",
       {root, alice},
       {root_group, alices, {"staff", 77, {}}},
       77,
       ALICE,
       {0, 77, 1000}},
      {"another group where /usr/local is at 50",
       {root, alice},
       {root_group, alices, {"users", 50, {"bob"}}},
       50,
       ALICE,
       {0, 1000}},
      {"/usr/local is missing",
       {root, alice},
       {root_group, alices, {"staff", 50, {}}},
       std::nullopt,
       ALICE,
       {0, 1000}},
      {"the user's group lists only the user",
       {root, alice},
       {root_group, {"alice", 1000, {"alice"}}},
       0,
       ALICE,
       {0, 1000}},
      {"the user's group lists another member",
       {root, alice},
       {root_group, {"alice", 1000, {"alice", "bob"}}},
       0,
       ALICE,
       {0}},
      {"the user's group is another user's primary group",
       {root, alice, {"bob", 1001, 1000}},
       {root_group, alices},
       0,
       ALICE,
       {0}},
      {"another name of the same user shares the group",
       {root, alice, {"alice2", ALICE, 1000}},
       {root_group, alices},
       0,
       ALICE,
       {0, 1000}},
      {"a primary group named otherwise",
       {root, {"alice", ALICE, 100}},
       {root_group, {"users", 100, {}}},
       0,
       ALICE,
       {0}},
      {"a primary group missing from the database", {root, alice}, {root_group}, 0, ALICE, {0}},
      {"an unknown user", {root}, {root_group, {"sudo", 27, {}}}, 0, 4242, {0, 27}},
      {"root", {root, alice}, {root_group, alices, {"wheel", 0, {}}}, 0, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeUsers users(c.users, c.groups);
    // In the 'root' row, wheel is at gid 0 and root's own group is 0, yet 0 appears only once.
    EXPECT_EQ(protocol::writing_groups_for(c.installing, users, c.local_group), c.writing);
  }
}

// The secret's folder is worked on from the folder above it: a link there is replaced, never
// followed; a real folder that is not root's alone stops the install before anything is written.
TEST(InstallSecret, FolderThatIsNotRootsAloneIsReplacedOrRefused) {
  // Cases that need root are skipped one at a time, so the others still run without it.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(InstallSandbox&)> arrange;
    std::string refusal;  // empty: installed; "F" stands for the secret's folder
  };
  const Case cases[] = {
      {"a link to another folder", false,
       [](InstallSandbox& s) {
         s.root.make_directory("elsewhere");
         s.root.write_file("elsewhere/shared-secret", "unit-test-secret-28-chars-ok");
         ::chmod(s.root.file("elsewhere/shared-secret").c_str(), 0600);
         // A link stands where the secret's folder should be; install must put a real folder in
         // its place and leave the target's secret alone.
         s.root.make_link("Application Support/vesk-service", s.root.file("elsewhere"));
       },
       ""},
      {"a link to nowhere", false,
       [](InstallSandbox& s) {
         // A dangling link is replaced in the same way.
         s.root.make_link("Application Support/vesk-service", s.root.file("nowhere"));
       },
       ""},
      {"writable by others", false,
       [](InstallSandbox& s) {
         ::chmod(s.root.make_directory("Application Support/vesk-service").c_str(), 0777);
       },
       "F is writable by others"},
      {"its parent writable by its group", false,
       [](InstallSandbox& s) { ::chmod(s.root.file("Application Support").c_str(), 0775); },
       "R/Application Support is writable by its group"},
      {"a link above it", false,
       [](InstallSandbox& s) {
         // The parent folder is moved away and a link to it is put in its place.
         std::filesystem::rename(s.root.file("Application Support"), s.root.file("real"));
         s.root.make_link("Application Support", s.root.file("real"));
       },
       "R/Application Support is a symbolic link"},
      {"another user's folder", true,
       [](InstallSandbox& s) {
         ::chown(s.root.make_directory("Application Support/vesk-service").c_str(), 4242, 0);
       },
       "F is owned by uid 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints the reason and goes on instead of calling GTEST_SKIP, so the remaining cases still
    // run.
    if (c.needs_root && !root) {
      std::cout << "skipped: " << c.name << " needs root to give a folder away\n";
      continue;
    }
    InstallSandbox sandbox;
    c.arrange(sandbox);
    Result<void> installed = install(sandbox.targets, self_path());
    if (c.refusal.empty()) {
      ASSERT_TRUE(installed.ok()) << installed.error();
      sandbox.expect_installed();
      struct stat folder {};
      // lstat is used, so a link left in place would show as a link and not as a folder.
      ASSERT_EQ(::lstat(sandbox.secret_folder().c_str(), &folder), 0);
      EXPECT_TRUE(S_ISDIR(folder.st_mode));
      // Only in the first case: the folder the link pointed to still holds its old secret.
      if (sandbox.root.exists("elsewhere")) {
        EXPECT_EQ(sandbox.root.read_file("elsewhere/shared-secret"),
                  "unit-test-secret-28-chars-ok");
      }
      continue;
    }
    ASSERT_FALSE(installed.ok());
    std::string refusal = c.refusal;
    // 'F' is replaced first; the result starts with '/', so the 'R' check cannot match it a second
    // time.
    if (refusal.starts_with("F")) refusal.replace(0, 1, sandbox.secret_folder());
    if (refusal.starts_with("R")) refusal.replace(0, 1, sandbox.root.path());
    EXPECT_EQ(installed.error(), "Write secret failed: " + refusal);
    sandbox.expect_nothing_written();
  }
}

// A secret is kept only when nothing about it is doubtful; otherwise a fresh one replaces it.
TEST(InstallSecret, OnlyAnUndoubtedSecretIsKept) {
  const std::string valid = "unit-test-secret-28-chars-ok";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(InstallSandbox&)> arrange;
    bool kept;
  };
  // Places a valid secret followed by a newline, with the given mode and owned by the secret
  // owner. The chown result is dropped on purpose.
  const auto place = [&valid](InstallSandbox& s, mode_t mode) {
    s.root.make_directory("Application Support/vesk-service");
    s.root.write_file("Application Support/vesk-service/shared-secret", valid + "\n");
    ::chmod(s.targets.secret_path.c_str(), mode);
    (void)!::chown(s.targets.secret_path.c_str(), s.targets.secret_owner, static_cast<gid_t>(-1));
  };
  // Only the valid case, a single-name 0600 file owned by the secret owner, is kept. A read-only
  // mode, a second hard link or another owner each bring in a fresh secret.
  const Case cases[] = {
      {"valid", false, [&](InstallSandbox& s) { place(s, 0600); }, true},
      {"read-only", false, [&](InstallSandbox& s) { place(s, 0400); }, false},
      {"a second name", false,
       [&](InstallSandbox& s) {
         place(s, 0600);
         ::link(s.targets.secret_path.c_str(), s.root.file("second-name").c_str());
       },
       false},
      {"another user's", true,
       [&](InstallSandbox& s) {
         place(s, 0600);
         (void)!::chown(s.targets.secret_path.c_str(), 4242, static_cast<gid_t>(-1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "skipped: " << c.name << " needs root to give a file away\n";
      continue;
    }
    InstallSandbox sandbox;
    c.arrange(sandbox);
    Result<void> installed = install(sandbox.targets, self_path());
    ASSERT_TRUE(installed.ok()) << installed.error();
    sandbox.expect_installed();
    // kept is decided from the whole content, trailing newline included.
    EXPECT_EQ(sandbox.secret() == valid + "\n", c.kept) << sandbox.secret();
  }
}

TEST(InstallSecret, TheBuildsOwnSecretIsWrittenOverAnotherValue) {
  const std::string built_in = "built-in-secret-of-28-chars!";
  InstallSandbox sandbox;
  // With a built-in secret set, install writes it even over a valid existing secret, and writes it
  // again, newline added, on the second round.
  sandbox.targets.built_in_secret = built_in;
  sandbox.root.make_directory("Application Support/vesk-service");
  sandbox.root.write_file("Application Support/vesk-service/shared-secret",
                          "unit-test-secret-28-chars-ok\n");
  ::chmod(sandbox.targets.secret_path.c_str(), 0600);
  (void)!::chown(sandbox.targets.secret_path.c_str(), sandbox.targets.secret_owner,
                 static_cast<gid_t>(-1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<void> installed = install(sandbox.targets, self_path());
    ASSERT_TRUE(installed.ok()) << installed.error();
    sandbox.expect_installed();
    EXPECT_EQ(sandbox.secret(), built_in + "\n");
  }
}

TEST_P(InstallerTest, UninstallUnloadsTheJobAndDeletesTheFiles) {
  // Installing first gives uninstall something to remove.
  ASSERT_TRUE(install(sandbox_.targets, self_path()).ok());
  uninstall(sandbox_.targets);
  EXPECT_FALSE(std::filesystem::exists(install_path(sandbox_.targets)));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.targets.definition_path));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.targets.secret_path));
  // The secret's folder goes too, not only the file in it.
  EXPECT_FALSE(sandbox_.root.exists("Application Support/vesk-service"));
  Lines expected = sandbox_.install_calls();
  const Lines removal = sandbox_.uninstall_calls();
  expected.insert(expected.end(), removal.begin(), removal.end());
  EXPECT_EQ(sandbox_.commands.calls(), expected);
  EXPECT_EQ(log_.lines(), Lines{});
}

TEST_P(InstallerTest, UninstallWithNothingInstalledPassesOverEveryFailure) {
  for (const char* program : {"launchctl", "systemctl"}) {
    // The first steps of both managers fail, but only the commands of the sandbox's own manager
    // actually run.
    for (const char* first : {"stop", "bootout", "disable", "daemon-reload"}) {
      sandbox_.commands.fail(program, first, 3, "Could not find service\n");
    }
  }
  // Every failure is passed over: all the commands still run in order and nothing is logged.
  uninstall(sandbox_.targets);
  EXPECT_EQ(sandbox_.commands.calls(), sandbox_.uninstall_calls());
  for (const char* program : {"launchctl", "systemctl"}) {
    // With the manager's commands removed they cannot even start, and that is passed over as well.
    std::filesystem::remove(sandbox_.commands.directory() + "/" + program);
  }
  uninstall(sandbox_.targets);  // not even the manager's command: still nothing to report
  EXPECT_EQ(log_.lines(), Lines{});
}

}  // namespace
}  // namespace vesk_service::installer
