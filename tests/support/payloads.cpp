/*
 * Builds JSON filler from fixed pieces, then overwrites the last comma with the closing bracket.
 */
#include "support/payloads.h"

#include <cstdio>

namespace vesk_service::testing {

std::string tiny_members(std::size_t size) {
  std::string payload = "{";
  char member[32];
  // Each member adds 13 bytes, so the 16-byte margin keeps the payload below size.
  for (int i = 0; payload.size() + 16 < size; ++i) {
    std::snprintf(member, sizeof member, "\"k%07d\":0,", i);
    payload += member;
  }
  payload.back() = '}';
  return payload;
}

std::string tiny_elements(std::size_t size) {
  std::string payload = "[";
  while (payload.size() + 2 < size) payload += "0,";
  payload.back() = ']';
  return payload;
}

}  // namespace vesk_service::testing
