// Reading what vesk_child_report printed: one "name: values" line each. Pure function.
#pragma once

#include <string>

namespace vesk_service::testing {

// The values after "name:" (with their leading blank), or "missing".
std::string report_line(const std::string& report, const std::string& name);

// The "fds" line of a child that was given only the three standard streams: " 0 1 2", then the
// descriptors this test process lets every child inherit without our doing (a test runner may
// leave some open).
std::string standard_descriptors_line();

}  // namespace vesk_service::testing
