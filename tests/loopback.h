// Listening sockets on 127.0.0.1 for tests of clients: one that never
// accepts, one whose accept queue is full, and a server thread that answers
// every request with the same scripted bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hx::testing {

// A socket bound to a free loopback port, listening when asked. The kernel
// completes connections into the accept queue; nobody accepts them.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen_too, int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listen_too) listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

 private:
  int fd_;
  int port_ = 0;
};

// A listener whose accept queue is full: further connects stay pending.
class FullListener {
 public:
  FullListener() : server_(true, 0) {
    sockaddr_in a = LoopbackSocket::Loopback(server_.port());
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
  }
  int port() const { return server_.port(); }
  std::string addr() const { return server_.addr(); }

 private:
  LoopbackSocket server_;
  std::vector<int> fillers_;
};

// Accepts connections one after another; on each, reads one request head
// and writes `answer(request head)`, then closes the connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> answer)
      : socket_(true), answer_(std::move(answer)), thread_([this] { Serve(); }) {}
  ~ScriptedServer() {
    stop_ = true;
    shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return socket_.port(); }
  std::string url() const { return "http://" + socket_.addr(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(socket_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string out = answer_(head);
      for (size_t sent = 0; sent < out.size();) {
        ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  LoopbackSocket socket_;
  std::function<std::string(const std::string&)> answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hx::testing
