// A line's load on flasher-dashboard, and how soon its events follow the
// writes. Four stations of 16 slots each change one slot row 10 times a
// second per slot, each change a transaction of its own, while 20 clients
// follow /events. The rows (and, at the end of each board, its record) are
// written by the flasher's own database code, NOTIFY included, on the
// connections a station has: one for the slots, one for the records. Prints
// one JSON object of figures; bench/dashboard runs it and prints them.
//
//   dashboard_load prepare URL
//       the schema (as the flasher makes it) and every slot waiting
//   dashboard_load run URL PORT PID [SECONDS]
//       the load for SECONDS (default 30) on the dashboard at PORT, whose
//       process is PID
//
// A change's latency runs from the moment its write begins to the arrival
// of the first event (at each client) that shows the slot as new as that
// change or newer: on SQLite the dashboard polls, and an event may stand for
// several changes. The writes' own times are among the figures.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/dashboard_client.h"
#include "flasher/database.h"
#include "flasher/records.h"
#include "flasher/report.h"
#include "flasher/settings.h"

namespace {

using dashboard_client::Clock;
using namespace std::chrono_literals;

constexpr int kStations = 4;
constexpr int kSlotsPerStation = 16;
constexpr int kSlots = kStations * kSlotsPerStation;
constexpr auto kPeriod = 100ms;  // each slot changes this often
constexpr int kClients = 20;
constexpr uint64_t kFrames = 8;
constexpr auto kIdle = 3s;  // the clients connected, nothing written
constexpr auto kTail = 3s;  // after the last write, for its events

std::string station_name(int station) { return "line-" + std::to_string(station + 1); }
std::string slot_name(int slot) { return "/dev/ttyUSB" + std::to_string(slot); }
int slot_index(int station, int slot) { return station * kSlotsPerStation + slot; }

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "dashboard_load: %s\n", what.c_str());
  exit(1);
}

std::chrono::system_clock::time_point at_ms(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The milliseconds of "YYYY-MM-DDTHH:MM:SS[.fff...]Z"; -1 for other text.
int64_t parse_ms(const std::string& s) {
  tm t{};
  int ms = 0;
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (rest == nullptr) return -1;
  if (*rest == '.') {
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 3) ms = ms * 10 + (*rest - '0');
    }
    for (; digits < 3; ++digits) ms *= 10;
  }
  if (*rest != 'Z' && *rest != '+') return -1;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The database behind `url` as the flasher opens it, with its schema; with
// `lighter`, its commits as for the slots' rows.
std::unique_ptr<Database> open_database(const std::string& url, bool lighter) {
  bool password = false;
  std::string error;
  std::unique_ptr<Database> db = database_for(url, password, error);
  if (!db) fail(error);
  if (lighter) db->lighter_commits();
  if (db->prepare(error) != Database::Ready::kYes) fail(error);
  return db;
}

// The schema, and every slot waiting for its first board.
void prepare(const std::string& url) {
  std::unique_ptr<Database> db = open_database(url, true);
  const std::string updated = iso8601_utc_ms(std::chrono::system_clock::now());
  std::vector<SlotRow> rows;
  for (int station = 0; station < kStations; ++station) {
    for (int slot = 0; slot < kSlotsPerStation; ++slot) {
      rows.push_back({station_name(station), slot_name(slot), "waiting", 0, 0, 0, updated});
    }
  }
  std::string error;
  if (!db->put_slots(rows, error)) fail(error);
}

// A write, by the moment it began.
struct Written {
  int64_t updated_ms;
  Clock::time_point at;
};

struct BoardWritten {
  std::string id;
  Clock::time_point at;
};

// One station's slots, written on their schedule until `stop`: slot j at
// its phase of every period, so that the 64 writes of a period are spread
// evenly over it.
class Station {
 public:
  // Each on connections of its own, as a station's flasher has them: one
  // for the slots and one for the records.
  Station(const std::string& url, int index)
      : index_(index),
        slots_db_(open_database(url, true)),
        boards_db_(open_database(url, false)),
        writes_(kSlotsPerStation) {
    random_uuid(run_id_);
  }

  void run(Clock::time_point start, const std::atomic<bool>& stop) {
    std::vector<int> step(kSlotsPerStation, 0);
    std::vector<int64_t> last(kSlotsPerStation, 0);
    const auto phase = kPeriod / kSlots;
    for (int64_t round = 0; !stop; ++round) {
      for (int j = 0; j < kSlotsPerStation && !stop; ++j) {
        std::this_thread::sleep_until(start + round * kPeriod + phase * (index_ + kStations * j));
        // Each write of a slot a millisecond later than the one before at
        // least: `updated` tells them apart.
        last[j] = std::max(now_ms(), last[j] + 1);
        write(j, step[j]++, last[j]);
      }
    }
  }

  const std::vector<std::vector<Written>>& writes() const { return writes_; }
  const std::vector<BoardWritten>& boards() const { return boards_; }
  // How long each write took, in milliseconds.
  const std::vector<double>& durations() const { return durations_; }

 private:
  // A slot's boards go through 11 states each: waiting, flashing with
  // 0..8 of 8 frames acknowledged, and the result (every tenth one fails).
  void write(int j, int step, int64_t updated_ms) {
    const uint64_t board = static_cast<uint64_t>(step / 11 + 1);
    const int phase = step % 11;
    SlotRow row{station_name(index_),
                slot_name(j),
                "flashing",
                board,
                static_cast<uint64_t>(std::max(phase - 1, 0)),
                kFrames,
                iso8601_utc_ms(at_ms(updated_ms))};
    if (phase == 0) {  // the last board's frames stay until the next one starts
      row.state = "waiting";
      row.board = board - 1;
      row.frames_acked = row.frames_total = board > 1 ? kFrames : 0;
    }
    if (phase == 10) {
      row.state = board % 10 == 0 ? "bad-ack" : "done";
      row.frames_acked = kFrames;
      BoardRecord r;
      random_uuid(r.id);
      r.station = row.station;
      r.run_id = run_id_;
      r.slot = row.slot;
      r.board = board;
      r.image_path = "/srv/firmware/bench.hex";
      r.image_sha256 = std::string(64, 'a');
      r.image_size = 8 * 984;
      r.frames_total = r.frames_acked = kFrames;
      r.result = row.state;
      r.exit_status = row.state == "done" ? 0 : 1;
      r.started = iso8601_utc(at_ms(updated_ms - 1000));
      r.finished = iso8601_utc(at_ms(updated_ms));
      r.seconds = 1.0;
      r.last_diagnostic = row.state == "done" ? "" : "(bad ack)";
      r.flasher_version = flasher_version();
      boards_.push_back({r.id, Clock::now()});
      timed([&](std::string& error) { return boards_db_->insert({r}, error); });
    }
    writes_[j].push_back({updated_ms, Clock::now()});
    timed([&](std::string& error) { return slots_db_->put_slots({row}, error); });
  }

  void timed(const std::function<bool(std::string&)>& write) {
    std::string error;
    const auto start = Clock::now();
    if (!write(error)) fail(error);
    durations_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  int index_;
  std::unique_ptr<Database> slots_db_;
  std::unique_ptr<Database> boards_db_;
  std::vector<double> durations_;
  std::string run_id_;
  std::vector<std::vector<Written>> writes_;
  std::vector<BoardWritten> boards_;
};

// The slot_index of each "station\nslot".
const std::unordered_map<std::string, int>& slots() {
  static const std::unordered_map<std::string, int> all = [] {
    std::unordered_map<std::string, int> m;
    for (int s = 0; s < kStations; ++s) {
      for (int j = 0; j < kSlotsPerStation; ++j) {
        m[station_name(s) + '\n' + slot_name(j)] = slot_index(s, j);
      }
    }
    return m;
  }();
  return all;
}

// What one client saw on /events.
struct Seen {
  int slot;  // slot_index
  int64_t updated_ms;
  Clock::time_point at;
};
struct BoardSeen {
  std::string id;
  Clock::time_point at;
};

class Client {
 public:
  explicit Client(int port) : stream_(port) {}

  bool connect(std::string& why) {
    const auto head = stream_.head(10s);
    if (!head) {
      why = "no answer from /events";
      return false;
    }
    if (head->status != 200) {
      why = "/events answered " + std::to_string(head->status) + ": " + head->body;
      return false;
    }
    return true;
  }

  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      std::optional<dashboard_client::Event> e = stream_.next(100ms);
      if (!e) {
        if (!stream_.ok() || !stream_.poll_now()) {
          closed_ = true;
          return;
        }
        continue;
      }
      take(*e);
    }
  }

  const std::vector<Seen>& seen() const { return seen_; }
  const std::vector<BoardSeen>& boards() const { return boards_; }
  size_t events() const { return events_; }
  size_t malformed() const { return malformed_; }
  bool closed() const { return closed_; }

 private:
  void take(const dashboard_client::Event& e) {
    ++events_;
    const Json j = Json::parse(e.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ++malformed_;
      return;
    }
    try {
      if (e.name == "slot") {
        const auto it = slots().find(j.at("station").get<std::string>() + '\n' +
                                     j.at("slot").get<std::string>());
        const int64_t ms = parse_ms(j.at("updated").get<std::string>());
        if (it == slots().end() || ms < 0) {
          ++malformed_;
          return;
        }
        seen_.push_back({it->second, ms, e.arrived});
      } else if (e.name == "board") {
        boards_.push_back({j.at("id").get<std::string>(), e.arrived});
      }
    } catch (const Json::exception&) {
      ++malformed_;
    }
  }

  dashboard_client::EventStream stream_;
  std::vector<Seen> seen_;
  std::vector<BoardSeen> boards_;
  size_t events_ = 0;
  size_t malformed_ = 0;
  bool closed_ = false;
};

// User + system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos) fail("no process " + std::to_string(pid));
  std::istringstream fields(all.substr(paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = atoll(f.c_str());
    if (i == 15) {
      stime = atoll(f.c_str());
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches of all the process's threads so far, and how many
// threads it has.
std::pair<long long, size_t> switches(pid_t pid) {
  long long n = 0;
  size_t threads = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    ++threads;
    // voluntary_ctxt_switches and nonvoluntary_ctxt_switches
    for (std::string line; std::getline(status, line);) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos &&
          line.substr(0, colon).ends_with("voluntary_ctxt_switches")) {
        n += atoll(line.c_str() + colon + 1);
      }
    }
  }
  return {n, threads};
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

Json latency_figures(std::vector<double> ms, size_t missed) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    if (ms.empty()) return 0.0;
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::min(ms.size(), std::max<size_t>(i, 1)) - 1];
  };
  return Json{{"samples", ms.size()},
              {"missed", missed},
              {"p50_ms", at(0.50)},
              {"p99_ms", at(0.99)},
              {"max_ms", ms.empty() ? 0.0 : ms.back()}};
}

int run(const std::string& url, int port, pid_t pid, int seconds) {
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < kStations; ++i) stations.push_back(std::make_unique<Station>(url, i));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    std::string why;
    if (!clients.back()->connect(why)) fail(why);
  }
  std::atomic<bool> stop_clients = false;
  std::atomic<bool> stop_writes = false;
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c, &stop_clients] { c->run(stop_clients); });

  const auto idle_start = Clock::now();
  const double idle_cpu = cpu_seconds(pid);
  std::this_thread::sleep_for(kIdle);
  const auto idle_end = Clock::now();
  const double load_cpu = cpu_seconds(pid);
  const auto load_switches = switches(pid);

  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (auto& s : stations) {
    writers.emplace_back([&s, start, &stop_writes] { s->run(start, stop_writes); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_writes = true;
  for (auto& t : writers) t.join();
  const auto end = Clock::now();
  const double end_cpu = cpu_seconds(pid);
  const auto end_switches = switches(pid);
  std::this_thread::sleep_for(kTail);
  stop_clients = true;
  for (auto& t : threads) t.join();

  std::vector<const std::vector<Written>*> writes(kSlots);
  std::unordered_map<std::string, Clock::time_point> boards;
  size_t slot_writes = 0;
  for (int s = 0; s < kStations; ++s) {
    for (int j = 0; j < kSlotsPerStation; ++j) {
      writes[slot_index(s, j)] = &stations[s]->writes()[j];
      slot_writes += stations[s]->writes()[j].size();
    }
    for (const BoardWritten& b : stations[s]->boards()) boards[b.id] = b.at;
  }
  std::vector<double> slot_ms, board_ms, write_ms;
  for (const auto& s : stations) {
    write_ms.insert(write_ms.end(), s->durations().begin(), s->durations().end());
  }
  size_t slot_missed = 0, board_missed = 0, events = 0, malformed = 0, closed = 0;
  for (const auto& c : clients) {
    events += c->events();
    malformed += c->malformed();
    closed += c->closed() ? 1 : 0;
    std::vector<size_t> next(kSlots, 0);
    for (const Seen& e : c->seen()) {
      const std::vector<Written>& w = *writes[e.slot];
      for (size_t& i = next[e.slot]; i < w.size() && w[i].updated_ms <= e.updated_ms; ++i) {
        slot_ms.push_back(std::chrono::duration<double, std::milli>(e.at - w[i].at).count());
      }
    }
    for (int s = 0; s < kSlots; ++s) slot_missed += writes[s]->size() - next[s];
    size_t got = 0;
    for (const BoardSeen& b : c->boards()) {
      const auto it = boards.find(b.id);
      if (it == boards.end()) continue;
      board_ms.push_back(std::chrono::duration<double, std::milli>(b.at - it->second).count());
      ++got;
    }
    board_missed += boards.size() - std::min(got, boards.size());
  }
  const double idle_wall = seconds_between(idle_start, idle_end);
  const double load_wall = seconds_between(start, end);
  const Json figures = {{"clients", kClients},
                        {"slots", kSlots},
                        {"seconds", load_wall},
                        {"slot_writes_per_second", static_cast<double>(slot_writes) / load_wall},
                        {"board_writes_per_second", static_cast<double>(boards.size()) / load_wall},
                        {"events", events},
                        {"malformed_events", malformed},
                        {"closed_streams", closed},
                        {"cpu_idle", (load_cpu - idle_cpu) / idle_wall},
                        {"cpu_load", (end_cpu - load_cpu) / load_wall},
                        {"threads", end_switches.second},
                        {"switches_per_second",
                         static_cast<double>(end_switches.first - load_switches.first) / load_wall},
                        {"slot", latency_figures(slot_ms, slot_missed)},
                        {"board", latency_figures(board_ms, board_missed)},
                        {"write", latency_figures(write_ms, 0)}};
  printf("%s\n", figures.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 3) {
    prepare(argv[2]);
    return 0;
  }
  if (mode == "run" && (argc == 5 || argc == 6)) {
    return run(argv[2], atoi(argv[3]), static_cast<pid_t>(atoi(argv[4])),
               argc == 6 ? atoi(argv[5]) : 30);
  }
  fprintf(stderr,
          "usage: dashboard_load prepare URL\n"
          "       dashboard_load run URL PORT PID [SECONDS]\n");
  return 1;
}
