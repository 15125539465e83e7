// Something that answers at a socket path in the service's place, as scripted: each request gets
// the reply written for its command, or, for a command given an empty reply, the connection
// closed unanswered, or, given HOLD, the connection held open unanswered until the object goes.
// For a client's reading of replies the real service never gives. It checks no signature. The
// listener runs on a thread of its own until the object goes.
#pragma once

#include <map>
#include <string>
#include <thread>

#include "platform/file_descriptor.h"
#include "support/temp_dir.h"

namespace vesk_service::testing {

inline constexpr const char* HOLD = "<hold>";

class ScriptedService {
 public:
  // `replies` maps a command's wire name ("GetVersion") to the reply body sent for it.
  explicit ScriptedService(std::map<std::string, std::string> replies);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  const std::string& socket_path() const { return socket_path_; }

 private:
  void serve(int listener, int stop) const;

  const std::map<std::string, std::string> replies_;
  TempDir dir_;
  std::string socket_path_;
  platform::FileDescriptor listener_;
  platform::FileDescriptor stop_read_;
  platform::FileDescriptor stop_write_;  // closed to stop the thread
  std::thread thread_;
};

}  // namespace vesk_service::testing
