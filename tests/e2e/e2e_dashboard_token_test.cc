// flasher-dashboard behind its token, and the starts it refuses: an
// address other than loopback without a token, a token that guards
// nothing, no Chart.js, a command line it does not take. The token never
// shows in what it prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/dashboard_e2e.h"

namespace {

using namespace e2e;
using namespace e2e::dashboard;

// Holds each punctuation mark that a token may contain (- . _ ~ / =), so the header, cookie and
// query checks below also show that none of them gets mangled on the way. At 30 characters it is
// well over the minimum of 16.
const std::string kToken = "Zq3-tok_en.0123456789abcdef~/=";

// One dashboard serves the whole table, so the cases must not depend on each other: each curl call
// carries its own credentials, and no cookie is kept between them.
TEST(DashboardToken, EveryRequestNeedsTheToken) {
  TempDir dir;
  sqlite_exec(dir.file("records.db"), schema(false));
  // The requests send kToken without this newline, so they succeed only if the line end is not
  // taken as part of the token.
  test::write_file(dir.file("token"), kToken + "\n");
  // Any address: the requests still come through loopback.
  Dashboard d("sqlite:" + dir.file("records.db"),
              {"--listen", "0.0.0.0:0", "--token", dir.file("token")});
  ASSERT_FALSE(d.url().empty()) << d.errors();
  const std::string port = d.url().substr(d.url().rfind(':'));
  const std::string url = "http://127.0.0.1" + port;
  // The arguments are taken by value because the URL is appended to them; the table's own lists
  // stay as they are.
  const auto get = [&](const std::string& path, std::vector<std::string> args) {
    args.push_back(url + path);
    return curl(args);
  };
  struct Case {
    std::string what;
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  // An unknown path answers 401 without the token and 404 with it, so the token is checked before
  // the path is looked up. The wrong bearer tokens are the right one with a character added at the
  // end or taken off the front, which a comparison of only a part could let through. In the query
  // the token counts for the page alone, not for the API.
  const Case cases[] = {
      {"none", "/api/slots", {}, 401},
      {"none, the page", "/", {}, 401},
      {"none, an asset", "/index.html", {}, 401},
      {"none, Chart.js", "/chart.js", {}, 401},
      {"none, events", "/events", {}, 401},
      {"none, unknown path", "/nothing", {}, 401},
      {"bearer", "/api/slots", {"-H", "Authorization: Bearer " + kToken}, 200},
      {"bearer, its scheme in lower case",
       "/api/slots",
       {"-H", "Authorization: bearer " + kToken},
       200},
      {"bearer, wrong", "/api/slots", {"-H", "Authorization: Bearer " + kToken + "x"}, 401},
      {"bearer, cut", "/api/slots", {"-H", "Authorization: Bearer " + kToken.substr(1)}, 401},
      {"bearer, empty", "/api/slots", {"-H", "Authorization: Bearer "}, 401},
      {"basic", "/api/slots", {"-u", "user:" + kToken}, 401},
      // A proxy's Basic leaves the cookie to tell; a bearer token decides.
      {"basic beside the cookie",
       "/api/slots",
       {"-u", "user:x", "-H", "Cookie: flasher_dashboard_token=" + kToken},
       200},
      {"bearer, wrong, beside the cookie",
       "/api/slots",
       {"-H", "Authorization: Bearer " + kToken + "x", "-H",
        "Cookie: flasher_dashboard_token=" + kToken},
       401},
      {"cookie", "/api/slots", {"-H", "Cookie: flasher_dashboard_token=" + kToken}, 200},
      {"cookie among others",
       "/",
       {"-H", "Cookie: a=1; flasher_dashboard_token=" + kToken + "; b=2"},
       200},
      {"cookie, wrong", "/api/slots", {"-H", "Cookie: flasher_dashboard_token=nope"}, 401},
      {"cookie of another name", "/api/slots", {"-H", "Cookie: token=" + kToken}, 401},
      {"in the query of the API", "/api/slots?token=" + kToken, {}, 401},
      {"wrong in the page's query", "/?token=nope", {}, 401},
      {"unknown path with the token", "/nothing", {"-H", "Authorization: Bearer " + kToken}, 404},
  };
  for (const Case& c : cases) {
    const Answer a = get(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // For a 200 the header is compared with itself, which holds for any type, since pages and API
    // answers differ; only the refusals are held to JSON.
    EXPECT_EQ(a.header("content-type"),
              c.status == 200 ? a.header("content-type") : "application/json")
        << c.what;
    // The 404 case is left out here: its request had the right token, so there is nothing to ask
    // the client for.
    if (c.status == 401) {
      EXPECT_EQ(a.header("www-authenticate"), "Bearer") << c.what;
      EXPECT_EQ(a.body.find(kToken), std::string::npos) << c.what;
    }
  }
  // /?token= sets the cookie and sends the browser to the page.
  const Answer login = get("/?token=" + kToken, {});
  EXPECT_EQ(login.status, 303) << login.body;
  // The target carries no query, so the token is gone from the address the browser ends up on.
  EXPECT_EQ(login.header("location"), "/");
  EXPECT_EQ(login.header("set-cookie"),
            "flasher_dashboard_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  // This answer carries the token in its cookie, so no cache may keep it.
  EXPECT_EQ(login.header("cache-control"), "no-store");
  // As a browser follows it, with the cookie it was given.
  const Answer page =
      get("/?token=" + kToken, {"-L", "-c", dir.file("jar"), "-b", dir.file("jar")});
  // The redirected request to "/" has no token in its query and would get 401 as in the table; it
  // reaches 200 only because curl stored the cookie and sent it back.
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EventStream events(d, {"-i", "-H", "Authorization: Bearer " + kToken});
  EXPECT_TRUE(events.wait_for("text/event-stream")) << d.errors();
  // The token shows nowhere in what the dashboard printed.
  EXPECT_EQ(d.errors().find(kToken), std::string::npos) << d.errors();
}

// Each case adds one faulty option to a command line that is otherwise complete, so the message
// can only be about that option. The whole of stderr is compared, which also rules out any further
// output.
TEST(DashboardToken, RefusesToStartWithoutWhatItNeeds) {
  TempDir dir;
  sqlite_exec(dir.file("records.db"), schema(false));
  const std::string records = "sqlite:" + dir.file("records.db");
  // Six characters, under the minimum of 16.
  test::write_file(dir.file("short"), "abc123\n");
  // 21 characters with the space, so the length is enough and only the character check can refuse
  // it.
  test::write_file(dir.file("spaced"), "0123456789 abcdef0123\n");
  test::write_file(dir.file("empty"), "");
  // Not part of the table; it is used for the start that must succeed at the end.
  test::write_file(dir.file("good"), kToken + "\r\n");
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:8080"},
       1,
       "flasher-dashboard: --listen 0.0.0.0:8080 is not a loopback address: give --token FILE "
       "too, so that only those who have the token see the line\n"},
      {{"--listen", "192.168.1.10:80"},
       1,
       "flasher-dashboard: --listen 192.168.1.10:80 is not a loopback address: give --token FILE "
       "too, so that only those who have the token see the line\n"},
      {{"--token", dir.file("short")},
       1,
       "flasher-dashboard: " + dir.file("short") +
           ": the token is shorter than 16 characters (make one with: openssl rand -hex 32)\n"},
      {{"--token", dir.file("empty")},
       1,
       "flasher-dashboard: " + dir.file("empty") +
           ": the token is shorter than 16 characters (make one with: openssl rand -hex 32)\n"},
      {{"--token", dir.file("spaced")},
       1,
       "flasher-dashboard: " + dir.file("spaced") +
           ": the token may hold only letters, digits and - . _ ~ / = (make one with: openssl "
           "rand -hex 32)\n"},
      {{"--token", dir.file("missing")},
       1,
       "flasher-dashboard: cannot read the token file " + dir.file("missing") +
           ": No such file or directory\n"},
      {{"--chart-js", dir.file("chart.min.js")},
       1,
       "flasher-dashboard: cannot read Chart.js from " + dir.file("chart.min.js") +
           ": No such file or directory (install libjs-chart.js, or give --chart-js PATH)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DASHBOARD_BIN, "--records", records};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const Outcome o = run(argv);
    // The value after the option labels the failure, so every case needs at least two entries in
    // options.
    EXPECT_TRUE(exited_with(o, c.status)) << c.options[1] << ": " << o.err;
    EXPECT_EQ(o.err, c.message);
  }
  // A token file written on another system ends its line with CR LF.
  Dashboard d(records, {"--token", dir.file("good")});
  ASSERT_FALSE(d.url().empty()) << d.errors();
  // The header holds the token without CR or LF, so a 200 shows that both were stripped; a CR left
  // in would also be outside the permitted characters.
  EXPECT_EQ(d.get("/api/slots", {"-H", "Authorization: Bearer " + kToken}).status, 200);
}

TEST(DashboardToken, CommandLinesItDoesNotTake) {
  // Both the second line of an error and the start of the --help output must begin with this.
  const std::string usage_start = "usage: flasher-dashboard --records URL";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // 65536 is one past the highest port, 65535; "localhost:8080" fails because it is a name, and
  // "8080" because it has no address. x.db need not exist, since the complaint expected is about
  // the argument after it.
  const Case cases[] = {
      {{}, "flasher-dashboard: --records URL is needed"},
      {{"--records", "mysql://x"},
       "flasher-dashboard: --records wants sqlite:FILE or postgresql://..., not 'mysql://x'"},
      {{"--records", "sqlite:"},
       "flasher-dashboard: --records wants sqlite:FILE, the file the flasher writes"},
      {{"--records", "sqlite:x.db", "--listen", "localhost:8080"},
       "flasher-dashboard: --listen wants ADDR:PORT with a numeric IPv4 address, such as "
       "127.0.0.1:8080, not 'localhost:8080'"},
      {{"--records", "sqlite:x.db", "--listen", "127.0.0.1:65536"},
       "flasher-dashboard: --listen wants ADDR:PORT with a numeric IPv4 address, such as "
       "127.0.0.1:8080, not '127.0.0.1:65536'"},
      {{"--records", "sqlite:x.db", "--listen", "8080"},
       "flasher-dashboard: --listen wants ADDR:PORT with a numeric IPv4 address, such as "
       "127.0.0.1:8080, not '8080'"},
      {{"--records", "sqlite:x.db", "--bogus"}, "flasher-dashboard: unknown option --bogus"},
      {{"--records"}, "flasher-dashboard: --records wants a value"},
      {{"--records", "sqlite:x.db", "extra"}, "flasher-dashboard: unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DASHBOARD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = run(argv);
    // Status 2 marks a command line that is not understood, as against 1 for the well-formed
    // starts refused in the test above.
    EXPECT_TRUE(exited_with(o, 2)) << c.first_line << ": " << o.err;
    const std::vector<std::string> lines = lines_of(o.err);
    // Stops the test before lines[0] and lines[1] are read from a shorter output.
    ASSERT_GE(lines.size(), 2u) << o.err;
    EXPECT_EQ(lines[0], c.first_line);
    // rfind from position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(lines[1].rfind(usage_start, 0), 0u) << o.err;
  }
  const Outcome help = run({DASHBOARD_BIN, "--help"});
  EXPECT_TRUE(exited_with(help, 0));
  // Help that was asked for goes to stdout with status 0; after an error the same usage goes to
  // stderr.
  EXPECT_EQ(help.out.rfind(usage_start, 0), 0u) << help.out;
}

TEST(DashboardToken, AnAddressInUseIsSaid) {
  TempDir dir;
  sqlite_exec(dir.file("records.db"), schema(false));
  // Has to stay alive until the second start has run, because it is what holds the port.
  Dashboard first("sqlite:" + dir.file("records.db"));
  ASSERT_FALSE(first.url().empty()) << first.errors();
  const std::string at = first.url().substr(7);
  const Outcome o =
      run({DASHBOARD_BIN, "--records", "sqlite:" + dir.file("records.db"), "--listen", at});
  EXPECT_TRUE(exited_with(o, 1)) << o.err;
  // Only the beginning of the message is looked for; whatever follows the address is left open.
  EXPECT_NE(o.err.find("flasher-dashboard: cannot listen on " + at), std::string::npos) << o.err;
}

}  // namespace
