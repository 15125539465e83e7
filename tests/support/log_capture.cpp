/*
 * Points the process-wide logger at a fresh temporary file, back at descriptor 2 on destruction,
 * and reads the file back.
 */
#include "support/log_capture.h"

#include <fcntl.h>

#include "log/log.h"
#include "support/log_lines.h"
#include "support/require.h"

namespace vesk_service::testing {

// dir_ is declared before file_, so the folder exists before the file is opened here.
LogCapture::LogCapture()
    : file_(platform::open_file(dir_.file("log"), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
  require(file_.valid(), "opening the captured log");
  log::install(log::Filter::parse("info"), false, file_.get());
}

LogCapture::~LogCapture() { log::install(log::Filter::parse("info"), false, 2); }

std::vector<std::string> LogCapture::lines() const {
  return lines_without_timestamps(dir_.read_file("log"));
}

}  // namespace vesk_service::testing
