// Access control lists put on a test's own files with the system's tool, setfacl (Debian's acl
// package). Where one cannot be set (no setfacl, a file system that keeps no ACLs, a system
// without POSIX ACLs) the caller is told why, so that the test skips with the reason. Any thread.
#pragma once

#include <optional>
#include <string>

namespace vesk_service::testing {

// Adds or changes the entries `entries` of the access ACL of `path`, as `setfacl -m` reads them
// ("u:4343:rwx,m::r-x"). Nothing when it was set, otherwise why it could not be.
std::optional<std::string> set_acl(const std::string& path, const std::string& entries);

}  // namespace vesk_service::testing
