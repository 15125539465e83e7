// A folder of the test's own where a secret file may live that the service trusts: owned by root,
// mode 0755, inside folders that only root can change, outside /tmp. Only root can make one;
// where it cannot be made, `reason()` says why and the test skips. Removed with everything in it
// when the fixture goes out of scope; its name carries the run's mark, as a TempDir's does. One
// thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesk_service::testing {

class TrustedDir {
 public:
  TrustedDir();
  ~TrustedDir();
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes the file `name` holding `content` with `mode`, owned by `owner`; returns its path.
  std::string write_secret(const std::string& name, const std::string& content, uid_t owner,
                           mode_t mode = 0600) const;

 private:
  std::string path_;
  std::string reason_;
};

}  // namespace vesk_service::testing
