// A stand-in for the proxy core, run by tests under a file name that contains the core's name.
//   -d DIR -t            configuration test: fails with the content of DIR/invalid on standard
//                        error when that file exists, succeeds otherwise.
//   -d DIR -ext-ctl ADDR normal run: writes its arguments to DIR/args, a line to each output
//                        stream, listens on ADDR (an IPv4 "host:port"; anything else is only
//                        reported) and runs until a signal ends it. DIR/ignore-sigint makes it
//                        ignore SIGINT; DIR/exit-at-once makes it end by itself. DIR/pid,
//                        written last, tells the test it is ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void write_text(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) < 0) std::perror("write");
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void write_file(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

int config_test(const std::string& dir) {
  std::ifstream invalid(dir + "/invalid", std::ios::binary);
  if (!invalid) {
    write_text(1, "configuration test is successful\n");
    return 0;
  }
  std::ostringstream reason;
  reason << invalid.rdbuf();
  write_text(2, reason.str());
  return 1;
}

// Returns the listening socket, or -1 after reporting why there is none.
int listen_on(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, address.substr(0, colon).c_str(), &socket_address.sin_addr) != 1) {
    write_text(2, "fake core: not listening on " + address + "\n");
    return -1;
  }
  socket_address.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0 ||
      listen(fd, 16) != 0) {
    write_text(2, "fake core: cannot listen on " + address + ": " + std::strerror(errno) + "\n");
    close(fd);
    return -1;
  }
  return fd;
}

int normal_run(int argc, char** argv, const std::string& dir, const std::string& address) {
  std::string args;
  for (int i = 0; i < argc; ++i) args.append(argv[i]).append("\n");
  write_file(dir + "/args", args);
  if (exists(dir + "/ignore-sigint")) signal(SIGINT, SIG_IGN);
  write_text(1, "fake core: standard output\n");
  write_text(2, "fake core: standard error\n");
  if (exists(dir + "/exit-at-once")) {
    write_file(dir + "/pid", std::to_string(getpid()));
    return 0;
  }
  int listener = listen_on(address);
  write_file(dir + "/pid", std::to_string(getpid()));
  while (true) {
    if (listener < 0) {
      pause();
      continue;
    }
    int connection = accept(listener, nullptr, nullptr);
    if (connection >= 0) close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "-d") == 0 && std::strcmp(argv[3], "-t") == 0) {
    return config_test(argv[2]);
  }
  if (argc == 5 && std::strcmp(argv[1], "-d") == 0 && std::strcmp(argv[3], "-ext-ctl") == 0) {
    return normal_run(argc, argv, argv[2], argv[4]);
  }
  write_text(2, "fake core: unexpected command line\n");
  return 2;
}
