// The check fixtures, doubles and fuzz targets use where GoogleTest is not at hand: a broken
// requirement ends the run at once, naming what broke. Any thread.
#pragma once

#include <string_view>

namespace vesk_service::testing {

void require(bool holds, std::string_view what);

}  // namespace vesk_service::testing
