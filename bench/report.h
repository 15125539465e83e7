// The one table that bench/run prints: each program writes its rows to standard output in
// these columns, and bench/run writes the header above them. Single-threaded use.
#pragma once

#include <string_view>

namespace vesk_service::bench {

// Which way a ratio (ours / peer) must lie to meet its target.
enum class Goal { AtLeast, AtMost, Informative };

// measurement | ours | peer | unit | ours/peer | target | met
void print_row(std::string_view measurement, double ours, double peer, std::string_view unit,
               Goal goal = Goal::Informative, double target = 0);

// measurement | ours | peer | unit | ours/peer | <= most | met: a count whose target is a number
// of its own rather than a ratio to the peer.
void print_count(std::string_view measurement, double ours, double peer, std::string_view unit,
                 double most);

// A figure that has no peer (a latency percentile, a count).
void print_figure(std::string_view measurement, double value, std::string_view unit);

}  // namespace vesk_service::bench
