#include "installer/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "protocol/secret.h"

namespace vesk_service::installer {
namespace {

using platform::FileDescriptor;

constexpr mode_t SECRET_MODE = 0600;

using Filler = std::function<Result<void>(int fd)>;

// A new file of a random name beside `name` in `folder`, readable by this user alone.
FileDescriptor create_private_file(int folder, const std::string& name, std::string& temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    Result<std::string> random = platform::random_name("." + name + ".");
    if (!random.ok()) return FileDescriptor();
    temporary = std::move(random).value();
    FileDescriptor file =
        platform::open_file_at(folder, temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file.valid() || errno != EEXIST) return file;
  }
  return FileDescriptor();
}

// Fills a fresh file in `folder` through its own descriptor, gives it `mode` (and `owner`), and
// renames it over `name`. The file is private from its creation until it is complete, so nobody
// can open it half-written or with looser permission bits whatever the umask; and what was there
// is replaced, never changed under a program that has it open (which also keeps the source whole
// when install runs from the installed file).
Result<void> replace_in(int folder, const std::string& name, mode_t mode,
                        std::optional<uid_t> owner, const Filler& fill) {
  std::string temporary;
  FileDescriptor file = create_private_file(folder, name, temporary);
  if (!file.valid()) return fail(platform::last_error_text());
  Result<void> done = fill(file.get());
  if (done.ok() && owner && ::fchown(file.get(), *owner, static_cast<gid_t>(-1)) != 0) {
    done = fail(platform::last_error_text());
  }
  if (done.ok() && ::fchmod(file.get(), mode) != 0) done = fail(platform::last_error_text());
  if (done.ok() && ::close(file.release()) != 0) done = fail(platform::last_error_text());
  if (done.ok() && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    done = fail(platform::last_error_text());
  }
  if (!done.ok()) ::unlinkat(folder, temporary.c_str(), 0);
  return done;
}

Result<void> replace_file(const std::string& target, mode_t mode, const Filler& fill) {
  const std::filesystem::path path(target);
  const FileDescriptor folder =
      platform::open_file(path.parent_path().string(), O_RDONLY | O_DIRECTORY);
  if (!folder.valid()) return fail(platform::last_error_text());
  return replace_in(folder.get(), path.filename().string(), mode, std::nullopt, fill);
}

// The secret's folder and name, and the folder above it.
struct SecretPaths {
  std::string folder;
  std::string folder_name;
  std::string above;
  std::string name;
};

SecretPaths paths_of(const SecretPlacement& placement) {
  const std::filesystem::path file = std::filesystem::path(placement.path).lexically_normal();
  const std::filesystem::path folder = file.parent_path();
  return SecretPaths{folder.string(), folder.filename().string(), folder.parent_path().string(),
                     file.filename().string()};
}

// What stands at the secret folder's place.
enum class Entry { Missing, Link, Folder, Other };

Result<Entry> entry_at(int above, const SecretPaths& paths) {
  struct stat info {};
  if (::fstatat(above, paths.folder_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return fail(platform::last_error_text());
  }
  if (S_ISLNK(info.st_mode)) return Entry::Link;
  if (S_ISDIR(info.st_mode)) return Entry::Folder;
  return Entry::Other;
}

// The secret's folder, opened and checked.
Result<FileDescriptor> open_secret_folder(int above, const SecretPaths& paths,
                                          const protocol::TrustAnchor& anchor) {
  FileDescriptor folder = platform::open_folder_at(above, paths.folder_name);
  if (!folder.valid()) return fail(platform::last_error_text());
  Result<void> trusted = protocol::check_trusted_folder(folder.get(), paths.folder, anchor);
  if (!trusted.ok()) return fail(trusted.error());
  return folder;
}

// The secret's folder, made a real one of root's where it is missing or a link: the walk of trust
// makes a missing folder 0755 whatever the umask.
Result<FileDescriptor> make_secret_folder(int above, const SecretPaths& paths,
                                          const protocol::TrustAnchor& anchor) {
  Result<Entry> entry = entry_at(above, paths);
  if (!entry.ok()) return fail(entry.error());
  if (entry.value() == Entry::Other) return fail(paths.folder + " is not a folder");
  if (entry.value() == Entry::Link && ::unlinkat(above, paths.folder_name.c_str(), 0) != 0) {
    return fail(platform::last_error_text());
  }
  return protocol::open_trusted_folder(paths.folder, anchor, protocol::MissingFolder::Create);
}

// A secret already in place serves on only when nothing about it is doubtful.
bool keeps(int folder, const SecretPaths& paths, const SecretPlacement& placement) {
  struct stat info {};
  if (::fstatat(folder, paths.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || (info.st_mode & 07777) != SECRET_MODE || info.st_nlink != 1 ||
      info.st_uid != placement.owner) {
    return false;
  }
  Result<protocol::FoundSecret> found =
      protocol::read_secret_file(placement.path, placement.anchor);
  return found.ok() && (placement.value.empty() || found.value().secret.text() == placement.value);
}

Result<protocol::Secret> secret_to_write(std::string_view value) {
  if (value.empty()) return protocol::generate_secret();
  Result<void> valid = protocol::check_secret(value);
  if (!valid.ok()) return fail("the built-in secret " + valid.error());
  return protocol::Secret(value);
}

}  // namespace

Result<void> write_file(const std::string& target, std::string_view content, mode_t mode) {
  return replace_file(target, mode,
                      [content](int out) { return platform::write_all(out, content); });
}

Result<void> copy_file(const std::string& source, int folder, const std::string& name,
                       mode_t mode) {
  const FileDescriptor in = platform::open_file(source, O_RDONLY);
  if (!in.valid()) return fail(platform::last_error_text());
  return replace_in(folder, name, mode, std::nullopt, [&in](int out) -> Result<void> {
    char buffer[64 * 1024];
    while (true) {
      const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return fail(platform::last_error_text());
      if (count == 0) return {};
      Result<void> written =
          platform::write_all(out, std::string_view(buffer, static_cast<std::size_t>(count)));
      if (!written.ok()) return written;
    }
  });
}

Result<void> check_secret_place(const SecretPlacement& placement) {
  const SecretPaths paths = paths_of(placement);
  Result<FileDescriptor> above = protocol::open_trusted_folder(paths.above, placement.anchor);
  if (!above.ok()) return fail(above.error());
  Result<Entry> entry = entry_at(above.value().get(), paths);
  if (!entry.ok()) return fail(entry.error());
  switch (entry.value()) {
    case Entry::Missing:
    case Entry::Link:  // replaced by a real folder when the secret is written
      return {};
    case Entry::Other:
      return fail(paths.folder + " is not a folder");
    case Entry::Folder:
      break;
  }
  Result<FileDescriptor> folder = open_secret_folder(above.value().get(), paths, placement.anchor);
  if (!folder.ok()) return fail(folder.error());
  return {};
}

Result<void> provide_secret(const SecretPlacement& placement) {
  const SecretPaths paths = paths_of(placement);
  Result<FileDescriptor> above = protocol::open_trusted_folder(paths.above, placement.anchor);
  if (!above.ok()) return fail(above.error());
  Result<FileDescriptor> folder = make_secret_folder(above.value().get(), paths, placement.anchor);
  if (!folder.ok()) return fail(folder.error());
  if (keeps(folder.value().get(), paths, placement)) return {};

  Result<protocol::Secret> secret = secret_to_write(placement.value);
  if (!secret.ok()) return fail(secret.error());
  return replace_in(folder.value().get(), paths.name, SECRET_MODE, placement.owner,
                    [&secret](int out) -> Result<void> {
                      Result<void> written = platform::write_all(out, secret.value().text());
                      if (!written.ok()) return written;
                      return platform::write_all(out, std::string_view("\n"));
                    });
}

void remove_secret(const SecretPlacement& placement) {
  const SecretPaths paths = paths_of(placement);
  Result<FileDescriptor> above = protocol::open_trusted_folder(paths.above, placement.anchor);
  if (!above.ok()) return;
  const int above_fd = above.value().get();
  Result<Entry> entry = entry_at(above_fd, paths);
  if (!entry.ok()) return;
  if (entry.value() == Entry::Link) {
    ::unlinkat(above_fd, paths.folder_name.c_str(), 0);
    return;
  }
  const FileDescriptor folder = platform::open_folder_at(above_fd, paths.folder_name);
  if (!folder.valid()) return;
  ::unlinkat(folder.get(), paths.name.c_str(), 0);
  // The folder goes too, unless something else was put there.
  ::unlinkat(above_fd, paths.folder_name.c_str(), AT_REMOVEDIR);
}

}  // namespace vesk_service::installer
