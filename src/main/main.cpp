// Entry point: ignore SIGPIPE, start the logger, pick the mode, wire the modules together.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc_server/server.h"
#include "main/logging.h"
#include "main/mode.h"

namespace {

using namespace vesk_service;

[[noreturn]] void fatal(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "fatal error: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(cause.size()), cause.data());
  std::abort();
}

std::string socket_path() {
  const char* overridden = std::getenv("VESK_SERVICE_SOCKET");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return std::string(ipc_server::SOCKET_PATH);
}

[[noreturn]] void run_service() {
  if (logging::enabled(logging::Level::Info)) {
    logging::log(logging::Level::Info, "vesk_service",
                 "vesk-service 1.3.39 starting (unix direct)");
  }
  ipc_server::RequestHandler handler = [](const ipc_server::Connection&, std::string&&) {
    return Result<void>();
  };
  Result<void> served = ipc_server::run_server(socket_path(), handler);
  fatal("Failed to bind IPC socket", served.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  logging::install_from_environment();
  switch (select_mode(argc, argv)) {
    case Mode::Install:
    case Mode::Uninstall:
      std::fputs("This mode is not built yet\n", stderr);
      return 1;
    case Mode::Service:
      run_service();
  }
  return 0;
}
