// The shared secret a build may carry (cmake -DVESK_SHARED_SECRET=...), for clients that embed the
// same value: vesk-ctl falls back on it, and install writes it into a new secret file so that the
// service agrees. A library of its own, so that nothing else (the service's own lookup, the client
// library) can contain it. Any thread.
#pragma once

#include <string_view>

namespace vesk_service::protocol {

// The value, or empty when the build carries none.
std::string_view built_in_secret();

}  // namespace vesk_service::protocol
