/*
 * Writes a record for each finished board to a database, and to a spool on disk when the database
 * fails. Opening prepares the database and drains what earlier runs spooled. After that, put()
 * builds a record, passes it through JSON text and its checks, and inserts it or appends it to the
 * spool. While spooling_ is set, a new record first tries the database again, and direct inserts
 * resume only once the spool has drained. A second connection carries the slot states. The
 * destructor makes a last attempt and reports what is still held.
 */
#include "flasher/records.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flasher/adapters.h"
#include "flasher/database.h"
#include "flasher/fleet.h"
#include "flasher/progress.h"
#include "flasher/result.h"
#include "flasher/slot_states.h"
#include "flasher/spool.h"
#include "imagelib/sys/hex.h"

namespace {

// NUL bytes cannot be stored in PostgreSQL's text; they become U+FFFD, as
// bytes that are not UTF-8 do on the way through JSON.
std::string without_nul(std::string s) {
  // The replacement is three bytes long, so the search goes on behind it: "a", NUL, "b" grows from
  // 3 bytes to 5.
  for (size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at + 3)) {
    s.replace(at, 1, "\xEF\xBF\xBD");
  }
  return s;
}

// "2026-12-25T03:14:15Z", and a time that exists (no 30 February).
bool utc_time(const std::string& t) {
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != form.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (form[i] == 'd' ? !digit : t[i] != form[i]) return false;
  }
  // The form check above leaves only digits in these places, so stoi cannot throw.
  const auto field = [&](size_t at, size_t n) { return std::stoi(t.substr(at, n)); };
  tm parts{};
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(5, 2) - 1;
  parts.tm_mday = field(8, 2);
  parts.tm_hour = field(11, 2);
  parts.tm_min = field(14, 2);
  parts.tm_sec = field(17, 2);
  // timegm normalises its argument in place, so the fields as read are kept apart for the
  // comparison. 2026-02-30 comes back as 2 March and is refused, and so is a seconds field of 60.
  const tm given = parts;
  const time_t at = timegm(&parts);
  tm back{};
  // timegm moves fields that overflow on: a time that exists comes back as it was.
  return gmtime_r(&at, &back) != nullptr && back.tm_year == given.tm_year &&
         back.tm_mon == given.tm_mon && back.tm_mday == given.tm_mday &&
         back.tm_hour == given.tm_hour && back.tm_min == given.tm_min &&
         back.tm_sec == given.tm_sec;
}

std::string host_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is not offered, so the name is terminated even when
  // it is cut.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Reads one member of a record, each kind checked as the databases need it.
class Fields {
 public:
  // Keeps references only: the JSON value and the string must outlive this object. The string is
  // written on a refusal and otherwise left alone.
  Fields(const Json& j, std::string& why) : j_(j), why_(why) {}

  bool text(const char* key, std::string& out) {
    const Json* v = member(key);
    if (v == nullptr || !v->is_string()) return refuse(key, "text");
    out = without_nul(v->get<std::string>());
    return true;
  }
  bool time(const char* key, std::string& out) {
    return text(key, out) && (utc_time(out) || refuse(key, "a UTC time"));
  }
  bool count(const char* key, uint64_t& out) {
    const Json* v = member(key);
    // The type check turns away -1 and 1.0; the bound keeps the value within a signed 64-bit
    // integer.
    if (v == nullptr || !v->is_number_unsigned() || v->get<uint64_t>() > INT64_MAX) {
      return refuse(key, "a count");
    }
    out = v->get<uint64_t>();
    return true;
  }
  bool optional_int(const char* key, std::optional<int>& out) {
    const Json* v = member(key);
    // The key has to be there even when it has no value: null empties the option, a missing key is
    // refused.
    if (v != nullptr && v->is_null()) {
      out.reset();
      return true;
    }
    if (v == nullptr || !v->is_number_integer()) return refuse(key, "a number or null");
    // Unsigned values are compared as unsigned, because 18446744073709551615 read as int64_t would
    // become -1 and pass.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > INT_MAX
                                : v->get<int64_t>() < INT_MIN || v->get<int64_t>() > INT_MAX) {
      return refuse(key, "a number or null");
    }
    out = v->get<int>();
    return true;
  }
  bool seconds(const char* key, double& out) {
    const Json* v = member(key);
    if (v == nullptr || !v->is_number() || !std::isfinite(v->get<double>()) ||
        v->get<double>() < 0) {
      return refuse(key, "a number of seconds");
    }
    out = v->get<double>();
    return true;
  }

 private:
  const Json* member(const char* key) const {
    const auto it = j_.find(key);
    return it != j_.end() ? &*it : nullptr;
  }
  bool refuse(const char* key, const char* kind) {
    why_ = std::string("'") + key + "' is not " + kind;
    return false;
  }

  const Json& j_;
  std::string& why_;
};

}  // namespace

// record_from_json demands every key written here, so one renamed or dropped on this side alone
// makes it refuse the record. A key it does not know is ignored.
Json record_json(const BoardRecord& r) {
  return {{"id", r.id},
          {"station", r.station},
          {"run_id", r.run_id},
          {"slot", r.slot},
          {"adapter", r.adapter},
          {"board", r.board},
          {"image_path", r.image_path},
          {"image_sha256", r.image_sha256},
          {"image_size", r.image_size},
          {"frames_total", r.frames_total},
          {"frames_acked", r.frames_acked},
          {"resends", r.resends},
          {"result", r.result},
          {"exit_status", optional_json(r.exit_status)},
          {"signal", optional_json(r.signal)},
          {"started", r.started},
          {"finished", r.finished},
          {"seconds", r.seconds},
          {"last_diagnostic", r.last_diagnostic},
          {"flasher_version", r.flasher_version}};
}

// Makes the same changes to a string that a record's text goes through in keep(): out as JSON
// text, parsed back, NUL bytes replaced.
std::string stored_text(const std::string& s) {
  return without_nul(Json::parse(json_text(Json(s), -1)).get<std::string>());
}

Json slot_json(const SlotRow& r) {
  return {{"station", r.station},
          {"slot", r.slot},
          {"state", r.state},
          {"board", r.board},
          {"frames_acked", r.frames_acked},
          {"frames_total", r.frames_total},
          {"updated", r.updated}};
}

std::optional<BoardRecord> record_from_json(const Json& j, std::string& why) {
  // Text that does not parse ends here too: with exceptions off, Json::parse gives a discarded
  // value, which is no object.
  if (!j.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  BoardRecord r;
  Fields f(j, why);
  // The chain stops at the first refusal, so the reason names the first bad member in this order.
  const bool ok =
      f.text("id", r.id) && f.text("station", r.station) && f.text("run_id", r.run_id) &&
      f.text("slot", r.slot) && f.text("adapter", r.adapter) && f.count("board", r.board) &&
      f.text("image_path", r.image_path) && f.text("image_sha256", r.image_sha256) &&
      f.count("image_size", r.image_size) && f.count("frames_total", r.frames_total) &&
      f.count("frames_acked", r.frames_acked) && f.count("resends", r.resends) &&
      f.text("result", r.result) && f.optional_int("exit_status", r.exit_status) &&
      f.optional_int("signal", r.signal) && f.time("started", r.started) &&
      f.time("finished", r.finished) && f.seconds("seconds", r.seconds) &&
      f.text("last_diagnostic", r.last_diagnostic) && f.text("flasher_version", r.flasher_version);
  if (!ok) return std::nullopt;
  // text() accepts an empty string, so the id needs a check of its own.
  if (r.id.empty()) {
    why = "'id' is empty";
    return std::nullopt;
  }
  return r;
}

bool random_uuid(std::string& out) {
  uint8_t b[16];
  // getrandom may be interrupted or deliver fewer bytes than asked, so this goes on until all 16
  // are there. On failure out is untouched and errno holds the reason, which open() prints.
  for (size_t got = 0; got < sizeof b;) {
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    got += static_cast<size_t>(r);
  }
  // Only the top bits are fixed: 0xAB becomes 0x4B here, and in byte 8 0xFF becomes 0xBF. The
  // other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  const std::string h = lower_hex(b, sizeof b);
  out = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
        "-" + h.substr(20);
  return true;
}

Records::~Records() {
  // True without --records, and when open() gave up before it had a spool.
  if (!db_ || !spool_) return;
  // Whatever the messages were shown over may have gone before.
  before_messages_ = nullptr;
  // The last chance in this run for what waits in the spool.
  if (spooling_ && spool_->held() > 0) reconnect();
  // Counted afresh, as the attempt above may have written some or all of them.
  if (const size_t held = spool_->held(); held > 0) {
    note(counted(held, "record") + " left in '" + spool_->path() + "'; the next run with " +
         "--records for '" + db_->name() + "' writes " + (held == 1 ? "it" : "them"));
  }
}

Records::Records(Records&&) noexcept = default;

// Returns nothing, with the error set, when the run cannot be recorded as asked. A database that
// is merely unavailable is no such case: the result is then usable and starts out spooling.
std::optional<Records> Records::open(const Settings& s, std::string& error) {
  Records r;
  // Without --records the object is inert: put() reports success and the slot calls do nothing.
  if (s.records.empty()) return r;
  bool password = false;
  r.db_ = database_for(s.records, password, error);
  if (!r.db_) return std::nullopt;
  if (password) {
    r.note(
        "warning: the password in --records is visible to other users of this machine; "
        "keep it in ~/.pgpass (or PGPASSFILE) or in a service file instead");
  }
  r.station_ = s.station_name.empty() ? host_name() : s.station_name;
  r.image_path_ = s.input;
  if (!random_uuid(r.run_id_)) {
    error = std::string("cannot make a run id: ") + strerror(errno);
    return std::nullopt;
  }
  // Taken once: all records of this run carry this size and digest.
  if (!hash_file(s.input, r.image_size_, r.image_sha256_, error)) return std::nullopt;
  const std::string dir = s.spool.empty() ? default_spool_dir(error) : s.spool;
  if (dir.empty()) return std::nullopt;
  // Opened before the database is tried, so that records have somewhere to go if it does not
  // answer.
  r.spool_ = Spool::open(dir, r.db_->identity(), r.run_id_, error);
  if (!r.spool_) return std::nullopt;

  std::string why;
  const Database::Ready ready = r.db_->prepare(why);
  if (ready == Database::Ready::kNewer) {
    error = "cannot use the records in '" + r.db_->name() + "': " + why;
    return std::nullopt;
  }
  // The slots' writer has a connection of its own, opened as the first one
  // was (the URL has been taken once already).
  std::string unused;
  std::unique_ptr<Database> slots_db = database_for(s.records, password, unused);
  // A missing second connection does not stop the run: slots_ stays null and its users skip it.
  if (slots_db) {
    slots_db->lighter_commits();
    r.slots_ = std::make_unique<SlotStates>(std::move(slots_db), r.station_, device_paths(s));
  }
  if (ready == Database::Ready::kUnavailable) {
    r.start_spooling(why);
    return r;
  }
  // What earlier runs had to leave in the spool.
  size_t written = 0;
  // A database that is ready but fails to take the old records is treated as unavailable, so new
  // ones are spooled as well.
  if (!r.write_spooled(written, why)) {
    r.start_spooling(why);
  } else if (written > 0) {
    r.note(counted(written, "spooled record") + " written to '" + r.db_->name() + "'");
  }
  return r;
}

// False only when the record was neither inserted nor spooled; the slot update has no say in it.
bool Records::put(const DeviceRecord& device, size_t board) {
  if (!db_) return true;
  const bool kept = keep(device, board);
  // After the record: a slot's result word means the board's record exists.
  if (slots_) {
    const size_t slot = slots_->index_of(device.path);
    // SIZE_MAX means the path is not among the slots.
    if (slot != SIZE_MAX) {
      slots_->ended(slot, board, result_text(device.result), device.frames_acked,
                    device.frames_total);
    }
  }
  return kept;
}

bool Records::keep(const DeviceRecord& device, size_t board) {
  // Through the spool's own form and checks: a record written now and one
  // written from the spool later are the same.
  const std::string fresh = json_text(record_json(record_of(device, board)), -1);
  std::string why;
  const std::optional<BoardRecord> r = record_from_json(Json::parse(fresh, nullptr, false), why);
  if (!r) {
    // The message holds the whole record, since it is stored nowhere else.
    note("cannot record board " + std::to_string(board) + " (" + why + "): " + fresh);
    return false;
  }
  // When this succeeds, the spooled records have gone in ahead of the new one.
  if (spooling_) reconnect();
  if (!spooling_) {
    if (db_->insert({*r}, why)) return true;
    // Falls through to the spool, so the record whose insert failed is kept under the same id.
    start_spooling(why);
  }
  // Made from the checked record, not from the first text, so NUL bytes are already replaced.
  const std::string line = json_text(record_json(*r), -1);
  std::string error;
  if (spool_->append(line, error)) return true;
  note("cannot spool a record in '" + spool_->path() + "': " + error + "; the record: " + line);
  return false;
}

void Records::slot_flashing(size_t slot, size_t board, size_t frames_total) {
  if (slots_) slots_->flashing(slot, board, frames_total);
}

void Records::slot_waiting(size_t slot) {
  if (slots_) slots_->waiting(slot);
}

std::function<void(size_t, size_t)> Records::progress_watch() {
  // The caller gets an empty function and has to test it before calling.
  if (!slots_) return nullptr;
  SlotStates* slots = slots_.get();
  // Captures the SlotStates pointer rather than this, so moving the Records does not upset it; it
  // must not be called once the slot states are destroyed.
  return [slots](size_t slot, size_t acked) { slots->progress(slot, acked); };
}

void Records::note(const std::string& line) const {
  if (before_messages_) before_messages_();
  // stdout may be buffered while stderr is not: the flush keeps their output in order where both
  // go to one place.
  fflush(stdout);
  fprintf(stderr, "%s\n", line.c_str());
}

void Records::start_spooling(const std::string& why) {
  // Stays set until reconnect() succeeds, so an outage is announced once and not for each record.
  spooling_ = true;
  note("cannot write records to '" + db_->name() + "': " + why + "; spooling them in '" +
       spool_->path() + "'");
}

bool Records::write_spooled(size_t& written, std::string& why) {
  const Spool::Drained d =
      spool_->drain([this](const std::vector<BoardRecord>& rows, std::string& error) {
        return db_->insert(rows, error);
      });
  for (const std::string& n : d.notes) note(n);
  // Set whatever the outcome, so a drain that stops half way still gives its count and reason.
  written = d.written;
  why = d.error;
  return d.ok;
}

bool Records::reconnect() {
  std::string why;
  size_t written = 0;
  // Fails without a message, as the outage was announced when spooling began. The flag is cleared
  // only after a complete drain; a partial one leaves the run spooling.
  if (db_->prepare(why) != Database::Ready::kYes || !write_spooled(written, why)) return false;
  spooling_ = false;
  note("'" + db_->name() + "' takes records again: " + counted(written, "spooled record") +
       " written");
  return true;
}

BoardRecord Records::record_of(const DeviceRecord& d, size_t board) const {
  BoardRecord r;
  // Without the kernel's random bytes (never seen), the run's id and the
  // board's number are unique all the same.
  if (!random_uuid(r.id)) r.id = run_id_ + "-" + std::to_string(board);
  r.station = station_;
  r.run_id = run_id_;
  r.slot = d.path;
  r.adapter = usb_adapter_of(d.path);
  r.board = board;
  r.image_path = image_path_;
  r.image_sha256 = image_sha256_;
  r.image_size = image_size_;
  r.frames_total = d.frames_total;
  r.frames_acked = d.frames_acked;
  r.resends = d.resends;
  r.result = result_text(d.result);
  r.exit_status = d.exit_status;
  r.signal = d.signal;
  // The finish is the moment of this call and the start is counted back from it by the run's
  // duration, so a late call would shift both.
  const auto now = std::chrono::system_clock::now();
  r.finished = iso8601_utc(now);
  r.started = iso8601_utc(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(d.seconds)));
  // For example 6.23456 becomes 6234.56, then 6235, then 6.235.
  r.seconds = std::round(d.seconds * 1000) / 1000;  // to the millisecond, as in the report
  r.last_diagnostic = d.last_diagnostic;
  r.flasher_version = flasher_version();
  return r;
}
