// The files an install puts in place, each written whole into a private file beside its target
// and renamed over it, and the shared secret with its folder, worked on through the folder's
// descriptor only. Main thread; no log lines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "protocol/trusted_folder.h"
#include "result.h"

namespace vesk_service::installer {

// Writes `content` to `target` with `mode`, replacing what is there.
Result<void> write_file(const std::string& target, std::string_view content, mode_t mode);

// Copies the file at `source` to `name` in the folder open at `folder`, with `mode`, replacing
// what is there (a running program's file is replaced, never changed under it).
Result<void> copy_file(const std::string& source, int folder, const std::string& name, mode_t mode);

// Where the secret goes and what it must be.
struct SecretPlacement {
  std::string path;
  uid_t owner = 0;               // who, besides root, may read it
  std::string_view value;        // the value it must hold; empty: any valid one, else random
  protocol::TrustAnchor anchor;  // where its chain of trust starts
};

// Fails unless every folder above the secret's folder is root's alone, and the secret's folder
// too when it is a real one (not missing, not a link). Writes nothing.
Result<void> check_secret_place(const SecretPlacement& placement);

// Makes the secret's folder a real one (root's, 0755; a link there is removed, not followed)
// and keeps a secret already there only when it is a valid regular file of mode 0600 with one
// name, owned by `owner`, holding `value` when one is given; otherwise writes a fresh one.
Result<void> provide_secret(const SecretPlacement& placement);

// Removes the secret and its folder (a link there is removed, not followed); every failure is
// passed over.
void remove_secret(const SecretPlacement& placement);

}  // namespace vesk_service::installer
