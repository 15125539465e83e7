#include "main/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "process/command.h"
#include "protocol/frame.h"
#include "protocol/secret.h"
#include "text/utf8.h"

namespace vesk_service::installer {
namespace {

using platform::FileDescriptor;

constexpr mode_t PROGRAM_MODE = 0755;
constexpr mode_t PLIST_MODE = 0644;
constexpr mode_t SECRET_MODE = 0600;
constexpr mode_t SECRET_FOLDER_MODE = 0755;

std::string domain_target() { return "system/" + std::string(SERVICE_LABEL); }

// Standard input on the null device and both outputs captured, so nothing a command prints
// reaches the terminal or the log.
process::Command quiet(std::string program, std::vector<std::string> arguments) {
  return process::Command{std::move(program), std::move(arguments), process::Stream::null_device(),
                          process::Stream::capture(), process::Stream::capture()};
}

// For the steps whose outcome does not change the result of install or uninstall.
void run_ignoring_outcome(const InstallTargets& targets, std::string program,
                          std::vector<std::string> arguments) {
  (void)process::run_helper(quiet(std::move(program), std::move(arguments)), targets.search_path);
}

Result<void> write_bytes(int fd, std::string_view bytes) {
  return protocol::write_all(protocol::Connection{fd}, bytes);
}

// Fills a fresh file beside `target` through its own descriptor, gives it `mode` (and `owner`),
// and renames it over the target. The file is private from its creation until it is complete,
// so nobody can open it half-written or with looser permission bits whatever the umask; and a
// running program's file is replaced, never changed under it (which also keeps the source
// whole when install runs from the installed file).
Result<void> replace_file(const std::string& target, mode_t mode, std::optional<uid_t> owner,
                          const std::function<Result<void>(int fd)>& fill) {
  std::string temporary = target + ".XXXXXX";
  FileDescriptor file = platform::create_unique_file(temporary);
  if (!file.valid()) return fail(platform::last_error_text());
  Result<void> done = fill(file.get());
  if (done.ok() && owner && ::fchown(file.get(), *owner, static_cast<gid_t>(-1)) != 0) {
    done = fail(platform::last_error_text());
  }
  if (done.ok() && ::fchmod(file.get(), mode) != 0) done = fail(platform::last_error_text());
  if (done.ok() && ::close(file.release()) != 0) done = fail(platform::last_error_text());
  if (done.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    done = fail(platform::last_error_text());
  }
  if (!done.ok()) ::unlink(temporary.c_str());
  return done;
}

Result<void> copy_program(const std::string& source, const std::string& target) {
  const FileDescriptor in = platform::open_file(source, O_RDONLY);
  if (!in.valid()) return fail(platform::last_error_text());
  return replace_file(target, PROGRAM_MODE, std::nullopt, [&in](int out) -> Result<void> {
    char buffer[64 * 1024];
    while (true) {
      const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return fail(platform::last_error_text());
      if (count == 0) return {};
      Result<void> written =
          write_bytes(out, std::string_view(buffer, static_cast<std::size_t>(count)));
      if (!written.ok()) return written;
    }
  });
}

Result<void> write_property_list(const std::string& target, std::string_view text) {
  return replace_file(target, PLIST_MODE, std::nullopt,
                      [text](int out) { return write_bytes(out, text); });
}

// A valid secret file is kept, so clients that read it go on working; anything else there (a
// file open to others, a link, a malformed one) is replaced by a fresh secret.
Result<void> provide_secret(const InstallTargets& targets) {
  if (protocol::read_secret_file(targets.secret_path).ok()) return {};
  const std::string folder = std::filesystem::path(targets.secret_path).parent_path().string();
  if (::mkdir(folder.c_str(), SECRET_FOLDER_MODE) == 0) {
    if (::chmod(folder.c_str(), SECRET_FOLDER_MODE) != 0) return fail(platform::last_error_text());
  } else if (errno != EEXIST) {
    return fail(platform::last_error_text());
  }
  Result<protocol::Secret> secret = protocol::generate_secret();
  if (!secret.ok()) return fail(secret.error());
  // rename() replaces a link at the path itself, never what it points to.
  return replace_file(targets.secret_path, SECRET_MODE, targets.secret_owner,
                      [&secret](int out) -> Result<void> {
                        Result<void> written = write_bytes(out, secret.value().text());
                        if (!written.ok()) return written;
                        return write_bytes(out, "\n");
                      });
}

}  // namespace

InstallTargets system_targets() {
  return InstallTargets{"/usr/local/bin",
                        "/Library/LaunchDaemons/" + std::string(SERVICE_LABEL) + ".plist",
                        std::string(protocol::SECRET_PATH), process::default_search_path(),
                        secret_owner_for(std::getenv("SUDO_UID"), platform::console_user())};
}

uid_t secret_owner_for(const char* sudo_uid, std::optional<uid_t> console_user) {
  if (sudo_uid != nullptr) {
    const std::string_view text(sudo_uid);
    uid_t uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error == std::errc{} && end == text.data() + text.size() && !text.empty()) return uid;
  }
  return console_user.value_or(0);
}

std::string install_path(const InstallTargets& targets) {
  return (std::filesystem::path(targets.bin_dir) / BINARY_NAME).string();
}

std::string property_list(std::string_view program) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>";
  text.append(SERVICE_LABEL);
  text.append(
      "</string>\n"
      "    <key>Program</key>\n"
      "    <string>");
  text.append(program);
  text.append(
      "</string>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>");
  text.append(LOG_PATH);
  text.append(
      "</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>");
  text.append(LOG_PATH);
  text.append(
      "</string>\n"
      "</dict>\n"
      "</plist>");
  return text;
}

Result<void> install(const InstallTargets& targets, const std::string& executable) {
  const std::string target = install_path(targets);

  std::error_code ignored;
  std::filesystem::create_directories(targets.bin_dir, ignored);
  Result<void> copied = copy_program(executable, target);
  if (!copied.ok()) return fail(with_context("Copy binary failed", copied.error()));
  run_ignoring_outcome(targets, "chmod", {"755", target});

  Result<void> written = write_property_list(targets.plist_path, property_list(target));
  if (!written.ok()) return fail(with_context("Write plist failed", written.error()));

  Result<void> secret = provide_secret(targets);
  if (!secret.ok()) return fail(with_context("Write secret failed", secret.error()));

  run_ignoring_outcome(targets, "launchctl", {"bootout", domain_target()});
  Result<process::Completion> bootstrap = process::run_helper(
      quiet("launchctl", {"bootstrap", "system", targets.plist_path}), targets.search_path);
  if (!bootstrap.ok()) return fail(with_context("launchctl bootstrap failed", bootstrap.error()));
  if (!bootstrap.value().succeeded()) {
    return fail(
        with_context("launchctl bootstrap error", text::to_valid_utf8(bootstrap.value().error)));
  }
  run_ignoring_outcome(targets, "launchctl", {"start", std::string(SERVICE_LABEL)});
  return {};
}

void uninstall(const InstallTargets& targets) {
  run_ignoring_outcome(targets, "launchctl", {"stop", std::string(SERVICE_LABEL)});
  run_ignoring_outcome(targets, "launchctl", {"bootout", domain_target()});
  ::unlink(targets.plist_path.c_str());
  ::unlink(install_path(targets).c_str());
  ::unlink(targets.secret_path.c_str());
  // The folder goes too, unless something else was put there.
  ::rmdir(std::filesystem::path(targets.secret_path).parent_path().c_str());
}

}  // namespace vesk_service::installer
