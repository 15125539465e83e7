// The core's external-controller address: the text the core is given, the address probed before
// a start, and the wait until an old core has released that address. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_service::core_manager {

inline constexpr std::string_view DEFAULT_CONTROLLER = "127.0.0.1:9090";

// The requested controller with surrounding Unicode white space removed, or the default when
// none is requested or nothing is left.
std::string controller_text(const std::optional<std::string>& requested);

// The controller text without any leading "http://" and then "https://" prefixes and without
// trailing '/'. Used only for probing; the core always gets the controller text itself.
std::string probe_address(std::string_view controller);

// Sleeps 50 ms, then probes `address` with a TCP connect (at most one second each); repeats
// while something accepts there, for at most 20 rounds. An empty or unresolvable address, or a
// name lookup that takes more than a second, ends the wait after the first sleep. Never fails:
// a port still held only delays the start.
void wait_for_port_release(const std::string& address);

}  // namespace vesk_service::core_manager
