// Payloads of the worst shapes a 10 MiB body can take, for the load test and the memory
// benchmark. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vesk_service::testing {

// An object of tiny members ("k0000000":0) about `size` bytes long. Keys of one width ascend as
// text, so the payload is already canonical.
std::string tiny_members(std::size_t size);

// An array of tiny elements (0) about `size` bytes long: two bytes of text for each value, the
// most values a body can carry.
std::string tiny_elements(std::size_t size);

}  // namespace vesk_service::testing
