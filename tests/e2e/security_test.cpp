// The built service as another local user meets it: where its secret comes from and where it
// does not go, what a client can make it write to its log, and how it bears being starved of
// descriptors or started without its standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/secret.h"
#include "support/framing.h"
#include "support/linux_only.h"
#include "support/report_lines.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"
#include "support/wait.h"

namespace vesk_service::testing {
namespace {

const std::string SERVICE = VESK_SERVICE_BINARY;
const std::string CTL = VESK_CTL_BINARY;

std::string version_reply(const std::string& id) {
  return frame("{\"id\":\"" + id +
               "\",\"success\":true,\"message\":\"OK\",\"data\":{\"protocol\":2,\"version\":"
               "\"1.3.39\"}}");
}

bool secret_file_exists() {
  struct stat info {};
  return ::lstat(std::string(protocol::SECRET_PATH).c_str(), &info) == 0 ||
         ::lstat(std::string(protocol::SYSTEMD_SECRET_PATH).c_str(), &info) == 0;
}

TEST(Secret, WithoutAnySourceTheServiceAndTheClientSayWhereTheyLooked) {
  if (secret_file_exists()) GTEST_SKIP() << "this machine has an installed secret file";
  // Where a systemd install keeps it comes second, on Linux.
  const std::string fallback = protocol::default_secret_sources().fallback_path;
  const std::string missing = std::string(protocol::SECRET_PATH) +
                              " cannot be read: " + platform::error_text(ENOENT) +
                              (fallback.empty() ? "" : "; nor can " + fallback);
  ServiceProcess service(SERVICE, {}, {{"VESK_SERVICE_SECRET", UNSET}});
  std::optional<int> status = service.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(service.raw_log(),
            "vesk-service: no shared secret: VESK_SERVICE_SECRET is not set and " + missing + "\n");

  ProgramOutcome client = run_program(CTL, {"--socket", service.socket_path(), "status"}, {});
  EXPECT_EQ(client.exit_code, 2);
  EXPECT_EQ(client.err, "vesk-ctl: no shared secret: VESK_SERVICE_SECRET is not set and " +
                            missing +
                            "; install the service, or set VESK_SERVICE_SECRET to its "
                            "secret\n");
}

// Starts the child report as the core (the configuration test runs it too) with its log file in
// `dir`, and returns what the core reported there; the stand-in answers for `pkill`.
std::string child_report(const ServiceProcess& service, const TempDir& dir) {
  const std::string payload = "{\"bin_path\":\"" + std::string(VESK_CHILD_REPORT) +
                              "\",\"config_dir\":\"" + dir.path() + "\",\"log_file\":\"" +
                              dir.file("core.log") + "\"}";
  EXPECT_EQ(send_and_read(service.socket_path(),
                          frame(signed_request("c", now_seconds(), "StartClash", payload))),
            frame("{\"id\":\"c\",\"success\":true,\"message\":\"Clash started\",\"data\":null}"));
  EXPECT_TRUE(
      wait_until([&] { return report_line(dir.read_file("core.log"), "env") != "missing"; }));
  return dir.read_file("core.log");
}

// The configuration test's report, which it gives as the reason it failed.
std::string test_report(const ServiceProcess& service, const TempDir& dir) {
  dir.write_file("report-test", "");
  const std::string payload = "{\"bin_path\":\"" + std::string(VESK_CHILD_REPORT) +
                              "\",\"config_dir\":\"" + dir.path() + "\",\"log_file\":\"" +
                              dir.file("core.log") + "\"}";
  const std::string reply = send_and_read(
      service.socket_path(), frame(signed_request("t", now_seconds(), "StartClash", payload)));
  std::filesystem::remove(dir.file("report-test"));
  const std::string start = "\"message\":\"Config validation failed: ";
  const std::size_t at = reply.find(start);
  if (at == std::string::npos) return reply;
  // The report's line feeds arrive escaped in the reply.
  std::string report = reply.substr(at + start.size());
  for (std::size_t escaped = report.find("\\n"); escaped != std::string::npos;
       escaped = report.find("\\n", escaped)) {
    report.replace(escaped, 2, "\n");
  }
  return report;
}

// Neither the secret nor where it lies, nor what the service manager gave the service, reaches
// a child: not the configuration test, not the core.
TEST(Secret, NoChildInheritsItOrItsPath) {
  const TrustedDir trusted;
  if (!trusted.made()) GTEST_SKIP() << trusted.reason();
  const std::string file = trusted.write_secret("shared-secret", TEST_SECRET, ::geteuid());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // What the service manager gives the service is the service's alone, too.
  const TempDir manager;
  std::map<std::string, std::string> from_manager = {{"NOTIFY_SOCKET", manager.file("notify")},
                                                     {"JOURNAL_STREAM", "1:1"}};
  std::map<std::string, std::string> from_file = from_manager;
  from_file.insert({{"VESK_SERVICE_SECRET", UNSET}, {"VESK_SERVICE_SECRET_FILE", file}});
  const Case cases[] = {
      {"the secret in the environment", from_manager},
      {"the secret in a file", from_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(SERVICE, {}, c.env);
    ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
    TempDir dir;
    for (const std::string& report : {test_report(service, dir), child_report(service, dir)}) {
      const std::string names = report_line(report, "env") + " ";
      EXPECT_NE(names.find(" VESK_LOG "), std::string::npos) << report;
      for (const char* hidden : {" VESK_SERVICE_SECRET ", " VESK_SERVICE_SECRET_FILE ",
                                 " NOTIFY_SOCKET ", " JOURNAL_STREAM "}) {
        EXPECT_EQ(names.find(hidden), std::string::npos) << names;
      }
      // Nor does it inherit the listening socket or the client's connection.
      EXPECT_EQ(report_line(report, "fds"), " 0 1 2");
    }
  }
}

// A launcher may leave descriptors open (a shell's redirection, a supervisor's pipe): none of
// them may reach the configuration test or the core, which run as root.
TEST(Secret, NoDescriptorTheLauncherLeftOpenReachesAChild) {
  ServiceProcess service("/bin/sh", {"-c", "exec 7</dev/null 9>/dev/null; exec \"$0\"", SERVICE});
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  TempDir dir;
  EXPECT_EQ(report_line(child_report(service, dir), "fds"), " 0 1 2");
}

TEST(Log, ControlCharactersFromAClientAreEscaped) {
  ServiceProcess service(SERVICE);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const std::string body =
      "{\"id\":\"a\",\"timestamp\":1,\"command\":\"X\\r\\u001b[2J" + std::string(1000, 'y') + "\"";
  EXPECT_EQ(send_and_read(service.socket_path(), frame(body)), "");
  ASSERT_TRUE(service.wait_for_lines(3));
  EXPECT_EQ(
      service.log_lines().back(),
      "WARN  vesk_service::ipc_server] IPC error: Parse request: unknown variant `X\\u{d}\\u{1b}"
      "[2J" +
          std::string(250, 'y') +
          "...(750 more bytes)`, expected one of `StartClash`, `StopClash`, `GetStatus`, "
          "`GetVersion` at line 1 column 1048");
}

TEST(Loop, ClosedStandardStreamsNeverCarryLogLinesToAClient) {
  // Started with its output and error closed, the service would otherwise hand those numbers to
  // its listening socket and its first connection, and write its log into that connection.
  ServiceProcess service("/bin/sh", {"-c", "exec \"$0\" >&- 2>&-", SERVICE});
  ASSERT_TRUE(wait_until([&] { return connect_unix(service.socket_path()).valid(); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(send_and_read(service.socket_path(), frame("not json")), "");
  EXPECT_EQ(
      send_and_read(service.socket_path(), frame(signed_request("s", now_seconds(), "GetVersion"))),
      version_reply("s"));
  EXPECT_TRUE(service.running());
}

// How often the loop tries again is the request loop's own test, on a clock it moves; here the
// real service out of descriptors says so, and serves again once it has them back.
TEST(Loop, OutOfDescriptorsTheServiceSaysSoAndRecovers) {
  if (auto reason = linux_only("prlimit (util-linux) to limit another process's descriptors")) {
    GTEST_SKIP() << *reason;
  }
  ServiceProcess service(SERVICE);
  ASSERT_TRUE(service.wait_for_log("IPC server listening on"));
  const auto limit = [&](const char* nofile) {
    return run_program("/usr/bin/prlimit", {"--pid", std::to_string(service.pid()), nofile}, {});
  };
  // Once it listens, no new descriptor is allowed it (the soft limit only, so that it can be
  // raised again): every accept fails.
  const ProgramOutcome limited = limit("--nofile=3:");
  if (limited.exit_code != 0) GTEST_SKIP() << "prlimit cannot limit the service: " << limited.err;
  // The accept the idle service already waits in took its descriptor before the limit fell, so
  // the first connection still gets in; the second finds none.
  const platform::FileDescriptor first = connect_unix(service.socket_path());
  const platform::FileDescriptor second = connect_unix(service.socket_path());
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(service.wait_for_log("ERROR vesk_service::ipc_server] IPC accept error: " +
                                   platform::error_text(EMFILE)));
  ASSERT_EQ(limit("--nofile=256:").exit_code, 0);
  EXPECT_EQ(
      send_and_read(service.socket_path(), frame(signed_request("s", now_seconds(), "GetVersion"))),
      version_reply("s"));
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace vesk_service::testing
