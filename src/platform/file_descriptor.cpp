#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace vesk_service::platform {

void FileDescriptor::reset() {
  if (fd_ < 0) return;
  const int saved = errno;
  ::close(fd_);
  errno = saved;
  fd_ = -1;
}

FileDescriptor open_file(const std::string& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path, flags, mode);
}

FileDescriptor open_file_at(int folder, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return FileDescriptor();
  }
  return FileDescriptor(::openat(folder, name.c_str(), flags | O_CLOEXEC, mode));
}

FileDescriptor open_folder_at(int folder, const std::string& name) {
  return open_file_at(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

FileDescriptor duplicate(int fd) { return FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

FileDescriptor create_unique_file(std::string& path_template) {
  return FileDescriptor(::mkostemp(path_template.data(), O_CLOEXEC));
}

}  // namespace vesk_service::platform
