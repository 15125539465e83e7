// Entry point: ignore SIGPIPE, start the logger, pick the mode, wire the modules together.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core_manager/core_manager.h"
#include "ipc_server/dispatch.h"
#include "ipc_server/server.h"
#include "log/log.h"
#include "main/installer.h"
#include "main/mode.h"
#include "platform/platform.h"
#include "protocol/auth.h"
#include "protocol/socket.h"
#include "version.h"

namespace {

using namespace vesk_service;

constexpr log::Target LOG{"vesk_service"};

[[noreturn]] void fatal(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "fatal error: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(cause.size()), cause.data());
  std::abort();
}

int run_service() {
  // Checked before anything else so that a misconfigured service never listens.
  Result<protocol::MacKey> key = protocol::load_mac_key(std::getenv("VESK_SERVICE_SECRET"));
  if (!key.ok()) {
    std::fprintf(stderr, "vesk-service: %s\n", key.error().c_str());
    return 1;
  }
  LOG.info("vesk-service " VESK_SERVICE_VERSION " starting (unix direct)");
  core_manager::CoreManager manager;
  ipc_server::CoreManagerOperations core(manager);
  ipc_server::RequestHandler handler = [&core, &key](const protocol::Connection& connection,
                                                     std::string_view body) {
    return ipc_server::handle_request(connection, body, core, key.value());
  };
  Result<void> served = ipc_server::run_server(protocol::socket_path(), handler);
  fatal("Failed to bind IPC socket", served.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  log::install_from_environment();
  switch (select_mode(argc, argv)) {
    case Mode::Install: {
      Result<std::string> executable = platform::current_executable_path();
      if (!executable.ok()) fatal("current exe path", executable.error());
      Result<void> installed = installer::install(installer::system_targets(), executable.value());
      if (!installed.ok()) {
        std::fprintf(stderr, "Install failed: %s\n", installed.error().c_str());
        return 1;
      }
      std::fputs("Service installed successfully\n", stdout);
      return 0;
    }
    case Mode::Uninstall:
      installer::uninstall(installer::system_targets());
      std::fputs("Service uninstalled successfully\n", stdout);
      return 0;
    case Mode::Service:
      return run_service();
  }
  return 0;
}
