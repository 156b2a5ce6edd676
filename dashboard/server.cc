/*
 * Answers the dashboard's HTTP requests through civetweb, whose worker threads call in by way of
 * two plain functions that find the Server again from a pointer. A request passes the checks of
 * its header count, method, query and token, in that order, before its path picks the answer.
 * Database answers are JSON read from the store for each request; an /events request keeps its
 * thread in a loop between the hub and the connection. The token's digest and the Chart.js text
 * are set at construction, before threads start. Stopping wakes the hub's waiters first, since
 * civetweb waits for its threads.
 */
#include "dashboard/server.h"

#include <civetweb.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "dashboard/assets.h"
#include "imagelib/crypto/sha256.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// answer() sets this cookie and authorized() looks it up, both by this name.
constexpr char kCookie[] = "flasher_dashboard_token";
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The longest silence on /events. A client that has gone shows only when a write fails, so this
// also bounds how long an idle stream keeps its thread and its place in the hub before that write
// is tried.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kGather = std::chrono::milliseconds(20);

// "no-store" is for data and for the answer that carries the token's cookie; "no-cache" lets a
// browser keep the page's files, but it must ask again before it uses them.
enum class Caching { kNoStore, kRevalidate };

// To be called between mg_response_header_start and mg_response_header_send. error_answer() writes
// the same headers by hand, so a change here belongs there too.
void add_security_headers(mg_connection* c, Caching caching) {
  mg_response_header_add(c, "Content-Security-Policy", kPolicy, -1);
  mg_response_header_add(c, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(c, "Referrer-Policy", "no-referrer", -1);
  mg_response_header_add(c, "Cache-Control", caching == Caching::kNoStore ? "no-store" : "no-cache",
                         -1);
}

int send(mg_connection* c, int status, const char* type, std::string_view body, bool head,
         Caching caching, const Headers& extra = {}) {
  mg_response_header_start(c, status);
  mg_response_header_add(c, "Content-Type", type, -1);
  // HEAD reports the size of the body that GET would send, though none is written.
  mg_response_header_add(c, "Content-Length", std::to_string(body.size()).c_str(), -1);
  add_security_headers(c, caching);
  for (const auto& [name, value] : extra)
    mg_response_header_add(c, name.c_str(), value.c_str(), -1);
  mg_response_header_send(c);
  if (!head && !body.empty()) mg_write(c, body.data(), body.size());
  return status;
}

int send_json(mg_connection* c, int status, const Json& j, bool head, const Headers& extra = {}) {
  return send(c, status, "application/json", json_text(j), head, Caching::kNoStore, extra);
}

int send_error(mg_connection* c, int status, const std::string& text, bool head,
               const Headers& extra = {}) {
  return send_json(c, status, Json{{"error", text}}, head, extra);
}

// The hour `hours` - 1 hours before this one began.
std::string first_hour(long hours) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // The current hour counts as one of the hours: at 10:25 with 24, the time goes back to 10:00 and
  // then 23 hours, to 11:00 the day before.
  return utc_text(now - now % 3600 - (hours - 1) * 3600);
}

using Params = std::map<std::string, std::string>;

// The parameters that are not in `known`; empty values count as not given.
std::optional<std::string> unknown_parameter(const Params& params,
                                             std::initializer_list<const char*> known) {
  for (const auto& [name, value] : params) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) return "unknown parameter '" + name + "'";
  }
  return std::nullopt;
}

std::optional<std::string> given(const Params& params, const char* name) {
  const auto it = params.find(name);
  // "?station=" is the same as no station, so a field left blank filters nothing.
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The status returned is not zero, which tells civetweb that the request has been answered.
int handle(mg_connection* c, void* server) { return static_cast<Server*>(server)->answer(c); }

int handle_error(mg_connection* c, int status, const char* message) {
  // This callback gets no pointer of its own; the Server is the user data that start() gave to
  // mg_start.
  static_cast<Server*>(mg_get_user_data(mg_get_context(c)))->error_answer(c, status, message);
  // Zero tells civetweb that the answer is written and that it should not add its own error page.
  return 0;
}

}  // namespace

Server::Server(Store& store, EventHub& hub, std::string chart_js, const Secret<32>* token)
    : store_(store), hub_(hub), chart_js_(std::move(chart_js)) {
  if (token != nullptr) {
    // The digest is copied, so the caller's need not outlive this object. Without a token
    // has_token_ stays false and authorized() lets every request through.
    memcpy(token_.bytes, token->bytes, sizeof token_.bytes);
    has_token_ = true;
  }
}

Server::~Server() { stop(); }

bool Server::start(const ListenAddress& at, std::string& error) {
  // The options array holds pointers into these strings, so they must last until mg_start has
  // returned.
  const std::string ports = at.address + ":" + std::to_string(at.port);
  const std::string threads = std::to_string(ServerLimits::kThreads);
  const std::string queued = std::to_string(ServerLimits::kQueued);
  const std::string bytes = std::to_string(ServerLimits::kRequestBytes);
  const std::string request = std::to_string(ServerLimits::kRequestMilliseconds);
  const std::string idle = std::to_string(ServerLimits::kIdleMilliseconds);
  const char* options[] = {"listening_ports",
                           ports.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "connection_queue",
                           queued.c_str(),
                           "max_request_size",
                           bytes.c_str(),
                           "request_timeout_ms",
                           request.c_str(),
                           "keep_alive_timeout_ms",
                           idle.c_str(),
                           "enable_keep_alive",
                           "yes",
                           "tcp_nodelay",
                           "1",
                           "enable_directory_listing",
                           "no",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.http_error = handle_error;
  // civetweb's own messages (a port taken, say) come through log_message.
  callbacks.log_message = [](const mg_connection*, const char* message) {
    fprintf(stderr, "flasher-dashboard: %s\n", message);
    return 1;
  };
  mg_init_library(0);
  ctx_ = mg_start(&callbacks, this, options);
  if (ctx_ == nullptr) {
    error = "cannot listen on " + ports;
    return false;
  }
  // "/" also matches the paths below it, so they all reach answer(), which does the routing.
  mg_set_request_handler(ctx_, "/", handle, this);
  return true;
}

int Server::port() const {
  // Asks the open socket, so a configured port 0 gives the one really taken; 0 means that the
  // server is not running.
  mg_server_port ports[1] = {};
  if (ctx_ == nullptr || mg_get_server_ports(ctx_, 1, ports) < 1) return 0;
  return ports[0].port;
}

void Server::stop() {
  // The hub goes first: mg_stop waits for the worker threads, and one inside hub_.wait() would
  // hold it up until its keep-alive time passed.
  hub_.stop();
  if (ctx_ != nullptr) {
    mg_stop(ctx_);
    // Cleared so that a second call, such as the destructor's after main's, does not stop civetweb
    // again.
    ctx_ = nullptr;
    mg_exit_library();
  }
}

void Server::error_answer(mg_connection* c, int status, const char* message) {
  // The same JSON shape as send_error(), so clients read civetweb's own errors like the others; a
  // null message becomes empty text.
  const std::string body = json_text(Json{{"error", message != nullptr ? message : ""}});
  mg_printf(c,
            "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
            "Content-Security-Policy: %s\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
            status, mg_get_response_code_text(c, status), body.size(), kPolicy);
  mg_write(c, body.data(), body.size());
}

bool Server::token_matches(std::string_view presented) const {
  Secret<32> digest;
  if (!sha256(reinterpret_cast<const uint8_t*>(presented.data()), presented.size(), digest.bytes)) {
    return false;
  }
  // Digests have one length whatever was presented, and CRYPTO_memcmp takes the same time wherever
  // they differ, so the timing does not tell how much of a guess was right. A digest that cannot
  // be computed counts as no match.
  return CRYPTO_memcmp(digest.bytes, token_.bytes, sizeof digest.bytes) == 0;
}

bool Server::authorized(mg_connection* c) const {
  if (!has_token_) return true;
  // Another scheme (a proxy's Basic, say) leaves the cookie to tell.
  const char* auth = mg_get_header(c, "Authorization");
  // A bearer token decides alone: when it is wrong, a good cookie does not help.
  if (const std::optional<std::string_view> bearer = auth ? bearer_token(auth) : std::nullopt) {
    return token_matches(*bearer);
  }
  if (const char* cookies = mg_get_header(c, "Cookie")) {
    const std::optional<std::string_view> value = cookie_value(cookies, kCookie);
    return value && token_matches(*value);
  }
  return false;
}

int Server::answer(mg_connection* c) {
  const mg_request_info* ri = mg_get_request_info(c);
  const bool head = strcmp(ri->request_method, "HEAD") == 0;
  // civetweb keeps this many and drops the rest unseen: more are refused.
  if (ri->num_headers >= MG_MAX_HEADERS) {
    return send_error(c, 431, "too many header fields", head);
  }
  if (!head && strcmp(ri->request_method, "GET") != 0) {
    return send_error(c, 405, "only GET and HEAD: the dashboard changes nothing", false,
                      {{"Allow", "GET, HEAD"}});
  }
  const std::string path = ri->local_uri != nullptr ? ri->local_uri : "";
  std::string why;
  // The query is read before the token is checked, because the token may be in it.
  const std::optional<Params> params =
      parse_query(ri->query_string != nullptr ? ri->query_string : "", why);
  if (!params) return send_error(c, 400, why, head);

  // The one place where a token is taken from the query. It is traded for a cookie and a redirect
  // to "/", so the address the browser ends up at no longer shows it.
  if (has_token_ && path == "/" && params->count("token")) {
    const std::string& token = params->at("token");
    if (!token_matches(token)) {
      return send_error(c, 401, "wrong token", head, {{"WWW-Authenticate", "Bearer"}});
    }
    // The token can go into the header as it is: it matched the digest of one that token_refusal()
    // accepted at start, so it holds no ';' and no line break.
    return send(c, 303, "text/plain; charset=utf-8", "", head, Caching::kNoStore,
                {{"Location", "/"},
                 {"Set-Cookie",
                  std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/"}});
  }
  // Everything below needs the token, the page's own files included.
  if (!authorized(c)) {
    return send_error(c, 401,
                      "this dashboard wants its token: as Authorization: Bearer TOKEN, or open "
                      "/?token=TOKEN once",
                      head, {{"WWW-Authenticate", "Bearer"}});
  }

  if (path == "/api/slots") {
    if (const auto unknown = unknown_parameter(*params, {}))
      return send_error(c, 400, *unknown, head);
    Json out;
    std::string error;
    if (!store_.slots(out, error))
      return send_error(c, 503, "the records database: " + error, head);
    return send_json(c, 200, out, head);
  }
  if (path == "/api/boards") {
    // A misspelt name is refused: ignoring "statoin=3" would return every station's boards as if
    // they had been filtered.
    if (const auto unknown =
            unknown_parameter(*params, {"station", "result", "since", "limit", "offset"})) {
      return send_error(c, 400, *unknown, head);
    }
    BoardQuery q;
    q.station = given(*params, "station");
    q.result = given(*params, "result");
    // Neither database keeps such text (PostgreSQL would refuse the query).
    for (const auto& [name, value] :
         {std::pair("station", q.station), std::pair("result", q.result)}) {
      if (value && stored_text(*value) != *value) {
        return send_error(c, 400, std::string("'") + name + "' is not UTF-8 text", head);
      }
    }
    if (const auto since = given(*params, "since")) {
      // On refusal parse_since() leaves its reason in `why`; on success the query gets the
      // canonical text, not what the client wrote.
      q.since = parse_since(*since, why);
      if (!q.since) return send_error(c, 400, why, head);
    }
    if (const auto limit = given(*params, "limit")) {
      const std::optional<long> n = parse_count(*limit, 1, 1000);
      if (!n) return send_error(c, 400, "'limit' wants a number from 1 to 1000", head);
      q.limit = *n;
    }
    if (const auto offset = given(*params, "offset")) {
      const std::optional<long> n = parse_count(*offset, 0, 1000000000);
      if (!n) return send_error(c, 400, "'offset' wants a number from 0 to 1000000000", head);
      q.offset = *n;
    }
    Json out;
    std::string error;
    if (!store_.boards(q, out, error))
      return send_error(c, 503, "the records database: " + error, head);
    return send_json(c, 200, out, head);
  }
  if (path == "/api/yield") {
    if (const auto unknown = unknown_parameter(*params, {"hours"}))
      return send_error(c, 400, *unknown, head);
    long hours = 24;
    if (const auto text = given(*params, "hours")) {
      const std::optional<long> n = parse_count(*text, 1, 720);
      if (!n) return send_error(c, 400, "'hours' wants a number from 1 to 720", head);
      hours = *n;
    }
    Json out;
    std::string error;
    if (!store_.yield(first_hour(hours), out, error)) {
      return send_error(c, 503, "the records database: " + error, head);
    }
    return send_json(c, 200, out, head);
  }
  if (path == "/events") {
    if (const auto unknown = unknown_parameter(*params, {}))
      return send_error(c, 400, *unknown, head);
    // Reached only after the checks above, so a refused request never takes a place in the hub.
    return events(c, head);
  }
  // Sent from memory, as read at start: a newer file on disk shows only after a restart.
  if (path == "/chart.js") {
    return send(c, 200, "text/javascript; charset=utf-8", chart_js_, head, Caching::kRevalidate);
  }
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  if (const Asset* a = find_asset(name)) {
    return send(c, 200, content_type(name),
                std::string_view(reinterpret_cast<const char*>(a->data), a->size), head,
                Caching::kRevalidate);
  }
  return send_error(c, 404, "no such page: " + path, head);
}

int Server::events(mg_connection* c, bool head) {
  uint64_t next = 0;
  // Joined before any header is sent, while a 503 is still possible. From here on the loop is left
  // by break, never by return, so that leave() gives the place back.
  if (!hub_.join(next)) {
    return send_error(
        c, 503,
        "too many clients on /events (at most " + std::to_string(ServerLimits::kEventClients) + ")",
        head, {{"Retry-After", "10"}});
  }
  mg_response_header_start(c, 200);
  mg_response_header_add(c, "Content-Type", "text/event-stream", -1);
  add_security_headers(c, Caching::kNoStore);
  mg_response_header_send(c);
  // A first comment at once: clients (curl among them) show the stream
  // only from its first bytes.
  std::string out = ": keep-alive\n\n";
  // HEAD gets the headers alone and gives up its place at once.
  while (!head) {
    if (mg_write(c, out.data(), out.size()) <= 0) break;
    // wait() appends, so what has been sent must go first or it would be sent twice.
    out.clear();
    // False also when the client fell too far behind: ending the stream makes the gap visible, and
    // a browser's EventSource connects again by itself.
    if (!hub_.wait(next, out, std::chrono::steady_clock::now() + kKeepAlive)) break;
    if (out.empty()) {
      out = ": keep-alive\n\n";
    } else {
      // Events come in bursts (a line's slots change together): one write
      // for those of a moment instead of one each.
      std::this_thread::sleep_for(kGather);
      // The time limit is now, so this adds to `out` what came during the pause and does not wait
      // for more.
      if (!hub_.wait(next, out, std::chrono::steady_clock::now())) break;
    }
  }
  hub_.leave();
  return 200;
}
