// The shared secret that signs requests, and where it comes from, in this order:
// VESK_SERVICE_SECRET (development and tests), the secret file (VESK_SERVICE_SECRET_FILE names
// it, else the file an install writes, readable by the installing user and root only), and, for
// vesk-ctl alone, a value compiled in only when the builder gives one (built_in_secret.h).
// Failure texts name the source and what is wrong with it, never the value. Any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/trusted_folder.h"
#include "result.h"

namespace vesk_service::protocol {

inline constexpr std::string_view SECRET_PATH =
    "/Library/Application Support/vesk-service/shared-secret";
// Where an install for systemd puts the secret.
inline constexpr std::string_view SYSTEMD_SECRET_PATH = "/etc/vesk-service/shared-secret";
inline constexpr std::size_t SECRET_LENGTH = 28;

// A secret's text, wiped from memory when the object goes. Copies are independent and each is
// wiped in turn.
class Secret {
 public:
  // `text` must already be SECRET_LENGTH printable ASCII characters (check_secret()).
  explicit Secret(std::string_view text);
  ~Secret();
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;

  std::string_view text() const { return {text_.data(), text_.size()}; }

 private:
  std::array<char, SECRET_LENGTH> text_{};
};

// Success when `text` is SECRET_LENGTH printable ASCII characters; otherwise the fault, for
// example "must be exactly 28 characters long (it has 5)".
Result<void> check_secret(std::string_view text);

// A secret and, when it came from a file, that file and its owner: besides root the only user
// who can read it, and so the only other one who can sign requests. None for the variable and
// the built-in value, which any local user may hold.
struct FoundSecret {
  Secret secret;
  std::optional<uid_t> owner;
  std::string path;  // empty unless it came from a file
};

// Reads the secret file at `path` (absolute), refusing one whose folders are not root's alone
// (open_trusted_folder(), from `anchor` down), and one that is a symbolic link, not a regular
// file, open to group or others in its mode bits or its ACL ("the shared secret file P lets uid
// 501 read through an ACL"), or not 28 printable characters (one trailing line feed is allowed).
// Any owner is accepted: the owner is whom the service serves besides root.
Result<FoundSecret> read_secret_file(const std::string& path, const TrustAnchor& anchor = {});

// A fresh secret from the system's random source.
Result<Secret> generate_secret();

struct SecretSources {
  const char* environment = nullptr;  // VESK_SERVICE_SECRET, or nullptr when unset
  std::string file_path = std::string(SECRET_PATH);
  // Tried when file_path does not exist: where a systemd install keeps the secret, for a client
  // run with no setting on Linux. Empty when there is none to try.
  std::string fallback_path;
  std::string_view built_in;  // empty: none (only vesk-ctl sets one, when its build has one)
  TrustAnchor anchor;         // where the file's chain of trust starts: the root, but in tests
};

// The sources as this process has them: VESK_SERVICE_SECRET, then the file that
// VESK_SERVICE_SECRET_FILE names (when set and not empty) or else SECRET_PATH and, on Linux,
// SYSTEMD_SECRET_PATH after it. No built-in value: such a value ships in every client of a
// build, so anybody may hold it, and the service never takes it.
SecretSources default_secret_sources();

// The secret file the sources lead to: the first of file_path and fallback_path that exists, or
// file_path when neither does.
std::string chosen_file(const SecretSources& sources);

// The secret from the first source that has one. A file that exists but is refused stops the
// search: a secret someone tampered with must not give way to another.
Result<FoundSecret> find_secret(const SecretSources& sources);

// For a service running as `service_user`: a secret file's owner is served besides root, and
// only root can hand the socket to another user, so a service that is not root must be the
// owner itself. The failure says so: "the shared secret file P belongs to uid 501, but the
// service runs as uid 502; run it as root or as that user".
Result<void> check_service_user(const FoundSecret& found, uid_t service_user);

// Wipes the value of VESK_SERVICE_SECRET where the environment holds it and removes the
// variable, so that no child inherits it and no dump of the environment shows it; removes
// VESK_SERVICE_SECRET_FILE too, whose path a child has no business with. Call once the sources
// are read, before any thread or child exists.
void forget_secret_in_environment();

// A file's permission bits, those of `mode` below 07777, as four octal digits: "0640".
std::string mode_text(mode_t mode);

// A user as "name (uid N)", or "uid N" when the user has no name.
std::string user_text(uid_t user);

// The owner of the file at `path` as "name (uid N)", for telling who can read it; empty when it
// cannot be found out.
std::string file_owner(const std::string& path);

}  // namespace vesk_service::protocol
