#include "support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "main/logging.h"

namespace vesk_service::testing {

LogCapture::LogCapture() {
  fd_ = open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) ADD_FAILURE() << "cannot open the log file";
  logging::install(logging::Filter::parse("info"), false, fd_);
}

LogCapture::~LogCapture() {
  logging::install(logging::Filter::parse("info"), false, 2);
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
  // "[2025-01-31T08:15:02Z " comes before the level.
  constexpr size_t TIMESTAMP_LENGTH = 22;
  std::vector<std::string> lines;
  std::istringstream in(dir_.read_file("log"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() > TIMESTAMP_LENGTH ? line.substr(TIMESTAMP_LENGTH) : line);
  }
  return lines;
}

}  // namespace vesk_service::testing
