#include "protocol/built_in_secret.h"

namespace vesk_service::protocol {
namespace {

// The builder's own secret, as its character codes; empty unless -DVESK_SHARED_SECRET= gave one.
constexpr char TEXT[] = {VESK_BUILT_IN_SECRET_BYTES '\0'};

}  // namespace

std::string_view built_in_secret() { return std::string_view(TEXT, sizeof TEXT - 1); }

}  // namespace vesk_service::protocol
