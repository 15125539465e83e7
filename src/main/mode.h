// Which of the executable's three modes a command line selects. Pure; any thread.
#pragma once

namespace vesk_service {

enum class Mode { Install, Uninstall, Service };

// Only the first argument after the program name counts, compared byte for byte.
Mode select_mode(int argc, const char* const* argv);

}  // namespace vesk_service
