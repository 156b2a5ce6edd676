// The line's records on a PostgreSQL server that the test starts itself:
// several stations at once on one database, and a server that goes down in
// the middle of their runs and comes back. Every board's row is read back
// with psql, and is there exactly once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/postgres_server.h"
#include "tests/e2e/records_e2e.h"

namespace {

using namespace e2e;
using namespace e2e::records;

void expect_each_board_once(const PostgresServer& server, size_t boards) {
  EXPECT_EQ(server.psql("SELECT count(*), count(DISTINCT id) FROM boards"),
            std::vector<std::string>{std::to_string(boards) + "|" + std::to_string(boards)});
  EXPECT_EQ(
      server.psql("SELECT run_id, board FROM boards GROUP BY run_id, board HAVING count(*) > 1"),
      std::vector<std::string>{});
}

TEST(FlasherPostgres, StationsAtOnceShareOneDatabase) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> paths[2];
  for (int i = 0; i < 6; ++i) {
    devices.push_back(std::make_unique<Device>(i == 5 ? std::vector<std::string>{"--bad-ack", "2"}
                                                      : std::vector<std::string>{}));
    ASSERT_FALSE(devices.back()->path().empty());
    paths[i % 2].push_back(devices.back()->path());
  }
  // The second one's URL carries a password (the server trusts its local
  // users and does not ask for one).
  const std::string with_password =
      "postgresql://postgres:s3cret@/line?host=" + server.socket_dir();
  // Both create the schema, if it is missing, at the same moment.
  Child first(devices_argv(
      paths[0], {"--records=" + server.url(), "--station-name=A", "--spool=" + dir.file("spool")}));
  Child second(devices_argv(paths[1], {"--records=" + with_password, "--station-name=B",
                                       "--spool=" + dir.file("spool")}));
  const Outcome a = first.finish();
  EXPECT_TRUE(exited_with(a, 0)) << a.err;
  EXPECT_EQ(a.err.find("spool"), std::string::npos) << a.err;
  const Outcome b = second.finish();
  EXPECT_TRUE(exited_with(b, 3)) << b.err;
  EXPECT_EQ(lines_of(b.err).at(0),
            "warning: the password in --records is visible to other users of this machine; keep "
            "it in ~/.pgpass (or PGPASSFILE) or in a service file instead");
  EXPECT_EQ(b.err.find("s3cret"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.find("spool"), std::string::npos) << b.err;

  expect_each_board_once(server, 6);
  EXPECT_EQ(server.psql("SELECT station, board, slot, frames_acked, result, "
                        "coalesce(exit_status::text, 'NULL'), coalesce(signal::text, 'NULL'), "
                        "last_diagnostic FROM boards ORDER BY station, board"),
            (std::vector<std::string>{
                "A|1|" + paths[0][0] + "|3|done|0|NULL|", "A|2|" + paths[0][1] + "|3|done|0|NULL|",
                "A|3|" + paths[0][2] + "|3|done|0|NULL|", "B|1|" + paths[1][0] + "|3|done|0|NULL|",
                "B|2|" + paths[1][1] + "|3|done|0|NULL|",
                "B|3|" + paths[1][2] + "|2|bad-ack|1|NULL|(bad ack)"}));
  EXPECT_EQ(server.psql("SELECT count(DISTINCT run_id), count(*) FILTER (WHERE finished >= "
                        "started AND finished - started < interval '1 minute' AND finished <= "
                        "now() AND seconds > 0 AND image_path = '" +
                        kThree + "' AND flasher_version = '1.5 28001e4') FROM boards"),
            std::vector<std::string>{"2|6"});
  EXPECT_EQ(server.psql("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                        "WHERE table_name = 'boards' ORDER BY ordinal_position"),
            (std::vector<std::string>{"id text",
                                      "station text",
                                      "run_id text",
                                      "slot text",
                                      "adapter text",
                                      "board bigint",
                                      "image_path text",
                                      "image_sha256 text",
                                      "image_size bigint",
                                      "frames_total bigint",
                                      "frames_acked bigint",
                                      "resends bigint",
                                      "result text",
                                      "exit_status integer",
                                      "signal integer",
                                      "started timestamp with time zone",
                                      "finished timestamp with time zone",
                                      "seconds double precision",
                                      "last_diagnostic text",
                                      "flasher_version text"}));
  EXPECT_EQ(server.psql("SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});

  // A newer flasher's schema is refused before any device is touched.
  server.psql("UPDATE meta SET value = '3' WHERE key = 'schema_version'");
  Device untouched({});
  const Outcome refused = run(devices_argv(
      {untouched.path()}, {"--records=" + server.url(), "--spool=" + dir.file("spool")}));
  EXPECT_TRUE(exited_with(refused, 1)) << refused.err;
  EXPECT_EQ(refused.err, "cannot use the records in '" + server.url() +
                             "': its schema version is 3, newer than this flasher's 2: use a "
                             "newer flasher\n");
  EXPECT_EQ(files_in(dir.file("spool")), std::vector<std::string>{});
}

// Two stations go on flashing while the server is down; what they spooled
// is written when it answers again, or by the next run when it was still
// down at their end.
TEST(FlasherPostgres, AServerThatGoesDownAndComesBack) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  const std::string spool = dir.file("spool");
  const std::string name = server.url();
  Slot slots[2] = {Slot(dir.file("slot-a")), Slot(dir.file("slot-b"))};
  std::unique_ptr<Child> stations[2];
  for (int k = 0; k < 2; ++k) {
    stations[k] = std::make_unique<Child>(
        station_argv({dir.file(k == 0 ? "slot-a" : "slot-b")},
                     {"--count=4", "--records=" + name, "--station-name=" + std::to_string(k),
                      "--spool=" + spool}));
  }
  const auto flash_both = [&](size_t board) {
    for (int k = 0; k < 2; ++k) {
      if (!slots[k].flash(*stations[k], board)) return false;
    }
    return true;
  };
  ASSERT_TRUE(flash_both(1));
  EXPECT_EQ(server.psql("SELECT count(*) FROM boards"), std::vector<std::string>{"2"});
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(flash_both(2));
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_TRUE(flash_both(3));
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(flash_both(4));
  for (int k = 0; k < 2; ++k) {
    const Outcome o = stations[k]->finish();
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    const std::vector<std::string> lines = record_lines(o.err, spool);
    ASSERT_EQ(lines.size(), 4u) << o.err;
    EXPECT_EQ(lines[0].rfind("cannot write records to '" + name + "': ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; spooling them in 'SPOOLFILE'")) << lines[0];
    EXPECT_EQ(lines[1], "'" + name + "' takes records again: 1 spooled record written");
    EXPECT_EQ(lines[2].rfind("cannot write records to '" + name + "': ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "1 record left in 'SPOOLFILE'; the next run with --records for '" + name +
                            "' writes it");
  }
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(server.psql("SELECT station, board FROM boards ORDER BY station, board"),
            (std::vector<std::string>{"0|1", "0|2", "0|3", "1|1", "1|2", "1|3"}));
  Device next({});
  const Outcome o = run(devices_argv(
      {next.path()}, {"--records=" + name, "--station-name=next", "--spool=" + spool}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of(o.err).at(0), "2 spooled records written to '" + name + "'");
  expect_each_board_once(server, 9);
  EXPECT_EQ(server.psql("SELECT station, count(*) FROM boards GROUP BY station ORDER BY station"),
            (std::vector<std::string>{"0|4", "1|4", "next|1"}));
  EXPECT_EQ(files_in(spool), std::vector<std::string>{});
}

}  // namespace
