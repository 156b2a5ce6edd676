// The run's report: its JSON, the whole-or-nothing file and the JSON Lines
// log of station mode.

#include "flasher/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

RunFacts facts() { return {"1.5 28001e4", "fw.hex", 3, "abc", 67, 65536, "2026-12-22T09:00:00Z"}; }

TEST(Report, DocumentOfARun) {
  const std::vector<DeviceRecord> devices = {
      {"/dev/ttyUSB0", Result::kDone, 0, std::nullopt, 67, 67, 1, 6.5, ""},
      {"/dev/ttyUSB1", Result::kAborted, std::nullopt, 6, 0, 67, 0, 0.25, "'X' != 'e'"},
  };
  const Json want = Json::parse(R"({
    "version": "1.5 28001e4",
    "input": {"path": "fw.hex", "size": 3, "sha256": "abc"},
    "frames": 67, "image_bytes": 65536, "started": "2026-12-22T09:00:00Z",
    "devices": [
      {"path": "/dev/ttyUSB0", "result": "done", "exit_status": 0, "signal": null,
       "frames_acked": 67, "frames_total": 67, "resends": 1, "seconds": 6.5,
       "last_diagnostic": ""},
      {"path": "/dev/ttyUSB1", "result": "aborted", "exit_status": null, "signal": 6,
       "frames_acked": 0, "frames_total": 67, "resends": 0, "seconds": 0.25,
       "last_diagnostic": "'X' != 'e'"}]})");
  EXPECT_EQ(run_json(facts(), devices), want);
  Json board = want;
  board.erase("devices");
  board["board"] = 4;
  board["finished"] = "2026-12-22T09:01:02Z";
  board.update(want["devices"][1]);
  EXPECT_EQ(board_json(facts(), 4, "2026-12-22T09:01:02Z", devices[1]), board);
}

TEST(Report, HostileTextStaysValidJson) {
  DeviceRecord d{"/dev/tty\"x", Result::kAborted, 1, std::nullopt, 0, 1, 0, 0, "\x01\xff\n\"'"};
  // Bytes that are not UTF-8 (a device's own, in a diagnostic) come out
  // replaced, never as invalid JSON nor as an exception.
  const Json back = Json::parse(json_text(device_json(d), -1));
  EXPECT_EQ(back["path"], "/dev/tty\"x");
  EXPECT_EQ(back["last_diagnostic"], "\x01\xef\xbf\xbd\n\"'");
}

TEST(Report, HashOfTheInput) {
  test::TempFile f("abc");
  uint64_t size = 0;
  std::string sha, error;
  ASSERT_TRUE(hash_file(f.path(), size, sha, error)) << error;
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hash_file("/nonexistent/fw.hex", size, sha, error));
  EXPECT_EQ(error, "cannot read '/nonexistent/fw.hex': No such file or directory");
}

TEST(Report, TimesInUtc) {
  EXPECT_EQ(iso8601_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_utc(std::chrono::system_clock::from_time_t(1798016400)),
            "2026-12-23T09:00:00Z");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportFile, AppearsWholeOnCommit) {
  test::TempDir dir;
  const std::string path = dir.file("report.json");
  test::write_file(path, std::string("old"));
  std::string error;
  {
    std::optional<ReportFile> r = ReportFile::create(path, error);
    ASSERT_TRUE(r) << error;
    // Until the commit, readers see the old file, and the new one beside it.
    EXPECT_EQ(test::read_text(path), "old");
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    ASSERT_TRUE(r->commit("{}\n", error)) << error;
  }
  EXPECT_EQ(test::read_text(path), "{}\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ReportFile, NeverCommittedLeavesNothing) {
  test::TempDir dir;
  std::string error;
  {
    std::optional<ReportFile> r = ReportFile::create(dir.file("report.json"), error);
    ASSERT_TRUE(r) << error;
    std::optional<ReportFile> moved = std::move(r);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ReportFile, UnwritablePlacesAreRefused) {
  test::TempDir dir;
  fs::create_directory(dir.file("sub"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/report.json",
       "cannot write report '/nonexistent/report.json': No such file or directory"},
      {dir.file("sub"), "cannot write report '" + dir.file("sub") + "': Is a directory"},
      {"/proc/report.json", "cannot write report '/proc/report.json': No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    std::string error;
    EXPECT_FALSE(ReportFile::create(k.path, error));
    EXPECT_EQ(error, k.error);
    std::string log_error;
    if (k.path != dir.file("sub")) {
      EXPECT_FALSE(ReportLog::open(k.path, log_error));
    }
  }
}

// The report's room is taken when it is created, and what it does not need
// is given back when it is put in place.
TEST(ReportFile, HoldsItsRoomUntilTheCommit) {
  test::TempDir dir;
  const std::string path = dir.file("report.json");
  std::string error;
  std::optional<ReportFile> r = ReportFile::create(path, error, 1 << 20);
  ASSERT_TRUE(r) << error;
  const std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir.file(names[0]).c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);
  ASSERT_TRUE(r->commit("{}\n", error)) << error;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// A report that cannot be put in place at the end is not lost: it is written
// under $TMPDIR, and the message says where; when even that fails, the
// message is the plain one and nothing is left behind.
TEST(ReportFile, WhatCannotBePutInPlaceGoesUnderTmpdir) {
  for (const bool tmpdir_usable : {true, false}) {
    SCOPED_TRACE(tmpdir_usable);
    test::TempDir dir;
    test::TempDir tmp;
    const std::string tmpdir_path = tmpdir_usable ? tmp.path() : tmp.file("nonexistent");
    const test::EnvAs tmpdir("TMPDIR", tmpdir_path.c_str());
    const std::string path = dir.file("report.json");
    std::string error;
    std::optional<ReportFile> r = ReportFile::create(path, error);
    ASSERT_TRUE(r) << error;
    // The place is taken by a directory while the devices are flashed.
    fs::create_directory(path);
    test::write_file(path + "/x", std::string("x"));
    EXPECT_FALSE(r->commit("{\"devices\": []}\n", error));
    r.reset();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
    const std::string plain = "cannot write report '" + path + "': Is a directory";
    if (!tmpdir_usable) {
      EXPECT_EQ(error, plain);
      EXPECT_TRUE(names_in(tmp.path()).empty());
      continue;
    }
    const std::vector<std::string> kept = names_in(tmp.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("report.json.", 0), 0u) << kept[0];
    EXPECT_EQ(error, plain + "; written to '" + tmp.file(kept[0]) + "' instead");
    EXPECT_EQ(test::read_text(tmp.file(kept[0])), "{\"devices\": []}\n");
    struct stat st {};
    ASSERT_EQ(stat(tmp.file(kept[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// The room kept is an upper bound: the largest report the run can make fits.
TEST(Report, RoomForTheLargestReport) {
  const std::string hostile(4096, '\x01');  // six bytes each in JSON
  RunFacts f = facts();
  f.input_path = std::string(300, '\x02');
  f.input_size = UINT64_MAX;
  f.frames = SIZE_MAX;
  f.image_bytes = SIZE_MAX;
  std::vector<DeviceRecord> devices;
  size_t path_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    DeviceRecord d{std::string(200 + i, '\x1f'),
                   Result::kInterrupted,
                   INT32_MIN,
                   INT32_MIN,
                   SIZE_MAX,
                   SIZE_MAX,
                   SIZE_MAX,
                   -1.2345678901234567e300,
                   hostile};
    path_bytes += d.path.size();
    devices.push_back(d);
  }
  const size_t room = report_room(f.input_path.size(), devices.size(), path_bytes, hostile.size());
  EXPECT_LE(json_text(run_json(f, devices), 2).size(), room);
  EXPECT_LE(json_text(board_json(f, SIZE_MAX, "2026-12-22T09:01:02Z", devices[2]), -1).size(),
            report_room(f.input_path.size(), 1, devices[2].path.size(), hostile.size()));
}

TEST(ReportLog, AppendsLines) {
  test::TempDir dir;
  const std::string path = dir.file("boards.jsonl");
  test::write_file(path, std::string("{\"board\":1}\n"));
  std::string error;
  {
    std::optional<ReportLog> log = ReportLog::open(path, error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(log->append("{\"board\":2}", error)) << error;
    ASSERT_TRUE(log->append("{\"board\":3}", error)) << error;
  }
  EXPECT_EQ(test::read_text(path), "{\"board\":1}\n{\"board\":2}\n{\"board\":3}\n");
}

// A line cut short (the power went while it was written) stays the one bad
// line: the next run's lines start on lines of their own.
TEST(ReportLog, ALineCutShortSpoilsNoOther) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"new file", "", "{\"board\":2}\n"},
      {"whole lines", "{\"board\":1}\n", "{\"board\":1}\n{\"board\":2}\n"},
      {"cut short", "{\"board\":1}\n{\"bo", "{\"board\":1}\n{\"bo\n{\"board\":2}\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    const std::string path = dir.file("boards.jsonl");
    if (!k.before.empty()) test::write_file(path, k.before);
    std::string error;
    std::optional<ReportLog> log = ReportLog::open(path, error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(log->append("{\"board\":2}", error)) << error;
    EXPECT_EQ(test::read_text(path), k.after);
  }
}

// A line the file does not take goes to a file of its own under $TMPDIR,
// the same one for every such line, and the message says where.
TEST(ReportLog, LinesItCannotTakeGoUnderTmpdir) {
  test::TempDir tmp;
  const test::EnvAs tmpdir("TMPDIR", tmp.path().c_str());
  std::string error;
  std::optional<ReportLog> log = ReportLog::open("/dev/full", error);
  ASSERT_TRUE(log) << error;
  EXPECT_FALSE(log->append("{\"board\":1}", error));
  const std::vector<std::string> kept = names_in(tmp.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("full.", 0), 0u) << kept[0];
  const std::string want =
      "cannot write report '/dev/full': No space left on device; written to '" + tmp.file(kept[0]) +
      "' instead";
  EXPECT_EQ(error, want);
  EXPECT_FALSE(log->append("{\"board\":2}", error));
  EXPECT_EQ(error, want);
  EXPECT_EQ(test::read_text(tmp.file(kept[0])), "{\"board\":1}\n{\"board\":2}\n");
}

}  // namespace
