/*
 * Provides the TrustedDir fixture, which only root can build. It tries /run and then /var/lib,
 * takes the first one that protocol::open_trusted_folder accepts and in which a marked folder can
 * be made, and sets that folder to 0755. If neither works, reason_ says why. write_secret places
 * files in the folder, and the destructor removes the folder with everything in it.
 */
#include "support/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "protocol/trusted_folder.h"
#include "support/require.h"
#include "support/run_mark.h"

namespace vesk_service::testing {
TrustedDir::TrustedDir() {
  if (::geteuid() != 0) {
    reason_ = "only root can make a folder that root owns";
    return;
  }
  // The order matters because /run is preferred. A base is skipped when its chain fails the
  // trusted-folder check or when no marked folder can be made in it.
  for (const char* base : {"/run", "/var/lib"}) {
    if (!protocol::open_trusted_folder(base).ok()) continue;
    std::string folder = make_marked_folder(base, "vesk-test");
    if (folder.empty()) continue;
    require(::chmod(folder.c_str(), 0755) == 0, "a trusted folder's mode");
    path_ = folder;
    return;
  }
  reason_ = "neither /run nor /var/lib is a folder that only root can change";
}

TrustedDir::~TrustedDir() {
  if (path_.empty()) return;
  // Errors go into `ignored`, so a removal that fails does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TrustedDir::write_secret(const std::string& name, const std::string& content,
                                     uid_t owner, mode_t mode) const {
  std::string path = file(name);
  // A new file starts at 0600, and the owner and the final mode are set through the descriptor
  // only after the content has been written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "a secret file in the trusted folder");
  require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "the secret file's content");
  require(::fchown(fd, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(fd, mode) == 0,
          "the secret file's owner and mode");
  ::close(fd);
  return path;
}

}  // namespace vesk_service::testing
