#pragma once

// The dashboard's HTTP server (civetweb): the page, the JSON API and the
// events, read-only, with a bounded appetite for requests, connections and
// idle time, and behind a token when one is given.

#include <memory>
#include <string>

#include "dashboard/events.h"
#include "dashboard/params.h"
#include "dashboard/store.h"
#include "imagelib/crypto/secret.h"

struct mg_context;
struct mg_connection;

// Limits of the server.
struct ServerLimits {
  static constexpr int kThreads = 64;       // connections served at once
  static constexpr int kEventClients = 32;  // of them on /events (the rest stays for the rest)
  static constexpr int kQueued = 32;        // accepted, waiting for a thread
  static constexpr int kRequestBytes = 16384;
  static constexpr int kRequestMilliseconds = 10000;  // to send a request, or take an answer
  static constexpr int kIdleMilliseconds = 5000;      // between requests on one connection
};

class Server {
 public:
  // `token`, when not null, is the SHA-256 digest of the token.
  Server(Store& store, EventHub& hub, std::string chart_js, const Secret<32>* token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves from civetweb's threads; false with `error`.
  bool start(const ListenAddress& at, std::string& error);
  // The port it listens on (the one picked for port 0).
  int port() const;
  // Ends the events' streams, then the server.
  void stop();

  // For civetweb's callbacks.
  int answer(mg_connection* c);
  void error_answer(mg_connection* c, int status, const char* message);

 private:
  bool authorized(mg_connection* c) const;
  bool token_matches(std::string_view presented) const;
  int events(mg_connection* c, bool head);

  Store& store_;
  EventHub& hub_;
  std::string chart_js_;
  bool has_token_ = false;
  Secret<32> token_;
  mg_context* ctx_ = nullptr;
};
