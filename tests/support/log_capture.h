// Sends the process-wide logger into a file for the life of the fixture, at the info level, and
// hands back what was written. Restores standard error on destruction.
#pragma once

#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "support/temp_dir.h"

namespace vesk_service::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record without its timestamp: "INFO  vesk_service::core_manager] mihomo stopped (pid 7)".
  std::vector<std::string> lines() const;

 private:
  TempDir dir_;
  platform::FileDescriptor file_;
};

}  // namespace vesk_service::testing
