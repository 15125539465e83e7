// vesk-ctl doctor's report as the tests read it: its --json object taken apart by the JSON
// reader, never compared as text, with the exit status beside it. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "support/service_process.h"

namespace vesk_service::testing {

// The checks' fixed names, in their order.
inline const std::vector<std::string> DOCTOR_CHECKS = {"program", "secret",   "job",
                                                       "socket",  "exchange", "core"};

struct DoctorCheck {
  std::string name;
  std::string status;  // ok, warn, fail, skip
  std::string detail;
  std::string fix;  // empty where the report has null
};

struct DoctorReport {
  int exit_code = -1;
  std::vector<DoctorCheck> checks;  // empty when the output was no report
  std::string printed;              // both output streams, for a failure's message

  // The check named `name`; one with an empty name when there is none.
  DoctorCheck check(const std::string& name) const;
  // The first check whose status is not ok; one with an empty name when all are ok.
  DoctorCheck first_not_ok() const;
  std::vector<std::string> names() const;
};

// Reads what `vesk-ctl doctor --json` printed and how it ended.
DoctorReport read_doctor_report(const ProgramOutcome& outcome);

}  // namespace vesk_service::testing
