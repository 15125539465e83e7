// A test that mounts, writes over the system's folders or runs the real `pkill` does so only
// inside namespaces it made itself, and proves it first: the namespace's identity (the link
// /proc/self/ns/KIND) read before unshare() must differ from the one read after. An environment
// variable proves nothing, so nothing here reads one. Linux and root only; call it from a test's
// own thread while no other thread runs (it forks).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk_service::testing {

enum class Isolation {
  Mount,        // a mount namespace of its own, every mount private
  MountAndPid,  // also a PID namespace whose first process runs the work, with its own /proc
};

// Why no such namespace can be made here (not Linux, not root, the kernel refuses); nothing when
// it can.
std::optional<std::string> private_namespace_unavailable(Isolation isolation);

struct NamespaceRun {
  std::optional<std::string> unavailable;  // set: nothing ran, and this says why
  bool passed = false;                     // the work ran, proven inside, and `failed()` was false
  std::string report;                      // what went wrong, when something did
};

// Runs `work` in a child process inside new namespaces. Before `work` starts, the child proves
// that its mount namespace (and PID namespace, where asked, in which it must be process 1)
// differs from this process's, then makes every mount private and, with a PID namespace, mounts
// a /proc of its own; without the proof it changes nothing and ends refused. Once `work`
// returns, the child ends failed when `failed()` holds (for GoogleTest,
// ::testing::Test::HasFailure). With a PID namespace, the kernel kills whatever `work` started
// when the child ends.
NamespaceRun run_in_private_namespace(Isolation isolation, const std::function<void()>& work,
                                      bool (*failed)());

// This process's namespace of `kind` ("mnt", "pid"), as /proc/self/ns shows it
// ("mnt:[4026531841]"); empty when it cannot be read.
std::string namespace_identity(const std::string& kind);

}  // namespace vesk_service::testing
