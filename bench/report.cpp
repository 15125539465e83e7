/*
 * Formats the rows of the benchmark table on standard output. print_row and print_count each build
 * a target text and a verdict, then share print_line's column layout; print_figure writes a
 * shorter line with the peer column blank.
 */
#include "report.h"

#include <cstdio>

namespace vesk_service::bench {
namespace {

void print_line(std::string_view measurement, double ours, double peer, std::string_view unit,
                const char* target_text, const char* met) {
  // Where the peer is zero, the ratio shows as 0 rather than being divided.
  const double ratio = peer != 0 ? ours / peer : 0;
  std::printf("%-50.*s %12.3f %12.3f %-9.*s %7.3f %-8s %s\n", static_cast<int>(measurement.size()),
              measurement.data(), ours, peer, static_cast<int>(unit.size()), unit.data(), ratio,
              target_text, met);
  // Flushing after each row shows it as soon as it is measured, even when standard output is a
  // pipe.
  std::fflush(stdout);
}

}  // namespace

void print_row(std::string_view measurement, double ours, double peer, std::string_view unit,
               Goal goal, double target) {
  const double ratio = peer != 0 ? ours / peer : 0;
  // Goal::Informative leaves both target and verdict empty.
  char target_text[16] = "";
  const char* met = "";
  if (goal == Goal::AtLeast) {
    std::snprintf(target_text, sizeof target_text, ">= %.2f", target);
    // For example, ours 950 over peer 1000 gives 0.95, which meets ">= 0.92".
    met = ratio >= target ? "yes" : "NO";
  } else if (goal == Goal::AtMost) {
    std::snprintf(target_text, sizeof target_text, "<= %.2f", target);
    met = ratio <= target ? "yes" : "NO";
  }
  print_line(measurement, ours, peer, unit, target_text, met);
}

void print_count(std::string_view measurement, double ours, double peer, std::string_view unit,
                 double most) {
  char target_text[16];
  std::snprintf(target_text, sizeof target_text, "<= %.0f", most);
  // Here `ours` itself is judged against `most`; the ratio is only shown.
  print_line(measurement, ours, peer, unit, target_text, ours <= most ? "yes" : "NO");
}

void print_figure(std::string_view measurement, double value, std::string_view unit) {
  std::printf("%-50.*s %12.3f %12s %-9.*s\n", static_cast<int>(measurement.size()),
              measurement.data(), value, "", static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

}  // namespace vesk_service::bench
