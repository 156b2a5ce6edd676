// flasher-dashboard: the line's live view, served from the flasher's
// records database to browsers and scripts.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dashboard/events.h"
#include "dashboard/params.h"
#include "dashboard/server.h"
#include "dashboard/store.h"
#include "imagelib/crypto/passphrase.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/whole_file.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr char kDefaultChartJs[] = "/usr/share/javascript/chart.js/chart.min.js";

constexpr char kUsage[] =
    "usage: flasher-dashboard --records URL [--listen ADDR:PORT] [--token FILE] [--chart-js "
    "PATH]\n"
    "  --records URL       the flasher's records: sqlite:FILE or postgresql://...\n"
    "  --listen ADDR:PORT  where to serve (default 127.0.0.1:8080); an address other than\n"
    "                      loopback needs --token\n"
    "  --token FILE        every request must carry the token on the first line of FILE\n"
    "  --chart-js PATH     Chart.js for the page (default\n"
    "                      /usr/share/javascript/chart.js/chart.min.js, from libjs-chart.js)\n"
    "  --help              this text\n";

// Status 2 goes with the usage text; fail() gives 1 and the message alone, so a script can tell
// the two apart.
int usage_error(const std::string& message) {
  fprintf(stderr, "flasher-dashboard: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int fail(const std::string& message) {
  fprintf(stderr, "flasher-dashboard: %s\n", message.c_str());
  return 1;
}

// The token's digest, from the first line of the file; false with `error`.
bool read_token(const std::string& path, Secret<32>& digest, std::string& error) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = "cannot read the token file " + path + ": " + strerror(errno);
    return false;
  }
  Passphrase token;
  switch (token.read_from(fd.get())) {
    case Passphrase::FileRead::kRead:
      break;
    case Passphrase::FileRead::kCannotRead:
      error = "cannot read the token file " + path + ": " + strerror(errno);
      return false;
    case Passphrase::FileRead::kTooLong:
      error = "the token in " + path + " is longer than " + std::to_string(Passphrase::kMax) +
              " characters";
      return false;
  }
  size_t n = token.size();
  // As a file written on another system may end its line.
  if (n > 0 && token.bytes()[n - 1] == '\r') --n;
  // The check and the digest below both use `n`, without the '\r': 32 characters ended by "\r\n"
  // are judged and hashed as 32. With the '\r' left in, token_refusal() would refuse the token for
  // a character outside its set.
  if (const auto why = token_refusal(token.bytes(), n)) {
    error = path + ": " + *why;
    return false;
  }
  if (!sha256(token.bytes(), n, digest.bytes)) {
    error = "cannot compute the token's digest";
    return false;
  }
  return true;
}

// The Chart.js file, read once at start.
bool read_chart_js(const std::string& path, std::string& out, std::string& error) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Taken before any other call can change errno; it counts only when open() failed, as a failed
  // read sets `why` anew below.
  int why = errno;
  if (fd.valid()) {
    const WholeFile r = read_whole(fd.get(), out);
    if (r.status == WholeRead::kRead) return true;
    // A short read and a lack of memory are statuses of their own, so each is given an errno value
    // for strerror() to put into words.
    why = r.status == WholeRead::kShort ? EIO : r.status == WholeRead::kNoMemory ? ENOMEM : r.error;
  }
  error = "cannot read Chart.js from " + path + ": " + strerror(why) +
          " (install libjs-chart.js, or give --chart-js PATH)";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // getopt_long returns these values, so they start at 1 and stay well below ':' (58) and '?'
  // (63), which it returns for its own errors.
  enum { kRecords = 1, kListen, kToken, kChartJs, kHelp };
  static const option kOptions[] = {{"records", required_argument, nullptr, kRecords},
                                    {"listen", required_argument, nullptr, kListen},
                                    {"token", required_argument, nullptr, kToken},
                                    {"chart-js", required_argument, nullptr, kChartJs},
                                    {"help", no_argument, nullptr, kHelp},
                                    {nullptr, 0, nullptr, 0}};
  std::string records, listen = kDefaultListen, token_file, chart_js = kDefaultChartJs;
  // getopt's own messages are off: usage_error() reports in their place.
  opterr = 0;
  // There are no short options; the leading ':' makes a missing value come back as ':' instead of
  // '?', which the switch needs to tell the two errors apart.
  for (int opt; (opt = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case kRecords:
        records = optarg;
        break;
      case kListen:
        listen = optarg;
        break;
      case kToken:
        token_file = optarg;
        break;
      case kChartJs:
        chart_js = optarg;
        break;
      case kHelp:
        fputs(kUsage, stdout);
        return 0;
      case ':':
        // A value can be missing only from the last argument, and optind has already moved past
        // it, hence the - 1.
        return usage_error(std::string(argv[optind - 1]) + " wants a value");
      default:
        return usage_error("unknown option " + std::string(argv[optind - 1]));
    }
  }
  if (optind < argc) return usage_error("unexpected argument '" + std::string(argv[optind]) + "'");
  if (records.empty()) return usage_error("--records URL is needed");

  std::string error;
  const std::optional<ListenAddress> at = parse_listen(listen, error);
  if (!at) return usage_error(error);
  if (!at->loopback && token_file.empty()) {
    return fail("--listen " + listen +
                " is not a loopback address: give --token FILE too, so that only those who have "
                "the token see the line");
  }
  Secret<32> token;
  if (!token_file.empty() && !read_token(token_file, token, error)) return fail(error);
  std::string chart;
  if (!read_chart_js(chart_js, chart, error)) return fail(error);
  std::optional<RecordsReader> db = open_records(records, error);
  if (!db) return usage_error(error);

  // The signals that end the server are taken by sigwait, in this thread
  // only; a client gone away is a failed write, not SIGPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The server and the watcher hold references to the hub and to what `db` owns, so both are
  // declared after them and destroyed before them.
  EventHub hub(ServerLimits::kEventClients);
  Server server(*db->store, hub, std::move(chart), token_file.empty() ? nullptr : &token);
  // Started before the watcher's thread exists: returning from here with that thread unjoined
  // would end the process through std::terminate.
  if (!server.start(*at, error)) return fail(error);
  std::atomic<bool> stop{false};
  Watcher watcher(*db->feed, hub);
  std::thread watching([&] { watcher.run(stop); });
  // The port is asked of the server, since --listen with port 0 leaves the choice to the system.
  fprintf(stderr, "flasher-dashboard: serving http://%s:%d/\n", at->address.c_str(), server.port());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // The flag goes up before the join, as it is what run() is given to learn of the end.
  // server.stop() also stops the hub, which releases the clients' threads waiting there.
  stop = true;
  server.stop();
  watching.join();
  return 0;
}
