// Entry point: ignore SIGPIPE, start the logger, pick the mode, wire the modules together.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core_manager/core_manager.h"
#include "installer/installer.h"
#include "ipc_server/dispatch.h"
#include "ipc_server/instance_lock.h"
#include "ipc_server/server.h"
#include "log/log.h"
#include "main/mode.h"
#include "platform/hmac.h"
#include "platform/platform.h"
#include "platform/process_setup.h"
#include "protocol/auth.h"
#include "protocol/install_locations.h"
#include "protocol/secret.h"
#include "protocol/socket.h"
#include "version.h"

namespace {

using namespace vesk_service;

constexpr log::Target LOG{"vesk_service"};

[[noreturn]] void fatal(std::string_view what, std::string_view cause) {
  log::write_report(with_context("fatal error: " + std::string(what), cause));
  std::abort();
}

struct SigningKey {
  protocol::MacKey key;
  // The secret file's owner, who with root is the only one served; none when anybody may be.
  std::optional<uid_t> owner;
};

// The signing key. The secret's text is wiped once the key is made, and the variable that may
// hold it leaves the environment before any thread or child exists, so no child inherits it.
Result<SigningKey> take_key() {
  Result<protocol::FoundSecret> found = protocol::find_secret(protocol::default_secret_sources());
  protocol::forget_secret_in_environment();
  if (!found.ok()) return fail(found.error());
  Result<void> servable = protocol::check_service_user(found.value(), ::geteuid());
  if (!servable.ok()) return fail(servable.error());
  Result<protocol::MacKey> key = protocol::derive_mac_key(found.value().secret);
  if (!key.ok()) return fail(key.error());
  return SigningKey{std::move(key).value(), found.value().owner};
}

// Each request's handler, as the request loop calls it. It heads the functions marked hot, which
// the linker gathers after it (this file's come first), at the start of a page: that keeps the
// request path where it is in the instruction cache's sets, however the code before it grows.
[[gnu::hot]] [[gnu::noinline]] [[gnu::aligned(4096)]] ipc_server::Handled handle(
    std::string_view body, const platform::PeerCredentials& requester,
    ipc_server::CoreOperations& core, const protocol::MacKey& key) {
  return ipc_server::handle_request(body, requester, core, key);
}

int run_service() {
  // A crash must not write the key to disk.
  (void)platform::disable_core_dumps();
  // For the service alone: no child may take it for its own and tell systemd it is ready.
  const std::optional<std::string> notify_socket = platform::take_from_environment("NOTIFY_SOCKET");
  // Checked before anything else so that a misconfigured service never listens.
  Result<SigningKey> signing = take_key();
  if (!signing.ok()) {
    log::write_report("vesk-service: " + signing.error());
    return 1;
  }
  const protocol::MacKey& key = signing.value().key;
  // Where a running instance is known from; a service that is not root must be told.
  Result<std::string> lock_folder = ipc_server::choose_lock_folder(
      ::geteuid(), std::getenv(ipc_server::LOCK_DIR_VARIABLE), std::getenv("XDG_RUNTIME_DIR"));
  if (!lock_folder.ok()) {
    log::write_report("vesk-service: " + lock_folder.error());
    return 1;
  }
  // A crypto library that computes wrong MACs would let forged requests through, or none.
  Result<void> crypto = platform::self_test(platform::system_crypto());
  if (!crypto.ok()) fatal("HMAC self-test", crypto.error());
  LOG.info("vesk-service " VESK_SERVICE_VERSION " starting (unix direct)");
  core_manager::CoreManager manager;
  ipc_server::CoreManagerOperations core(manager);
  ipc_server::RequestHandler handler = [&core, &key](std::string_view body,
                                                     const platform::PeerCredentials& requester) {
    return handle(body, requester, core, key);
  };
  Result<void> served = ipc_server::run_server(protocol::socket_path(), lock_folder.value(),
                                               handler, signing.value().owner, notify_socket);
  fatal("Failed to bind IPC socket", served.error());
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: whatever the launcher left open must not reach the root children.
  platform::close_inherited_descriptors_on_exec();
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything is opened: a closed standard stream would otherwise be taken by the next
  // descriptor, and log lines would go into a socket. Nothing can be done if even this fails.
  (void)platform::ensure_standard_streams();
  log::install_from_environment();
  switch (select_mode(argc, argv)) {
    case Mode::Install: {
      Result<std::string> executable = platform::current_executable_path();
      if (!executable.ok()) fatal("current exe path", executable.error());
      Result<installer::ServiceManager> manager = protocol::choose_service_manager(
          std::getenv("VESK_SERVICE_MANAGER"), platform::running_service_manager());
      Result<void> installed =
          manager.ok()
              ? installer::install(installer::system_targets(manager.value()), executable.value())
              : Result<void>(fail(manager.error()));
      if (!installed.ok()) {
        std::fprintf(stderr, "Install failed: %s\n", installed.error().c_str());
        return 1;
      }
      std::fputs("Service installed successfully\n", stdout);
      return 0;
    }
    case Mode::Uninstall:
      installer::uninstall(installer::system_targets(installer::service_manager_to_remove(
          std::getenv("VESK_SERVICE_MANAGER"), platform::running_service_manager())));
      std::fputs("Service uninstalled successfully\n", stdout);
      return 0;
    case Mode::Service:
      return run_service();
  }
  return 0;
}
