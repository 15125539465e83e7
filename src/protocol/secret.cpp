/*
 * Finds, checks, reads and makes the shared secret that signs requests, keeping its text in fixed
 * arrays that are wiped once used. find_secret() tries the environment value first, then the file
 * chosen_file() picks, then a built-in value, and checks each with check_secret(). A file goes
 * through read_secret_file(). That function opens the file's folder through open_trusted_folder()
 * and then the file relative to that folder. It checks the open descriptor's type, mode bits and
 * ACL before reading. check_service_user() and forget_secret_in_environment() work on what has
 * already been found.
 */
#include "protocol/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/user_database.h"

namespace vesk_service::protocol {
namespace {

// A secret file is tiny; anything larger is refused without being read whole.
constexpr std::size_t MOST_READ = 256;

// 64 characters, so that each takes six bits of a random byte and all are equally likely.
constexpr std::string_view SECRET_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Where a systemd install keeps the secret is worth a look on Linux; CMake says which system
// this is.
constexpr bool LOOK_WHERE_SYSTEMD_KEEPS_IT = VESK_LOOK_WHERE_SYSTEMD_KEEPS_THE_SECRET;

// Something is there, whatever it is: a file that cannot be looked at counts too, so that it is
// refused rather than passed over.
bool exists(const std::string& path) {
  struct stat info {};
  // lstat rather than stat, so a link that points nowhere still counts as there; any failure other
  // than ENOENT (EACCES on a parent, say) also counts as present.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

Failure refuse_file(const std::string& path, std::string_view fault) {
  return fail("the shared secret file " + path + " " + std::string(fault));
}

}  // namespace

// Takes the low three bits four times from the right: mode 0100640 puts 0, 4, 6, 0 into places 3
// down to 0, giving "0640"; the file-type bits above are never reached.
std::string mode_text(mode_t mode) {
  std::string text = "0000";
  for (int digit = 3; digit >= 0; --digit) {
    text[static_cast<std::size_t>(digit)] = static_cast<char>('0' + (mode & 07));
    mode >>= 3;
  }
  return text;
}

Secret::Secret(std::string_view text) {
  // Copies at most SECRET_LENGTH characters; a shorter text leaves the rest of the array as
  // zero-initialised.
  std::copy_n(text.begin(), std::min(text.size(), text_.size()), text_.begin());
}

// Wipes the whole array whatever was copied in, so each copy clears its own bytes.
Secret::~Secret() { platform::wipe(text_.data(), text_.size()); }

Result<void> check_secret(std::string_view text) {
  if (text.size() != SECRET_LENGTH) {
    return fail("must be exactly 28 characters long (it has " + std::to_string(text.size()) + ")");
  }
  for (const char c : text) {
    // Only bytes 0x20 to 0x7e pass; where char is signed, bytes 0x80 and above are negative and
    // fail the first test.
    if (c < 0x20 || c > 0x7e) return fail("must consist of printable ASCII characters only");
  }
  return {};
}

Result<FoundSecret> read_secret_file(const std::string& path, const TrustAnchor& anchor) {
  struct stat link {};
  // The full path is looked at first, so a path that cannot be reached at all fails with the
  // system's text before any folder walk.
  if (::lstat(path.c_str(), &link) != 0) {
    return fail(with_context(path + " cannot be read", platform::last_error_text()));
  }
  const std::filesystem::path file(path);
  // The file's name is then looked up relative to a descriptor whose every folder above passed, so
  // a rename higher up cannot redirect the lookup.
  Result<platform::FileDescriptor> folder =
      open_trusted_folder(file.parent_path().string(), anchor);
  if (!folder.ok()) return refuse_file(path, "cannot be trusted: " + folder.error());
  const std::string name = file.filename().string();
  // Checked by name relative to the trusted folder; O_NOFOLLOW below also refuses a link, but only
  // with a system error instead of this text.
  if (::fstatat(folder.value().get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(link.st_mode)) {
    return refuse_file(path, "is a symbolic link");
  }
  // Not following a link, and not waiting on a FIFO someone put there.
  const platform::FileDescriptor secret_file =
      platform::open_file_at(folder.value().get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!secret_file.valid()) {
    return fail(with_context(path + " cannot be read", platform::last_error_text()));
  }
  struct stat info {};
  // Type and mode come from the open descriptor, so they describe the very file that is read, not
  // whatever the name points to later.
  if (::fstat(secret_file.get(), &info) != 0) {
    return fail(with_context(path + " cannot be read", platform::last_error_text()));
  }
  if (!S_ISREG(info.st_mode)) return refuse_file(path, "is not a regular file");
  // Its owner alone may read it, through the ACL too; where there is one, the mode's group bits
  // show its mask, and its entry for the owning group says what that group may do.
  Result<platform::AclGrants> acl =
      check_acl(secret_file.get(), path, {info.st_uid}, {}, AclGuard::ReadsAndWrites);
  if (!acl.ok()) return fail("the shared secret file " + acl.error());
  // Example: mode 0640 with no ACL gives group bits 040 and is refused; with an ACL whose
  // owning-group entry grants nothing, 0 is used and only the others' bits decide.
  const mode_t group_bits = acl.value().owning_group.value_or(info.st_mode & S_IRWXG);
  if ((group_bits | (info.st_mode & S_IRWXO)) != 0) {
    return refuse_file(path, "is open to group or others (mode " + mode_text(info.st_mode) +
                                 "); only its owner may read it (chmod 600)");
  }
  char buffer[MOST_READ];
  std::size_t length = 0;
  // Reads until end of file or a full buffer, retrying on EINTR; a file of 256 bytes or more stops
  // at 256 and then fails check_secret() with "it has 256".
  while (length < sizeof buffer) {
    const ssize_t count = ::read(secret_file.get(), buffer + length, sizeof buffer - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      return fail(with_context(path + " cannot be read", platform::last_error_text()));
    }
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  std::string_view text(buffer, length);
  // A 29-byte file ending in one line feed checks as 28 characters; a CR LF ending still leaves 29
  // and fails the length test.
  if (text.ends_with('\n')) text.remove_suffix(1);
  Result<void> valid = check_secret(text);
  // Whoever owns the file is, with root, the one who can read it and so sign requests.
  Result<FoundSecret> found =
      valid.ok() ? Result<FoundSecret>(FoundSecret{Secret(text), info.st_uid, path})
                 : Result<FoundSecret>(refuse_file(path, valid.error()));
  // The Secret already holds its copy, so the buffer is wiped for success and refusal alike.
  platform::wipe(buffer, sizeof buffer);
  return found;
}

Result<Secret> generate_secret() {
  unsigned char random[SECRET_LENGTH];
  Result<void> filled = platform::fill_random(random);
  if (!filled.ok()) return fail(filled.error());
  char text[SECRET_LENGTH];
  // The low six bits of each random byte pick one of the 64 characters, so every character is
  // equally likely; the two high bits are dropped.
  for (std::size_t i = 0; i < SECRET_LENGTH; ++i) text[i] = SECRET_ALPHABET[random[i] & 63];
  Secret secret(std::string_view(text, SECRET_LENGTH));
  // Both buffers are wiped once the Secret has its own copy.
  platform::wipe(random, sizeof random);
  platform::wipe(text, sizeof text);
  return secret;
}

SecretSources default_secret_sources() {
  SecretSources sources;
  sources.environment = std::getenv("VESK_SERVICE_SECRET");
  const char* file = std::getenv("VESK_SERVICE_SECRET_FILE");
  // An empty VESK_SERVICE_SECRET_FILE counts as unset; only then is the systemd path added as a
  // fallback, and only on builds that look there.
  if (file != nullptr && file[0] != '\0') {
    sources.file_path = file;
  } else if (LOOK_WHERE_SYSTEMD_KEEPS_IT) {
    sources.fallback_path = std::string(SYSTEMD_SECRET_PATH);
  }
  return sources;
}

std::string chosen_file(const SecretSources& sources) {
  // The fallback wins only when file_path is absent and the fallback is present; with both or
  // neither present, file_path is kept, so a missing file is reported under it.
  if (!sources.fallback_path.empty() && !exists(sources.file_path) &&
      exists(sources.fallback_path)) {
    return sources.fallback_path;
  }
  return sources.file_path;
}

Result<FoundSecret> find_secret(const SecretSources& sources) {
  // A set variable wins even when empty: the pointer is non-null, and an empty value fails as "it
  // has 0".
  if (sources.environment != nullptr) {
    Result<void> valid = check_secret(sources.environment);
    if (!valid.ok()) return fail("VESK_SERVICE_SECRET " + valid.error());
    return FoundSecret{Secret(sources.environment), std::nullopt, {}};
  }
  const std::string file = chosen_file(sources);
  // A file that exists ends the search: its refusal is returned rather than falling through to the
  // built-in value.
  if (exists(file)) return read_secret_file(file, sources.anchor);
  if (!sources.built_in.empty()) {
    Result<void> valid = check_secret(sources.built_in);
    if (!valid.ok()) return fail("the built-in secret " + valid.error());
    return FoundSecret{Secret(sources.built_in), std::nullopt, {}};
  }
  // The file is read again only for its failure text; here that is the lstat failure for
  // file_path, "cannot be read" with the system's reason.
  std::string text = "no shared secret: VESK_SERVICE_SECRET is not set and " +
                     read_secret_file(sources.file_path, sources.anchor).error();
  if (!sources.fallback_path.empty()) {
    text += "; nor can " + sources.fallback_path;
  }
  return fail(std::move(text));
}

Result<void> check_service_user(const FoundSecret& found, uid_t service_user) {
  // Passes when no file stood behind the secret, when the service is uid 0, or when it runs as the
  // file's owner; owner 501 passes service 501 and fails service 502.
  if (!found.owner || service_user == 0 || *found.owner == service_user) return {};
  return fail("the shared secret file " + found.path + " belongs to uid " +
              std::to_string(*found.owner) + ", but the service runs as uid " +
              std::to_string(service_user) + "; run it as root or as that user");
}

// The file variable is removed whether or not the secret came from a file.
void forget_secret_in_environment() {
  ::unsetenv("VESK_SERVICE_SECRET_FILE");
  char* value = std::getenv("VESK_SERVICE_SECRET");
  if (value == nullptr) return;
  // Overwritten in place while getenv still points at it, since removing the entry alone does not
  // clear its bytes.
  platform::wipe(value, std::strlen(value));
  ::unsetenv("VESK_SERVICE_SECRET");
}

std::string user_text(uid_t user) {
  std::string text = "uid " + std::to_string(user);
  // When the user database has no record for the uid, the plain "uid N" is kept.
  if (const std::optional<platform::UserRecord> found =
          platform::system_user_database().user(user)) {
    text = found->name + " (" + text + ")";
  }
  return text;
}

std::string file_owner(const std::string& path) {
  struct stat info {};
  // lstat, so a link's own owner is reported; empty when the file cannot be looked at.
  if (::lstat(path.c_str(), &info) != 0) return {};
  return user_text(info.st_uid);
}

}  // namespace vesk_service::protocol
