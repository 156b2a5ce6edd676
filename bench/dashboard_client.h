#pragma once

// A client of flasher-dashboard's HTTP interface on the loopback, for the
// benchmark and the end-to-end tests: one GET answered whole, and the
// stream of /events cut into its events, each with the time its last byte
// arrived. It speaks just enough HTTP/1.1 for one server's answers
// (Content-Length, chunked, or up to the close).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "imagelib/sys/fd.h"

namespace dashboard_client {

using Clock = std::chrono::steady_clock;

inline UniqueFd connect_loopback(int port) {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  const int one = 1;
  setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// An answer's status line and header fields (names in lower case, one
// "name: value\n" each), and its body.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;

  // The value of a header field, or nothing.
  std::optional<std::string> header(const std::string& name) const {
    const std::string key = name + ": ";
    for (size_t at = 0; at < headers.size();) {
      const size_t end = headers.find('\n', at);
      if (headers.compare(at, key.size(), key) == 0) {
        return headers.substr(at + key.size(), end - at - key.size());
      }
      at = end == std::string::npos ? headers.size() : end + 1;
    }
    return std::nullopt;
  }
};

// Bytes from a connection, as they come: the head of the answer, then the
// body taken out of its chunks when it is chunked.
class Reader {
 public:
  explicit Reader(UniqueFd fd) : fd_(std::move(fd)) {}
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Reads whatever has arrived within `limit`; false at the end of the
  // stream, on an error or after `limit` without a byte.
  bool pump(Clock::duration limit) {
    if (!fd_.valid()) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long>(ms, 0)));
    if (ready <= 0) return false;
    char buf[16384];
    const ssize_t r = read(fd_.get(), buf, sizeof buf);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) return true;
      fd_.reset();
      return false;
    }
    arrived_ = Clock::now();
    raw_.append(buf, static_cast<size_t>(r));
    decode();
    return true;
  }

  // The answer's head once it is whole.
  const std::optional<Answer>& head() const { return head_; }
  // The body decoded so far (callers take what they have used).
  std::string& body() { return body_; }
  // Whether a body with a length or chunks has come whole.
  bool complete() const { return complete_; }
  bool closed() const { return !fd_.valid(); }
  Clock::time_point arrived() const { return arrived_; }

 private:
  void decode() {
    if (!head_) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = parse_head(raw_.substr(0, end));
      raw_.erase(0, end + 4);
      if (const auto te = head_->header("transfer-encoding"); te && lower(*te) == "chunked") {
        chunked_ = true;
      } else if (const auto cl = head_->header("content-length")) {
        length_ = strtoull(cl->c_str(), nullptr, 10);
      }
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      if (length_ && body_.size() >= *length_) complete_ = true;
      return;
    }
    for (;;) {
      if (chunk_left_ == 0) {
        const size_t eol = raw_.find("\r\n");
        if (eol == std::string::npos) return;
        if (after_chunk_) {  // the CRLF that ends a chunk's data
          raw_.erase(0, eol + 2);
          after_chunk_ = false;
          continue;
        }
        chunk_left_ = strtoull(raw_.c_str(), nullptr, 16);
        raw_.erase(0, eol + 2);
        if (chunk_left_ == 0) {
          complete_ = true;
          return;
        }
      }
      const size_t take = std::min<size_t>(chunk_left_, raw_.size());
      if (take == 0) return;
      body_.append(raw_, 0, take);
      raw_.erase(0, take);
      chunk_left_ -= take;
      if (chunk_left_ == 0) after_chunk_ = true;
    }
  }

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
  }

  static Answer parse_head(const std::string& head) {
    Answer a;
    size_t at = head.find("\r\n");
    const std::string status = head.substr(0, at);
    if (status.rfind("HTTP/1.", 0) == 0 && status.size() >= 12) a.status = atoi(status.c_str() + 9);
    while (at != std::string::npos) {
      at += 2;
      const size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end == std::string::npos ? end : end - at);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const size_t value = line.find_first_not_of(' ', colon + 1);
        a.headers += lower(line.substr(0, colon)) + ": " +
                     (value == std::string::npos ? std::string() : line.substr(value)) + "\n";
      }
      at = end;
    }
    return a;
  }

  UniqueFd fd_;
  std::string raw_;
  std::string body_;
  std::optional<Answer> head_;
  std::optional<size_t> length_;
  bool chunked_ = false;
  bool after_chunk_ = false;
  size_t chunk_left_ = 0;
  bool complete_ = false;
  Clock::time_point arrived_;
};

inline bool send_get(int fd, const std::string& target, const std::string& extra_headers,
                     bool close) {
  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += extra_headers;
  if (close) request += "Connection: close\r\n";
  request += "\r\n";
  return write_all(fd, request);
}

// GET `target` (with `extra_headers`, each ending in "\r\n"); nothing when
// there is no whole answer within `limit`.
inline std::optional<Answer> get(int port, const std::string& target,
                                 const std::string& extra_headers = "",
                                 Clock::duration limit = std::chrono::seconds(10)) {
  UniqueFd fd = connect_loopback(port);
  if (!fd.valid() || !send_get(fd.get(), target, extra_headers, true)) return std::nullopt;
  Reader reader(std::move(fd));
  const auto until = Clock::now() + limit;
  while (!reader.complete() && !reader.closed() && Clock::now() < until) {
    reader.pump(until - Clock::now());
  }
  if (!reader.head() || (!reader.complete() && !reader.closed())) return std::nullopt;
  Answer a = *reader.head();
  a.body = reader.body();
  return a;
}

// One server-sent event.
struct Event {
  std::string name;  // "message" when the event has no name
  std::string data;
  Clock::time_point arrived;
};

// The stream of /events.
class EventStream {
 public:
  // Connects and asks for the stream; ok() tells whether that went out.
  explicit EventStream(int port, const std::string& extra_headers = "")
      : reader_(connect_loopback(port)) {
    if (reader_.valid() && !send_get(reader_.fd(), "/events", extra_headers, false)) {
      reader_ = Reader(UniqueFd());
    }
  }
  bool ok() const { return reader_.valid(); }
  int fd() const { return reader_.fd(); }

  // The answer's head, waiting up to `limit` for it.
  std::optional<Answer> head(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!reader_.head() && Clock::now() < until && reader_.pump(until - Clock::now())) {
    }
    return reader_.head();
  }

  // The next event, waiting up to `limit` for it; nothing after `limit` or
  // at the end of the stream.
  std::optional<Event> next(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (ready_.empty()) {
      if (!reader_.pump(until - Clock::now())) {
        if (reader_.closed() || Clock::now() >= until) return std::nullopt;
        continue;
      }
      if (reader_.head()) cut(reader_.body());
    }
    Event e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }

  // Reads what has arrived without waiting; false once the stream has ended.
  bool poll_now() {
    while (reader_.pump(std::chrono::milliseconds(0))) {
      if (reader_.head()) cut(reader_.body());
    }
    return !reader_.closed();
  }
  // Events cut from what has arrived, oldest first (callers take them).
  std::deque<Event>& ready() { return ready_; }

 private:
  // Takes every whole event (ended by a blank line) out of `text`.
  void cut(std::string& text) {
    for (size_t end; (end = text.find("\n\n")) != std::string::npos;) {
      Event e{"message", "", reader_.arrived()};
      bool any = false;
      for (size_t at = 0; at <= end;) {
        const size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ':') continue;
        const size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "event") {
          e.name = value;
        } else if (field == "data") {
          if (any) e.data += '\n';
          e.data += value;
          any = true;
        }
      }
      text.erase(0, end + 2);
      if (any) ready_.push_back(std::move(e));
    }
  }

  Reader reader_;
  std::deque<Event> ready_;
};

}  // namespace dashboard_client
