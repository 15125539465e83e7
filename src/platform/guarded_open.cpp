#include "platform/guarded_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace vesk_service::platform {
namespace {

// Puts the components of `path` on `pending` so that the first is at the back, the next to walk.
// Empty ones (from "//") are left out; "." and ".." stay, since the last one matters.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) pending.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

bool same_entry(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
         first.st_uid == second.st_uid;
}

// The target of the link `name` in `folder`, whose look before was `seen`. Empty with `error` 0
// when the entry changed between that look and the read, so the caller looks again.
std::string read_link(int folder, const std::string& name, const struct stat& seen, int& error) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
  error = length < 0 ? errno : 0;
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) == sizeof buffer) {
    error = ENAMETOOLONG;
    return {};
  }
  // A link's target never changes, but the name may have been given to another entry meanwhile.
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_entry(seen, now)) {
    return {};
  }
  if (length == 0) error = ENOENT;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

GuardedOpen open_through_trusted_links(const std::string& path, int flags, mode_t mode,
                                       uid_t trusted) {
  GuardedOpen result;
  if (path.find('\0') != std::string::npos) {
    result.error = EINVAL;
    return result;
  }
  if (path.empty()) {
    result.error = ENOENT;
    return result;
  }
  // A path that ends in a slash names a folder, which no file may be opened as.
  if (path.back() == '/') {
    result.error = EISDIR;
    return result;
  }
  std::vector<std::string> pending;
  push_components(path, pending);
  FileDescriptor folder = open_file(path.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY);
  int followed = 0;
  while (folder.valid() && !pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (pending.empty()) {
      if (name == "." || name == "..") break;
      result.file = open_file_at(folder.get(), name, flags | O_NOFOLLOW, mode);
      if (!result.file.valid()) result.error = errno;
      return result;
    }
    FileDescriptor next = open_folder_at(folder.get(), name);
    if (next.valid()) {
      folder = std::move(next);
      continue;
    }
    // O_NOFOLLOW refuses a link with ELOOP, or ENOTDIR where O_DIRECTORY is judged first.
    const int error = errno;
    struct stat link {};
    if ((error != ELOOP && error != ENOTDIR) ||
        ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      result.error = error;
      return result;
    }
    if (link.st_uid != 0 && link.st_uid != trusted) {
      result.link_owner = link.st_uid;
      return result;
    }
    if (++followed > MOST_LINKS_FOLLOWED) {
      result.error = ELOOP;
      return result;
    }
    int read_error = 0;
    const std::string target = read_link(folder.get(), name, link, read_error);
    if (read_error != 0) {
      result.error = read_error;
      return result;
    }
    if (target.empty()) {
      pending.push_back(name);  // changed while it was read: looked at again
      continue;
    }
    // The target's components come before the rest of the path.
    push_components(target, pending);
    if (target.front() == '/') folder = open_file("/", O_RDONLY | O_DIRECTORY);
  }
  if (!folder.valid()) {
    result.error = errno;
  } else {
    result.error = EISDIR;  // "/", or a last component of "." or ".."
  }
  return result;
}

}  // namespace vesk_service::platform
