#include "ipc_server/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/hmac.h"
#include "platform/platform.h"
#include "protocol/trusted_folder.h"

namespace vesk_service::ipc_server {
namespace {

// Why `described` (a folder or the lock file) could not be opened without following a link.
Failure refuse_opening(int folder, const std::string& name, const std::string& described,
                       int error) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return fail(described + " is a symbolic link");
    if (error == ENOTDIR) return fail(described + " is not a folder");
  }
  return fail(with_context(described + " cannot be opened", platform::error_text(error)));
}

// The lock file must be what this process made: a regular file of its user's that nobody else
// may write (else another user could remove it and lock a file of the same name).
Result<void> check_lock_file(int file, const std::string& described) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    return fail(with_context(described + " cannot be opened", platform::last_error_text()));
  }
  if (!S_ISREG(info.st_mode)) return fail(described + " is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return fail(described + " is owned by uid " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & S_IWOTH) != 0) return fail(described + " is writable by others");
  if ((info.st_mode & S_IWGRP) != 0) return fail(described + " is writable by its group");
  return {};
}

}  // namespace

Result<std::string> choose_lock_folder(uid_t user, const char* lock_dir, const char* runtime_dir) {
  if (lock_dir != nullptr && lock_dir[0] != '\0') return std::string(lock_dir);
  if (user == 0) return platform::run_state_folder() + "/vesk-service";
  if (runtime_dir != nullptr && runtime_dir[0] != '\0') return std::string(runtime_dir);
  return fail("no folder for the lock of a service that does not run as root: set " +
              std::string(LOCK_DIR_VARIABLE) + " (or XDG_RUNTIME_DIR) to a folder of uid " +
              std::to_string(user) + " that no one else can write");
}

Result<std::string> lock_file_name(const std::string& socket_path) {
  // The same socket named two ways ("./s.sock", "/tmp//s.sock") is one socket, one lock.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(socket_path, error);
  if (error) absolute = socket_path;
  const std::string normal = absolute.lexically_normal().string();
  Result<platform::Digest> digest = platform::system_crypto().sha256(normal);
  if (!digest.ok()) return fail(digest.error());
  const std::string digits = platform::to_hex(digest.value()).substr(0, 16);
  return std::filesystem::path(normal).filename().string() + "." + digits + ".lock";
}

Result<platform::FileDescriptor> take_instance_lock(const std::string& folder,
                                                    const std::string& socket_path) {
  Result<std::string> name = lock_file_name(socket_path);
  if (!name.ok()) return fail(name.error());
  const std::string folder_described = "the lock folder " + folder;
  const std::string file_described =
      "the lock file " + (std::filesystem::path(folder) / name.value()).string();

  // Made by the first start. What is there already is never changed, only checked.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(with_context(folder_described + " cannot be made", platform::last_error_text()));
  }
  const platform::FileDescriptor opened =
      platform::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened.valid()) return refuse_opening(AT_FDCWD, folder, folder_described, errno);
  Result<void> trusted = protocol::check_trusted_folder(opened.get(), folder_described,
                                                        protocol::TrustAnchor("/", ::geteuid()));
  if (!trusted.ok()) return fail(trusted.error());

  platform::FileDescriptor lock = platform::open_file_at(
      opened.get(), name.value(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!lock.valid()) return refuse_opening(opened.get(), name.value(), file_described, errno);
  Result<void> checked = check_lock_file(lock.get(), file_described);
  if (!checked.ok()) return fail(checked.error());
  if (!platform::lock_exclusively(lock.get())) {
    // Another instance holds it: the socket path is that instance's.
    if (errno == EWOULDBLOCK) return fail(platform::error_text(EADDRINUSE));
    return fail(with_context(file_described + " cannot be locked", platform::last_error_text()));
  }
  return lock;
}

}  // namespace vesk_service::ipc_server
