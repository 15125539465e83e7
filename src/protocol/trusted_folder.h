// The chain of trust above a file the service relies on: every folder from the root down to the
// file's own, opened one component at a time without following a link, must belong to root and
// be closed to writes by group and others. Anyone else who could change one of them could swap
// the file for one of their choosing. Pure file-system reads; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/file_descriptor.h"
#include "result.h"

namespace vesk_service::protocol {

// Where a walk starts and whom its folders must belong to: the system's root and root itself.
// Tests put a folder of their own and their own user here.
struct TrustAnchor {
  std::string folder = "/";
  uid_t owner = 0;
};

// Opens `folder` (an absolute path inside the anchor's folder) once it and every folder above
// it, up to the anchor's, have passed. Failure texts name the first folder that fails and why:
// "/x is a symbolic link", "/x is owned by uid 501", "/x is writable by others", "/x is
// writable by its group", "/x is not a folder", "/x cannot be opened: {system's text}".
Result<platform::FileDescriptor> open_trusted_folder(const std::string& folder,
                                                     const TrustAnchor& anchor = {});

// The checks of one folder that is already open, as the walk makes them; `path` names it in the
// failure text.
Result<void> check_trusted_folder(int folder, const std::string& path,
                                  const TrustAnchor& anchor = {});

}  // namespace vesk_service::protocol
