// The client library through its C interface, against the built service: every command, every way
// a call fails, and clients on several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/as_user.h"
#include "support/core_sandbox.h"
#include "support/require.h"
#include "support/service_process.h"
#include "support/signing.h"
#include "support/sigpipe.h"
#include "support/tcp_listener.h"
#include "support/temp_dir.h"
#include "vesk/client.h"

namespace vesk_service::testing {
namespace {

// The service binary's path, given by the build.
const std::string BINARY = VESK_SERVICE_BINARY;
// Has the 28 characters a secret must have, so the client accepts it and only the service refuses
// it.
constexpr const char* OTHER_SECRET = "another-secret-of-28-chars!!";

using Client = std::unique_ptr<vesk_client, void (*)(vesk_client*)>;

// Returns the client even when making it failed, so that it is still freed; the message is read
// only when a client exists.
Client make_client(const std::string& socket, const char* secret = TEST_SECRET) {
  vesk_client* client = nullptr;
  const vesk_status made = vesk_client_new(socket.c_str(), secret, &client);
  EXPECT_EQ(made, VESK_OK) << (client != nullptr ? vesk_client_message(client) : "");
  return Client(client, vesk_client_free);
}

class ClientLibrary : public ::testing::Test {
 protected:
  // No call is made before the service logs that its server listens.
  void SetUp() override { ASSERT_TRUE(service_.wait_for_log("IPC server listening on")); }

  // Declared before service_, so it is made before the service and destroyed after it.
  CoreSandbox sandbox_;
  ServiceProcess service_{BINARY};
};

TEST_F(ClientLibrary, EachCommandAgainstARunningService) {
  const Client client = make_client(service_.socket_path());
  const char* version = nullptr;
  std::uint64_t protocol = 0;
  ASSERT_EQ(vesk_client_version(client.get(), &version, &protocol), VESK_OK);
  // The version this build is expected to report.
  EXPECT_STREQ(version, "1.3.39");
  EXPECT_EQ(protocol, 2u);

  // Start values other than the expected ones, so the test sees that the call wrote both.
  int running = -1;
  std::uint32_t pid = 1;
  ASSERT_EQ(vesk_client_status(client.get(), &running, &pid), VESK_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(pid, 0u);

  // A port free at this moment, so that the started core's controller address does not collide.
  const std::string controller = "127.0.0.1:" + std::to_string(free_port());
  ASSERT_EQ(vesk_client_start(client.get(), sandbox_.bin_path().c_str(),
                              sandbox_.config_dir("one").c_str(),
                              sandbox_.dir().file("one.log").c_str(), controller.c_str()),
            VESK_OK)
      << vesk_client_message(client.get());
  // Gives the pid of the core once it is ready; the status must report that same pid.
  const std::optional<std::uint32_t> started = sandbox_.wait_ready("one");
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(vesk_client_status(client.get(), &running, &pid), VESK_OK);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(pid, *started);
  // The controller address reaches the core as its last argument.
  EXPECT_EQ(sandbox_.args("one").back(), controller);

  ASSERT_EQ(vesk_client_stop(client.get()), VESK_OK);
  const char* reply = nullptr;
  // A raw request sends its id and gets it back; after the stop the status reads pid null, running
  // false.
  ASSERT_EQ(vesk_client_request(client.get(), "my-id", "GetStatus", nullptr, &reply), VESK_OK);
  EXPECT_STREQ(reply,
               "{\"id\":\"my-id\",\"success\":true,\"message\":\"OK\",\"data\":{\"pid\":null,"
               "\"running\":false}}");
  // A call that succeeds leaves the message empty.
  EXPECT_STREQ(vesk_client_message(client.get()), "");
}

TEST_F(ClientLibrary, FailuresSayWhy) {
  sandbox_.config_dir("bad");
  // Makes the "bad" configuration fail validation with this text, which the start case expects in
  // its message.
  sandbox_.make_invalid("bad", "no such proxy group\n");
  const TempDir dir;
  // A socket that listens but never answers.
  const platform::FileDescriptor silent = platform::open_socket(AF_UNIX, SOCK_STREAM);
  const std::string silent_path = dir.file("silent.sock");
  Result<sockaddr_un> address = protocol::socket_address(silent_path);
  ASSERT_TRUE(address.ok());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                   sizeof address.value()),
            0);
  // Bound and listening but never accepted: a connect succeeds and the reply never comes.
  ASSERT_EQ(::listen(silent.get(), 4), 0);

  struct Case {
    const char* name;
    std::string socket;
    const char* secret;
    std::function<vesk_status(vesk_client*)> call;
    vesk_status status;
    std::string message;
  };
  const auto status = [](vesk_client* client) {
    // The status call accepts null out-pointers, for cases that look only at the status and the
    // message.
    return vesk_client_status(client, nullptr, nullptr);
  };
  const Case cases[] = {
      {"no service", dir.file("nobody.sock"), TEST_SECRET, status, VESK_NO_REPLY,
       "the service is not running at " + dir.file("nobody.sock") + " (" +
           platform::error_text(ENOENT) + ")"},
      {"a wrong secret", service_.socket_path(), OTHER_SECRET, status, VESK_REFUSED,
       "Invalid signature"},
      {"a failed start", service_.socket_path(), TEST_SECRET,
       [&](vesk_client* client) {
         return vesk_client_start(client, sandbox_.bin_path().c_str(),
                                  sandbox_.config_dir("bad").c_str(),
                                  sandbox_.dir().file("bad.log").c_str(), nullptr);
       },
       VESK_REFUSED, "Config validation failed: no such proxy group\n"},
      {"a reply that never comes", silent_path, TEST_SECRET,
       [](vesk_client* client) {
         // A 0 for the connect limit keeps the previous one; the 200 ms reply limit runs out, and
         // the read fails with EAGAIN.
         vesk_client_set_limits(client, 0, 200);
         return vesk_client_status(client, nullptr, nullptr);
       },
       VESK_NO_REPLY, "reading the reply failed: " + platform::error_text(EAGAIN)},
      {"an unknown command", service_.socket_path(), TEST_SECRET,
       [](vesk_client* client) {
         // A null id and a null reply pointer; the command name is refused before anything is
         // sent.
         return vesk_client_request(client, nullptr, "Reboot", nullptr, nullptr);
       },
       VESK_BAD_ARGUMENT, "unknown command Reboot"},
      {"a payload that is not JSON", service_.socket_path(), TEST_SECRET,
       [](vesk_client* client) {
         return vesk_client_request(client, nullptr, "StartClash", "{", nullptr);
       },
       VESK_BAD_ARGUMENT,
       "the payload is not JSON: EOF while parsing an object at line 1 column 1"},
      {"a start without a program", service_.socket_path(), TEST_SECRET,
       [](vesk_client* client) { return vesk_client_start(client, nullptr, "/c", "/l", nullptr); },
       VESK_BAD_ARGUMENT, "a start needs a program, a configuration folder and a log file"},
  };
  // Each case gets a client of its own, so no message carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = make_client(c.socket, c.secret);
    EXPECT_EQ(c.call(client.get()), c.status);
    EXPECT_EQ(vesk_client_message(client.get()), c.message);
  }
}

TEST_F(ClientLibrary, AClientThatCannotBeMadeSaysWhy) {
  const TempDir dir;
  // Longer than a Unix socket path can be.
  const std::string too_long(200, 'x');
  struct Case {
    const char* name;
    const char* socket;
    const char* secret;
    vesk_status status;
    std::string message;
  };
  const Case cases[] = {
      {"a socket path too long", too_long.c_str(), TEST_SECRET, VESK_BAD_ARGUMENT,
       "socket path too long: " + too_long},
      {"a malformed secret", "/tmp/x.sock", "short", VESK_BAD_ARGUMENT,
       "the secret must be exactly 28 characters long (it has 5)"},
      {"no secret anywhere", "/tmp/x.sock", nullptr, VESK_NO_SECRET,
       "no shared secret: VESK_SERVICE_SECRET is not set and " + dir.file("missing") +
           " cannot be read: " + platform::error_text(ENOENT)},
  };
  ::unsetenv("VESK_SERVICE_SECRET");
  ::setenv("VESK_SERVICE_SECRET_FILE", dir.file("missing").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_client* client = nullptr;
    EXPECT_EQ(vesk_client_new(c.socket, c.secret, &client), c.status);
    // Even a failed construction hands back a client that holds the message.
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(vesk_client_message(client), c.message);
    // A client that could not be made answers every call with what it lacks.
    EXPECT_NE(vesk_client_stop(client), VESK_OK);
    vesk_client_free(client);
  }
  ::unsetenv("VESK_SERVICE_SECRET_FILE");
  // A null out-pointer is refused, and calls on a null client report "no client".
  EXPECT_EQ(vesk_client_new(nullptr, nullptr, nullptr), VESK_BAD_ARGUMENT);
  EXPECT_EQ(vesk_client_stop(nullptr), VESK_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_client_message(nullptr), "no client");
}

// Nothing is sent to a server that is neither root nor the client's own user.
TEST_F(ClientLibrary, NothingGoesToAnotherUsersListener) {
  // Running a listener under another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const TempDir dir;
  // World-writable with the sticky bit, so a listener of another uid can create its socket here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir.file("impostor.sock");
  ForeignListener impostor(4343, path, false);
  ASSERT_TRUE(impostor.listening());
  const Client client = make_client(path);
  EXPECT_EQ(vesk_client_stop(client.get()), VESK_NO_REPLY);
  EXPECT_EQ(vesk_client_message(client.get()),
            path + " is served by uid 4343, not by root; nothing was sent");
  // finish() must give 0, as the client must have sent nothing.
  EXPECT_EQ(impostor.finish(), 0u);
}

TEST_F(ClientLibrary, ThreadsEachWithAClientOfTheirOwn) {
  constexpr int THREADS = 4;
  constexpr int CALLS = 20;
  std::vector<int> answered(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread makes its own client; no client is shared between threads.
    threads.emplace_back([&, t] {
      const Client client = make_client(service_.socket_path());
      for (int call = 0; call < CALLS; ++call) {
        const char* version = nullptr;
        int running = -1;
        // A call counts only if both the version and the status came back right.
        if (vesk_client_version(client.get(), &version, nullptr) == VESK_OK &&
            std::string(version) == "1.3.39" &&
            vesk_client_status(client.get(), &running, nullptr) == VESK_OK && running == 0) {
          // Each thread writes only its own element, so no lock is needed.
          ++answered[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // All threads are joined before answered is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, std::vector<int>(THREADS, CALLS));
}

// A server that hangs up at once, once with the request sent whole and once while the client is
// still writing one larger than the socket's buffers: the call fails with VESK_NO_REPLY, and the
// caller, which has SIGPIPE at its default (which ends a process), lives on.
TEST(ClientLibraryAlone, AServerThatHangsUpEndsNoCaller) {
  struct Case {
    const char* name;
    std::size_t payload_bytes;
  };
  const Case cases[] = {
      {"a small request", 0},
      {"a request still being written", std::size_t{8} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.file("hangs-up.sock");
    const platform::FileDescriptor listener = listen_unix(path);
    const std::string payload =
        c.payload_bytes == 0 ? "null" : "\"" + std::string(c.payload_bytes, 'x') + "\"";
    // The client runs in a child, so a death by SIGPIPE shows as the child's status instead of
    // ending the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Puts SIGPIPE back to its default in the child, so a SIGPIPE would end it.
      default_sigpipe();
      vesk_client* client = nullptr;
      // Exit code 100 marks a client that could not be made, apart from any vesk_status.
      if (vesk_client_new(path.c_str(), TEST_SECRET, &client) != VESK_OK) ::_exit(100);
      vesk_client_set_limits(client, 0, 20000);
      ::_exit(vesk_client_request(client, nullptr, "StartClash", payload.c_str(), nullptr));
    }
    pollfd waiting{listener.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 20000) == 1) {
      // Accepts and closes at once without reading, which is the hang-up.
      platform::FileDescriptor(::accept(listener.get(), nullptr, nullptr)).reset();
    } else {
      ADD_FAILURE() << "the client never connected";
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the caller ended by signal " << WTERMSIG(status);
    // The child's exit code is the call's vesk_status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == VESK_NO_REPLY) << "status " << status;
  }
}

// A request that no frame can hold is refused before any connection is made, whichever call
// makes it.
TEST(ClientLibraryAlone, ARequestTooLargeForAFrameIsRefusedBeforeConnecting) {
  const TempDir dir;
  const std::string path = dir.file("listening.sock");
  const platform::FileDescriptor listener = listen_unix(path);
  // Quoting adds two bytes, so the payload alone exceeds a frame; in the start case the program
  // path alone is a whole frame's worth.
  const std::string big(protocol::MAX_FRAME_LEN, 'x');
  const std::string big_payload = "\"" + big + "\"";
  struct Case {
    const char* name;
    std::function<vesk_status(vesk_client*)> call;
  };
  const Case cases[] = {
      {"any request",
       [&](vesk_client* client) {
         return vesk_client_request(client, nullptr, "StartClash", big_payload.c_str(), nullptr);
       }},
      {"a start",
       [&](vesk_client* client) {
         return vesk_client_start(client, big.c_str(), "/c", "/l", nullptr);
       }},
  };
  const std::string limit = " bytes; the limit is " + std::to_string(protocol::MAX_FRAME_LEN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = make_client(path);
    // Short limits, so that a connect, had one been made, would not hold up the test.
    vesk_client_set_limits(client.get(), 1000, 1000);
    EXPECT_EQ(c.call(client.get()), VESK_BAD_ARGUMENT);
    const std::string message = vesk_client_message(client.get());
    const std::string prefix = "the request is ";
    ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(limit)) << message;
    // The size stated in the message is parsed back and must exceed the limit.
    EXPECT_GT(std::stoull(message.substr(prefix.size())), protocol::MAX_FRAME_LEN);
    pollfd waiting{listener.get(), POLLIN, 0};
    // A zero timeout only checks: a pending connection would make the listener readable.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the server saw a connection";
  }
}

// A server in this process that takes the service's place for one request: it reads the request
// and answers with `reply` once `hold` has passed, or earlier if the client hangs up first. For
// what a client does with a reply's bytes or its timing.
class ScriptedServer {
 public:
  // Listens with a backlog of one and starts serving at once, so the client can connect as soon as
  // construction returns.
  ScriptedServer(const std::string& path, std::string reply, std::chrono::milliseconds hold)
      : listener_(platform::open_socket(AF_UNIX, SOCK_STREAM)) {
    const Result<sockaddr_un> address = protocol::socket_address(path);
    require(address.ok() &&
                ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                       sizeof address.value()) == 0 &&
                ::listen(listener_.get(), 1) == 0,
            "a scripted server listens");
    // The reply is moved into the lambda, and serve reads it by reference for as long as the
    // thread runs.
    thread_ = std::thread([this, reply = std::move(reply), hold] { serve(reply, hold); });
  }
  // Waits for serve to end, which takes at most the 30 s wait for a client and the frame deadline.
  ~ScriptedServer() { thread_.join(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

 private:
  void serve(const std::string& reply, std::chrono::milliseconds hold) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) return;  // no client came: the test has failed already
    const platform::FileDescriptor connection = platform::accept_connection(listener_.get());
    // One 30 s deadline for both the read and the write.
    const protocol::Connection exchange{connection.get(),
                                        protocol::Clock::now() + std::chrono::seconds(30)};
    // A request that cannot be read gets no reply.
    if (!protocol::read_frame(exchange).ok()) return;
    // A readable connection, such as one the client has closed, ends the hold early; a hold of 0
    // answers at once.
    pollfd hung_up{connection.get(), POLLIN, 0};
    ::poll(&hung_up, 1, static_cast<int>(hold.count()));
    (void)protocol::write_frame(exchange, reply);
  }

  platform::FileDescriptor listener_;
  std::thread thread_;
};

// A listener of the test's own whose queue is full, as a service that takes no more connections
// leaves it: a connect there waits for its whole limit. After `bound` the listener closes, which
// fails a connect still waiting, so a client that waits past its limit fails its test instead of
// hanging it.
class FullQueue {
 public:
  FullQueue(const std::string& path, std::chrono::milliseconds bound)
      : listener_(listen_unix(path)), stop_(platform::open_pipe()) {
    const Result<sockaddr_un> address = protocol::socket_address(path);
    require(address.ok() && stop_.ok() && ::listen(listener_.get(), 0) == 0, "a queue to fill");
    // Non-blocking connects until one fails with EAGAIN, which means a full queue on a Unix
    // socket; any other failure stops the test.
    for (;;) {
      platform::FileDescriptor filler = platform::open_socket(AF_UNIX, SOCK_STREAM);
      require(filler.valid() && ::fcntl(filler.get(), F_SETFL, O_NONBLOCK) == 0, "a filler");
      if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                    sizeof address.value()) != 0) {
        require(errno == EAGAIN, "the queue fills");
        break;
      }
      // The fillers stay open for the object's lifetime, so the queue stays full.
      fillers_.push_back(std::move(filler));
    }
    // Waits on the pipe's read end for at most `bound`; closing the write end makes it readable
    // and wakes the thread early.
    thread_ = std::thread([this, bound] {
      pollfd stopped{stop_.value().read_end.get(), POLLIN, 0};
      ::poll(&stopped, 1, static_cast<int>(bound.count()));
      // Closing the listener fails every connect still waiting on it.
      listener_.reset();
    });
  }
  ~FullQueue() {
    // Must come before the join, or the thread would wait out the whole bound.
    stop_.value().write_end.reset();
    thread_.join();
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;

 private:
  platform::FileDescriptor listener_;
  std::vector<platform::FileDescriptor> fillers_;
  // Checked by require in the constructor before value() is used.
  Result<platform::Pipe> stop_;
  std::thread thread_;
};

// The connect limit bounds the wait for a service that takes no connection, and a 0 for it keeps
// the one set before.
TEST(ClientLibraryAlone, TheConnectLimitBoundsTheWaitForAFullQueue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> limits;  // connect, reply
  };
  const Case cases[] = {
      {"a connect limit", {{100, 0}}},
      {"a connect limit, then a 0 for it", {{100, 0}, {0, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.file("full.sock");
    // A 30 s bound, far beyond the 100 ms limit, so only the client's own limit can end the call
    // in time.
    const FullQueue queue(path, std::chrono::seconds(30));
    const Client client = make_client(path);
    for (const auto& [connect, reply] : c.limits) {
      vesk_client_set_limits(client.get(), connect, reply);
    }
    EXPECT_EQ(vesk_client_status(client.get(), nullptr, nullptr), VESK_NO_REPLY);
    EXPECT_EQ(vesk_client_message(client.get()),
              "the service at " + path + " took no connection within 100 ms");
  }
}

std::string status_reply(const std::string& data) {
  // A successful reply envelope with the fixed id "x" around the given data.
  return R"({"id":"x","success":true,"message":"OK","data":)" + data + "}";
}

// The reply has the reply limit to come, whatever the connect limit: a start runs the core's
// configuration test, and a short connect limit must not cut it off.
TEST(ClientLibraryReply, WaitsUpToTheReplyLimitNotTheConnectLimit) {
  const TempDir dir;
  const ScriptedServer server(dir.file("slow.sock"), status_reply(R"({"pid":7,"running":true})"),
                              std::chrono::seconds(1));
  const Client client = make_client(dir.file("slow.sock"));
  // A 100 ms connect limit and a 30000 ms reply limit; the server holds its reply for 1 s, past
  // the connect limit.
  vesk_client_set_limits(client.get(), 100, 30000);
  int running = 0;
  std::uint32_t pid = 0;
  EXPECT_EQ(vesk_client_status(client.get(), &running, &pid), VESK_OK)
      << vesk_client_message(client.get());
  EXPECT_EQ(running, 1);
  EXPECT_EQ(pid, 7u);
}

// A pid that does not fit the 32 bits the interface hands back is refused, never cut down to
// another process's number.
TEST(ClientLibraryReply, APidBeyondThirtyTwoBitsIsRefused) {
  struct Case {
    const char* data;
    vesk_status status;
    std::uint32_t pid;
  };
  // 4294967295 is 2^32 − 1, the largest that fits; 4294967296 is 2^32; 4294967303 is 2^32 + 7,
  // which cut to 32 bits would read as pid 7; then 2^64 − 1, and a negative value.
  const Case cases[] = {
      {R"({"pid":4294967295,"running":true})", VESK_OK, 4294967295u},
      {R"({"pid":4294967296,"running":true})", VESK_NO_REPLY, 0},
      {R"({"pid":4294967303,"running":true})", VESK_NO_REPLY, 0},
      {R"({"pid":18446744073709551615,"running":true})", VESK_NO_REPLY, 0},
      {R"({"pid":-1,"running":true})", VESK_NO_REPLY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const TempDir dir;
    const ScriptedServer server(dir.file("s.sock"), status_reply(c.data),
                                std::chrono::milliseconds(0));
    const Client client = make_client(dir.file("s.sock"));
    std::uint32_t pid = 0;
    EXPECT_EQ(vesk_client_status(client.get(), nullptr, &pid), c.status);
    // A refused reply leaves the pid at 0.
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(
        vesk_client_message(client.get()),
        std::string(c.status == VESK_OK ? "" : "the reply's data is not what GetStatus answers"));
  }
}

}  // namespace
}  // namespace vesk_service::testing
