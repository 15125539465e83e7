/*
 * Gives one test throw-away copies of the folders an install writes. /etc goes under an overlayfs
 * whose upper and work folders sit in scratch_; /usr/local and /run go on fresh tmpfs. The first
 * failing step records reason_ and stops. written_files then lists what landed in the upper folder
 * and /usr/local, so two snapshots can be compared.
 */
#include "support/system_overlay.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/require.h"

namespace vesk_service::testing {
namespace {

std::string mount_failure(const std::string& what) {
  return "mounting " + what + ": " + std::strerror(errno);
}

void list_files(const std::filesystem::path& top, std::string& out) {
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(top, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    std::error_code unknown;
    // Errors from single entries are ignored; anything that is not a regular file counts as size
    // 0.
    const auto size = entry->is_regular_file(unknown) ? entry->file_size(unknown) : 0;
    // The raw tick count of the file clock; it only needs to compare equal across two snapshots.
    const auto changed = entry->last_write_time(unknown).time_since_epoch().count();
    out +=
        entry->path().string() + " " + std::to_string(size) + " " + std::to_string(changed) + "\n";
  }
}

}  // namespace

SystemOverlay::SystemOverlay() {
  const std::string upper = scratch_.make_directory("etc-upper");
  const std::string work = scratch_.make_directory("etc-work");
  // overlayfs needs the work folder on the same filesystem as the upper one; both are made inside
  // scratch_.
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    reason_ = mount_failure("an overlay over /etc");
    return;
  }
  // Set only once /etc is overlaid, so the destructor unmounts only what was mounted. A later
  // failure leaves it true, with reason_ set.
  etc_overlaid_ = true;
  if (::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=755") != 0) {
    reason_ = mount_failure("a tmpfs over /usr/local");
    return;
  }
  // The fresh tmpfs hides any existing /usr/local/bin, so it is made again; chmod sets 0755
  // regardless of the umask.
  if (::mkdir("/usr/local/bin", 0755) != 0 || ::chmod("/usr/local/bin", 0755) != 0) {
    reason_ = std::string("making /usr/local/bin: ") + std::strerror(errno);
    return;
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
    reason_ = mount_failure("a tmpfs over /run");
    return;
  }
  // Each test starts from nothing installed, whatever this machine has.
  std::error_code ignored;
  // These removals happen inside the overlay: they are recorded in the upper folder and leave the
  // machine's own /etc untouched.
  std::filesystem::remove_all("/etc/vesk-service", ignored);
  std::filesystem::remove("/etc/systemd/system/vesk-service.service", ignored);
}

SystemOverlay::~SystemOverlay() {
  // MNT_DETACH lets the unmount succeed even while something still uses /etc, so scratch_ can be
  // removed afterwards.
  if (etc_overlaid_) ::umount2("/etc", MNT_DETACH);
}

void SystemOverlay::add_user(const std::string& name, uid_t uid) const {
  require(etc_overlaid_, "a user is added to the overlay's /etc only");
  const std::string id = std::to_string(uid);
  // Entries are appended in the passwd and group formats; for example, ("svc", 990) adds
  // "svc:x:990:990::/nonexistent:/usr/sbin/nologin" and "svc:x:990:".
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << id << ":" << id << "::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << id << ":\n";
}

std::string SystemOverlay::written_files() const {
  std::string files;
  // The upper folder holds only what changed under /etc, not all of /etc.
  list_files(scratch_.file("etc-upper"), files);
  list_files("/usr/local", files);
  return files;
}

}  // namespace vesk_service::testing
