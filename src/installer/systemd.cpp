/*
 * Writes the systemd unit and runs the systemctl commands around it. The unit carries the program
 * on ExecStart and the secret's path in VESK_SERVICE_SECRET_FILE. load runs daemon-reload, enable
 * and restart in that order and stops at the first failure. unload disables and stops the unit in
 * one command, and forget reloads systemd once the unit file is deleted.
 */
#include "installer/systemd.h"

namespace vesk_service::installer {

// Program and secret path go into the text as given. StartLimitIntervalSec=0 with Restart=always
// and RestartSec=2 means the service is started again 2 seconds after each end, with no cap on how
// often.
std::string unit_text(std::string_view program, std::string_view secret_path) {
  std::string text =
      "[Unit]\n"
      "Description=vesk-service, the privileged helper that runs the proxy core\n"
      "# Restarted however often it ends, as a LaunchDaemon is kept alive.\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "# Started once the service says it is ready (its socket listens), so systemctl start and\n"
      "# restart return only then.\n"
      "Type=notify\n"
      "ExecStart=";
  text.append(program);
  text.append(
      "\n"
      "Environment=VESK_SERVICE_SECRET_FILE=");
  text.append(secret_path);
  text.append(
      "\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "# The socket must be the machine's /tmp/vesk-service.sock, not one in a private /tmp.\n"
      "PrivateTmp=no\n"
      "# Hardening that leaves alone what a core started as root does with networks, routes,\n"
      "# files and its own children. Left out on purpose: ProtectClock= (before systemd 252 it\n"
      "# also closes /dev/net/tun), ProtectKernelTunables= (a core may set routing sysctls), and\n"
      "# any limit on address families, system-call architectures (a core may be a 32-bit\n"
      "# program), capabilities, home folders or which files are writable.\n"
      "NoNewPrivileges=yes\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "ProtectHostname=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "# Refuses explicit loading only: the kernel still loads a module such as tun on demand.\n"
      "ProtectKernelModules=yes\n"
      "SystemCallFilter=~@reboot @swap\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  return text;
}

Result<void> SystemdSteps::load(const std::string& /*definition_path*/,
                                const std::string& search_path) const {
  // Makes systemd read the unit file just written; enable and restart rely on it.
  Result<void> step =
      run_step("systemctl daemon-reload", "systemctl", {"daemon-reload"}, search_path);
  if (!step.ok()) return step;
  // Enabling links the unit under multi-user.target, its WantedBy, so it starts at boot.
  step = run_step("systemctl enable", "systemctl", {"enable", std::string(protocol::SYSTEMD_UNIT)},
                  search_path);
  if (!step.ok()) return step;
  // restart rather than start, so a running instance is replaced; with Type=notify it returns once
  // the service reports ready. definition_path is not needed: systemd finds the unit by name.
  return run_step("systemctl restart", "systemctl",
                  {"restart", std::string(protocol::SYSTEMD_UNIT)}, search_path);
}

void SystemdSteps::unload(const std::string& search_path) const {
  // --now stops the unit as well as disabling it.
  run_ignoring_outcome("systemctl", {"disable", "--now", std::string(protocol::SYSTEMD_UNIT)},
                       search_path);
}

void SystemdSteps::forget(const std::string& search_path) const {
  // Run after the unit file is deleted, so systemd drops the unit it had loaded.
  run_ignoring_outcome("systemctl", {"daemon-reload"}, search_path);
}

}  // namespace vesk_service::installer
