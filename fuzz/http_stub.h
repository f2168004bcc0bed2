// A one-thread HTTP server on loopback for the fuzz targets: every request
// gets the answer last set, and the connection is closed after it. Meant to
// stand as a proxy in front of a made-up host, so the client under test
// speaks to it whatever host its URL names.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hx::fuzz {

class HttpStub {
 public:
  HttpStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  // "http://127.0.0.1:<port>".
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The status line's code and text, and the body, of every answer from now.
  void Set(int status, std::string_view body) {
    std::string a = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    a.append(body);
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

 private:
  void Serve() {
    // libFuzzer's timer signals go to the fuzzing thread, never here to cut
    // an answer short.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadRequest(c);
      std::string a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      size_t sent = 0;
      while (sent < a.size()) {
        const ssize_t n = ::send(c, a.data() + sent, a.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char drain[512];
      while (::recv(c, drain, sizeof drain, 0) > 0) {
      }
      ::close(c);
    }
  }

  // The head and a Content-Length body.
  static void ReadRequest(int c) {
    std::string got;
    char buf[4096];
    size_t head = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head != std::string::npos && got.size() >= head + 4 + want) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
        for (std::string_view k : {"Content-Length: ", "content-length: "}) {
          const size_t at = got.find(k);
          if (at != std::string::npos && at < head) want = std::strtoul(got.c_str() + at + k.size(), nullptr, 10);
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace hx::fuzz
