#include "main/installer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"
#include "process/command.h"
#include "text/utf8.h"

namespace vesk_service::installer {
namespace {

using platform::FileDescriptor;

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
  (void)process::run(quiet(std::move(program), std::move(arguments)), targets.search_path);
}

// Copies into a fresh file beside the target and renames it over the target. Writing into the
// target itself would truncate the source when install runs from the installed file, and a
// running service's executable must not change under it.
Result<void> copy_replacing(const std::string& source, const std::string& target) {
  std::string temporary = target + ".XXXXXX";
  FileDescriptor reserved = platform::create_unique_file(temporary);
  if (!reserved.valid()) return fail(platform::last_error_text());
  reserved.reset();
  // copy_file also gives the copy the source's permission bits.
  std::error_code error;
  std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error) return {};
  ::unlink(temporary.c_str());
  return fail(platform::error_text(error.value()));
}

// The file is closed again before any command runs, so it cannot leak into one.
Result<void> write_file(const std::string& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return fail(platform::last_error_text());
  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  int write_error = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    write_error = errno;
  }
  if (!written) return fail(platform::error_text(write_error));
  return {};
}

}  // namespace

InstallTargets system_targets() {
  return InstallTargets{"/usr/local/bin",
                        "/Library/LaunchDaemons/" + std::string(SERVICE_LABEL) + ".plist",
                        process::default_search_path()};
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
  Result<void> copied = copy_replacing(executable, target);
  if (!copied.ok()) return fail(with_context("Copy binary failed", copied.error()));
  run_ignoring_outcome(targets, "chmod", {"755", target});

  Result<void> written = write_file(targets.plist_path, property_list(target));
  if (!written.ok()) return fail(with_context("Write plist failed", written.error()));

  run_ignoring_outcome(targets, "launchctl", {"bootout", domain_target()});
  Result<process::Completion> bootstrap = process::run(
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
}

}  // namespace vesk_service::installer
