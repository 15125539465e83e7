#include "protocol/trusted_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.h"

namespace vesk_service::protocol {

Result<void> check_trusted_folder(int folder, const std::string& path, const TrustAnchor& anchor) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) {
    return fail(with_context(path + " cannot be opened", platform::last_error_text()));
  }
  if (!S_ISDIR(info.st_mode)) return fail(path + " is not a folder");
  if (info.st_uid != anchor.owner) {
    return fail(path + " is owned by uid " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & S_IWOTH) != 0) return fail(path + " is writable by others");
  if ((info.st_mode & S_IWGRP) != 0) return fail(path + " is writable by its group");
  return {};
}

Result<platform::FileDescriptor> open_trusted_folder(const std::string& folder,
                                                     const TrustAnchor& anchor) {
  const std::filesystem::path target = std::filesystem::path(folder).lexically_normal();
  const std::filesystem::path base = std::filesystem::path(anchor.folder).lexically_normal();
  if (!target.is_absolute()) return fail(folder + " is not an absolute path");
  const std::filesystem::path below = target.lexically_relative(base);
  if (below.empty() || *below.begin() == "..") {
    return fail(folder + " is not inside " + anchor.folder);
  }
  platform::FileDescriptor current = platform::open_file(base.string(), O_RDONLY | O_DIRECTORY);
  if (!current.valid()) {
    return fail(with_context(base.string() + " cannot be opened", platform::last_error_text()));
  }
  Result<void> trusted = check_trusted_folder(current.get(), base.string(), anchor);
  if (!trusted.ok()) return fail(trusted.error());
  std::filesystem::path walked = base;
  for (const std::filesystem::path& part : below) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    platform::FileDescriptor next = platform::open_folder_at(current.get(), part.string());
    if (!next.valid()) {
      const int error = errno;
      struct stat info {};
      if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return fail(walked.string() + " is a symbolic link");
        if (!S_ISDIR(info.st_mode)) return fail(walked.string() + " is not a folder");
      }
      return fail(with_context(walked.string() + " cannot be opened", platform::error_text(error)));
    }
    trusted = check_trusted_folder(next.get(), walked.string(), anchor);
    if (!trusted.ok()) return fail(trusted.error());
    current = std::move(next);
  }
  return current;
}

}  // namespace vesk_service::protocol
