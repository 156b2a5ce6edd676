#pragma once

// A PostgreSQL server of the test's own: a cluster that Debian's initdb
// makes in a temporary directory, run by the postgres user when the test
// runs as root (the server refuses to run as root), listening on a Unix
// socket in that directory only. Stopped, and its directory removed, with
// the object.

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace e2e {

class PostgresServer {
 public:
  // Makes the cluster, starts the server and creates database `line`;
  // error() says what failed.
  PostgresServer() {
    bin_ = newest_bin();
    if (bin_.empty()) {
      error_ = "no /usr/lib/postgresql/*/bin/initdb: install postgresql (scripts/setup)";
      return;
    }
    // Short and open to the server's user, whatever TMPDIR is: the socket
    // lives there.
    std::string dir = "/tmp/flasher-pg.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "cannot make a directory for the server";
      return;
    }
    dir_ = dir;
    if (geteuid() == 0) {
      const passwd* pg = getpwnam("postgres");
      if (pg == nullptr || chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        error_ = "no postgres user to run the server";
        return;
      }
      as_postgres_ = true;
    }
    const Outcome made =
        run(server_command({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                            "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"}),
            60s);
    if (!exited_with(made, 0)) {
      error_ = "initdb failed: " + made.err;
      return;
    }
    if (!start()) return;
    const Outcome created =
        run({bin_ + "/psql", "-X", "-q", "-d", url("postgres"), "-c", "CREATE DATABASE line"});
    if (!exited_with(created, 0)) error_ = "cannot create the database: " + created.err;
  }
  ~PostgresServer() {
    if (running_) stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket_dir() const { return dir_; }

  // Waits until the server takes connections.
  bool start() {
    // fsync off: nothing here must outlive a power cut, and the tests go
    // faster without.
    const Outcome o =
        run(server_command({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t",
                            "60", "-o", "-k " + dir_ + " -h '' -c fsync=off", "start"}),
            90s);
    running_ = exited_with(o, 0);
    if (!running_) error_ = "the server did not start: " + o.err + read_text(dir_ + "/log");
    return running_;
  }
  // Stops it at once: its sessions are ended, as when a server goes down.
  bool stop() {
    const Outcome o = run(
        server_command({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}), 60s);
    running_ = !exited_with(o, 0);
    return !running_;
  }

  // A libpq URI for the database, as the line's stations would use it.
  std::string url(const std::string& database = "line") const {
    return "postgresql:///" + database + "?host=" + dir_ + "&user=postgres";
  }

  // The rows psql prints for `sql` in database `line`, columns between '|'.
  std::vector<std::string> psql(const std::string& sql) const {
    const Outcome o = run({bin_ + "/psql", "-X", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1",
                           "-d", url(), "-c", sql});
    EXPECT_TRUE(exited_with(o, 0)) << sql << ": " << o.err;
    return lines_of(o.out);
  }

 private:
  static std::string newest_bin() {
    std::string best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string name = e.path().filename();
      if (!std::filesystem::exists(e.path() / "bin" / "initdb")) continue;
      const int version = atoi(name.c_str());
      if (version > best_version) {
        best_version = version;
        best = (e.path() / "bin").string();
      }
    }
    return best;
  }

  std::vector<std::string> server_command(std::vector<std::string> argv) const {
    if (!as_postgres_) return argv;
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return argv;
  }

  std::string bin_;
  std::string dir_;
  bool as_postgres_ = false;
  bool running_ = false;
  std::string error_;
};

}  // namespace e2e
