/*
 * Serves scripted replies on a Unix socket in a temporary folder: one thread accepts a connection
 * at a time, reads one frame, and answers by the first key of replies_, in key order, whose
 * command name appears in the request text. Closing the pipe's write end in the destructor wakes
 * that thread's poll, so it returns and can be joined.
 */
#include "support/scripted_service.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/require.h"

namespace vesk_service::testing {

ScriptedService::ScriptedService(std::map<std::string, std::string> replies)
    : replies_(std::move(replies)), socket_path_(dir_.file("scripted.sock")) {
  Result<sockaddr_un> address = protocol::socket_address(socket_path_);
  require(address.ok(), "a socket address for the scripted service");
  listener_ = platform::open_socket(AF_UNIX, SOCK_STREAM);
  require(listener_.valid() &&
              ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                     sizeof address.value()) == 0 &&
              ::listen(listener_.get(), 8) == 0,
          "the scripted service listens");
  Result<platform::Pipe> stop = platform::open_pipe();
  require(stop.ok(), "a pipe to stop the scripted service");
  stop_read_ = std::move(stop.value().read_end);
  stop_write_ = std::move(stop.value().write_end);
  thread_ = std::thread([this] { serve(listener_.get(), stop_read_.get()); });
}

ScriptedService::~ScriptedService() {
  stop_write_.reset();
  thread_.join();
}

void ScriptedService::serve(int listener, int stop) const {
  std::vector<platform::FileDescriptor> held;
  while (true) {
    pollfd waiting[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) continue;
    // A closed write end makes the read end report, and stop is checked before any pending
    // connection is accepted.
    if (waiting[1].revents != 0) return;
    platform::FileDescriptor connection = platform::accept_connection(listener);
    if (!connection.valid()) continue;
    const protocol::Connection link{connection.get(),
                                    protocol::Clock::now() + std::chrono::seconds(10)};
    Result<std::string> request = protocol::read_frame(link);
    // A connection whose frame fails to read is closed unanswered as it leaves scope.
    if (!request.ok()) continue;
    for (const auto& [command, reply] : replies_) {
      if (request.value().find("\"command\":\"" + command + "\"") == std::string::npos) continue;
      // Held connections stay open, unanswered, until serve() returns; an empty reply closes the
      // connection when it leaves scope.
      if (reply == HOLD) {
        held.push_back(std::move(connection));
      } else if (!reply.empty()) {
        (void)protocol::write_frame(link, reply);
      }
      break;
    }
  }
}

}  // namespace vesk_service::testing
