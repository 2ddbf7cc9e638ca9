// The real binary: command line, exit statuses, "Error: " lines and start-up log lines.
#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"

namespace talvorin::test {
namespace {

// The path comes from a macro that the build must define as a string literal; without it this file
// does not compile.
const std::string kBin = TALVORIN_BIN;

// `rest` goes in unchanged right after the bind line, so its indentation decides where it lands: "
// passthrough: false" continues the server section, while "logging:" at column 0 opens a new one.
std::string config_on(int port, const std::string& rest = "") {
    return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + rest;
}

// --version, --help and usage errors end before any configuration is read.
TEST(Cli, VersionHelpAndUsage) {
    // The directory stays empty, so a run that went on to look for a configuration would be
    // expected to exit with 1, as in ConfigurationFailures.
    ScratchDir dir;
    Process version({kBin, "--version"}, dir.path());
    EXPECT_EQ(version.wait(), 0);
    // The whole output is compared. The same version number appears in the start-up line that
    // other tests look for, so both change together.
    EXPECT_EQ(version.out(), "talvorin 0.1.0\n");
    Process v2({kBin, "-V"}, dir.path());
    EXPECT_EQ(v2.wait(), 0);

    Process help({kBin, "--help"}, dir.path());
    EXPECT_EQ(help.wait(), 0);
    // Help is matched by fragments, so its layout may change; a failure prints the fragment that
    // was not found.
    for (const char* text :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference "
          "APIs",
          "--config", "CONFIG", "talvorin.yaml", "Configuration file path", "--log-level",
          "LOG_LEVEL", "Log level (trace, debug, info, warn, error)"}) {
        EXPECT_NE(help.out().find(text), std::string::npos) << text;
    }
    Process bogus({kBin, "--bogus"}, dir.path());
    // Status 2 marks a wrong command line and keeps it apart from status 1, which stands for a
    // configuration or start-up failure.
    EXPECT_EQ(bogus.wait(), 2);
    EXPECT_FALSE(bogus.err().empty());
    // An option without its value is a usage error too, not a request for the default file.
    Process missing({kBin, "--config"}, dir.path());
    EXPECT_EQ(missing.wait(), 2);
}

// Configuration failures print only the "Error: " line, with exit status 1.
TEST(Cli, ConfigurationFailures) {
    ScratchDir dir;
    // XDG_CONFIG_HOME points at a directory that does not exist, so a configuration belonging to
    // whoever runs the tests is not picked up. The CONFIG variable must have no influence: the
    // message still names talvorin.yaml.
    Process none({kBin}, dir.path(),
                 {"XDG_CONFIG_HOME=" + dir.path().string() + "/nothing", "CONFIG=x.yaml"});
    EXPECT_EQ(none.wait(), 1);
    // The comparison is exact, so an additional line on stderr fails as well. The path has its own
    // quotes inside the quoted message, which is why the output holds backslashes before them.
    EXPECT_EQ(
        none.err(),
        "Error: NotFound(\"Configuration file not found: \\\"talvorin.yaml\\\". Create one from "
        "config/default.yaml\")\n");
    // Empty stdout shows that the failure comes before the first start-up log line.
    EXPECT_EQ(none.out(), "");

    dir.write("empty-bind.yaml", "server:\n  bind: \"\"\n");
    Process empty({kBin, "-c", "empty-bind.yaml"}, dir.path());
    EXPECT_EQ(empty.wait(), 1);
    EXPECT_EQ(empty.err(), "Error: Validation(\"server.bind must not be empty\")\n");
    EXPECT_EQ(empty.out(), "");

    // "soon" cannot be read as a number of seconds, so this fails as Parse, whereas the empty
    // address above is well-formed YAML and fails as Validation.
    dir.write("bad.yaml", "server:\n  upstream_timeout_secs: soon\n");
    Process parse({kBin, "--config", "bad.yaml"}, dir.path());
    EXPECT_EQ(parse.wait(), 1);
    // rfind with position 0 is a test for a prefix; the parser's own wording after it is left
    // open.
    EXPECT_EQ(parse.err().rfind("Error: Parse(", 0), 0u) << parse.err();
}

// A host name passes validation but not the server's address parser: two lines, then Error.
TEST(Cli, HostNameBindRejectedAfterTwoLines) {
    ScratchDir dir;
    dir.write("c.yaml", "server:\n  bind: \"localhost:8080\"\n");
    Process p({kBin, "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(p.wait(), 1);
    // Here Validation is wrapped in Config, unlike the empty address in ConfigurationFailures,
    // because the address is rejected at a later stage, when logging already runs.
    EXPECT_EQ(
        p.err(),
        "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
    EXPECT_NE(p.out().find(" INFO ThreadId(01) talvorin: Starting TALVORIN v0.1.0\n"),
              std::string::npos);
    EXPECT_NE(p.out().find("talvorin: Configuration loaded from: \"c.yaml\"\n"), std::string::npos);
    // The address is parsed before the server announces it, so the third start-up line must be
    // missing.
    EXPECT_EQ(p.out().find("proxy server on"), std::string::npos);
}

// Normal start: three lines in order; a second instance fails at bind after all three.
TEST(Cli, StartUpLinesAndBindInUse) {
    ScratchDir dir;
    int port = free_port();
    dir.write("talvorin.yaml", config_on(port));
    Process first({kBin}, dir.path(), {"NO_COLOR=1"});
    // ASSERT stops the test if the server never announces itself, since the steps below need a
    // running first instance.
    ASSERT_TRUE(first.wait_for_output("Starting TALVORIN proxy server on 127.0.0.1:" +
                                      std::to_string(port)));
    auto out = first.out();
    auto a = out.find("Starting TALVORIN v0.1.0");
    auto b = out.find("Configuration loaded from: \"talvorin.yaml\"");
    auto c = out.find("talvorin::server: Starting TALVORIN proxy server on");
    // npos is the largest value, so a missing version or configuration line fails these
    // comparisons just as a wrong order does.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
    // The announcement is logged before the bind, as the second instance shows, so it does not
    // prove that the port is taken. Polling /health up to 100 times, 20 ms apart, makes sure that
    // the first instance owns the port; otherwise the second could win it.
    for (int i = 0;
         i < 100 && get("http://127.0.0.1:" + std::to_string(port) + "/health").status != 200;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The second instance runs in the same directory, so it reads the same file and gets the same
    // port.
    Process second({kBin}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.out().find("Starting TALVORIN proxy server on"), std::string::npos);
    // 98 is EADDRINUSE on Linux.
    EXPECT_EQ(second.err().rfind("Error: Io(Os { code: 98", 0), 0u) << second.err();
    first.kill(SIGTERM);
    first.wait();
}

// The fallback file is named in the second line; --log-level overrides the file's level.
TEST(Cli, FallbackFileAndLogLevel) {
    ScratchDir dir;
    int port = free_port();
    // With neither talvorin.yaml nor -c, the search ends at this file. Its level is info, so
    // silence in the first run can only be due to -l warn.
    dir.write("config/default.yaml", config_on(port, "logging:\n  level: info\n"));
    Process p({kBin, "-l", "warn"}, dir.path(), {"NO_COLOR=1"});
    // At level warn there is no start-up line to wait for, so a healthy answer is the sign that
    // start-up is over. Checking for empty output earlier would prove nothing.
    for (int i = 0;
         i < 100 && get("http://127.0.0.1:" + std::to_string(port) + "/health").status != 200;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(p.out(), "");
    p.kill(SIGTERM);
    p.wait();

    // The first process has been waited for, so its port can be bound again. Without -l the file's
    // info level applies, and an empty NO_COLOR must count as not set, leaving the colour escapes
    // in the output.
    Process q({kBin}, dir.path(), {"NO_COLOR="});
    ASSERT_TRUE(q.wait_for_output("proxy server on"));
    EXPECT_NE(q.out().find("Configuration loaded from: \"config/default.yaml\""),
              std::string::npos);
    EXPECT_NE(q.out().find("\x1b["), std::string::npos);
    q.kill(SIGTERM);
    q.wait();
}

// The log file gets the lines without thread ids and keeps them through SIGTERM.
TEST(Cli, LogFileFlushedOnSignal) {
    ScratchDir dir;
    int port = free_port();
    // The test does not create the logs directory; the binary has to do so itself.
    dir.write("talvorin.yaml", config_on(port, "logging:\n  file: logs/proxy.log\n"));
    Process p({kBin}, dir.path(), {"NO_COLOR=1"});
    ASSERT_TRUE(p.wait_for_output("proxy server on"));
    p.kill(SIGTERM);
    // 128 + 15 = 143, the shell's convention for a process ended by signal 15.
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
    std::string file;
    // Scanning the directory keeps the test independent of the log file's exact name. If the
    // directory is missing, the iterator throws and the test fails.
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "logs"))
        file = read_file(e.path());
    EXPECT_NE(file.find(" INFO talvorin: Starting TALVORIN v0.1.0\n"), std::string::npos) << file;
    EXPECT_NE(file.find("proxy server on 127.0.0.1"), std::string::npos);
    EXPECT_EQ(file.find("ThreadId"), std::string::npos);
}

// --check reads, validates and summarises without binding or writing; undeclared keys are
// warned about (naming the nearest declared key) there and at start-up, and still ignored.
TEST(Cli, CheckSummarisesAndWarns) {
    ScratchDir dir;
    int port = free_port();
    dir.write("c.yaml", config_on(port,
                                  "  upstream_urll: \"http://x\"\nlogging:\n  file: "
                                  "\"check.log\"\nupstreams:\n  - {name: a, url: "
                                  "\"http://user:pw@up/v1\", api_key: \"${CHECK_KEY}\", "
                                  "models: [m1, \"m-*\"], protocols: [messages]}\n"));
    Process ok({kBin, "--check", "-c", "c.yaml"}, dir.path(),
               {"NO_COLOR=1", "CHECK_KEY=sk-secret"});
    EXPECT_EQ(ok.wait(), 0) << ok.err();
    EXPECT_NE(ok.out().find("Configuration \"c.yaml\" is valid"), std::string::npos) << ok.out();
    EXPECT_NE(ok.out().find("listen: 127.0.0.1:" + std::to_string(port)), std::string::npos);
    // The user and password of the URL appear as ***, and the key only as "set".
    EXPECT_NE(ok.out().find("upstream a: http://***@up/v1 models=[m1, m-*] protocols=[messages] "
                            "key=set (authorization)"),
              std::string::npos)
        << ok.out();
    EXPECT_NE(ok.out().find("WARN"), std::string::npos);
    EXPECT_NE(ok.out().find("Unknown configuration key `server.upstream_urll` at line 3 is "
                            "ignored; the nearest declared key is `server.upstream_url`"),
              std::string::npos)
        << ok.out();
    EXPECT_EQ(ok.out().find("sk-secret"), std::string::npos);
    // The configuration names check.log as its log file, so a check that opened its log would
    // leave it here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "check.log"));

    // Same file, but without CHECK_KEY: a reference to an unset variable is an error, not an empty
    // key.
    Process unset({kBin, "--check", "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(unset.wait(), 1);
    EXPECT_NE(unset.err().find("unset environment variable CHECK_KEY"), std::string::npos);
    // The check also runs the stricter address parser, so a host name is caught without starting
    // the server.
    dir.write("bad-bind.yaml", "server:\n  bind: \"localhost:1\"\n");
    Process bad({kBin, "--check", "-c", "bad-bind.yaml"}, dir.path());
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.err().find("Error: "), std::string::npos);

    // The same warning at start-up, before serving.
    Process serving({kBin, "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1", "CHECK_KEY=k"});
    EXPECT_TRUE(serving.wait_for_output("the nearest declared key is `server.upstream_url`"));
    // Nothing about the end of this run is examined, so it needs no orderly stop.
    serving.kill(SIGKILL);
}

// With nothing configured but the address, --check shows the upstreams the assistants need:
// Anthropic's for Messages and the default for the rest, both with the client's credentials.
TEST(Cli, CheckShowsTheDefaultUpstreams) {
    ScratchDir dir;
    dir.write("c.yaml", config_on(free_port()));
    Process check({kBin, "--check", "-c", "c.yaml"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(check.wait(), 0) << check.err();
    // Each text ends in a newline, so the match reaches the end of its line and an extra field
    // there would fail.
    for (const char* line :
         {"upstream (default): https://api.openai.com/v1 protocols=[chat, responses, completions, "
          "embeddings] key=client's\n",
          "upstream anthropic: https://api.anthropic.com/v1 models=[claude-*] protocols=[messages] "
          "key=client's\n",
          "passthrough: other /v1/messages/ paths to the messages upstream, other /v1/ paths by "
          "model, else the default\n"}) {
        EXPECT_NE(check.out().find(line), std::string::npos) << line << check.out();
    }
    // An empty list is not the same as a missing key: it removes the built-in anthropic upstream
    // that the first file gets. The passthrough line is indented to fall under server.
    dir.write("none.yaml", config_on(free_port(), "  passthrough: false\nupstreams: []\n"));
    Process none({kBin, "--check", "-c", "none.yaml"}, dir.path(), {"NO_COLOR=1"});
    EXPECT_EQ(none.wait(), 0) << none.err();
    EXPECT_EQ(none.out().find("upstream anthropic"), std::string::npos);
    EXPECT_NE(none.out().find("passthrough: off"), std::string::npos) << none.out();
}

// A configuration that is there but unreadable is reported with the operating system's reason,
// not as missing: a file its user may not read, and one in a directory its user may not enter.
// As root (who reads everything) the binary runs as nobody.
TEST(Cli, UnreadableConfigurationSaysWhy) {
    ScratchDir dir;
    // When the binary runs as another user it must still pass through this directory. Execute
    // permission is enough to open a file whose name is known.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    std::vector<std::string> as_user;
    // Root is not held back by permission bits, so as root the binary is started through setpriv
    // with an unprivileged user and group. Clearing the supplementary groups keeps root's groups
    // from granting access.
    if (::geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    dir.write("closed.yaml", config_on(free_port()));
    // The permissions are taken away only after the content has been written.
    std::filesystem::permissions(dir.path() / "closed.yaml", std::filesystem::perms::none);
    std::filesystem::create_directory(dir.path() / "locked");
    dir.write("locked/c.yaml", config_on(free_port()));
    std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::owner_all);
    for (std::string path : {"closed.yaml", "locked/c.yaml"}) {
        for (bool check : {false, true}) {
            // A fresh copy for each run, so the arguments of one run do not pile up in the next.
            auto argv = as_user;
            argv.push_back(kBin);
            if (check) argv.push_back("--check");
            argv.insert(argv.end(), {"-c", path});
            Process p(argv, dir.path(), {"XDG_CONFIG_HOME=/nonexistent"});
            EXPECT_EQ(p.wait(), 1) << path;
            // 13 is EACCES. The line must be the same with and without --check.
            EXPECT_EQ(p.err(), "Error: FileRead(Os { code: 13, message: \"Permission denied\" })\n")
                << path;
        }
    }
}

// --check says when the log filter would silence the proxy (a misspelt level), with exit 0, and
// lists the keys that have no effect yet, naming those the file changes.
TEST(Cli, CheckWarnsOfSilentFiltersAndInertKeys) {
    ScratchDir dir;
    // "warning" is not among the levels that --help lists; the right word is "warn".
    dir.write("c.yaml",
              config_on(free_port(), "logging:\n  level: warning\ncache:\n  ttl_minutes: 5\n"));
    struct Case {
        std::vector<std::string> extra;
        std::string warning;  // empty: none
    };
    // The brackets in the message tell where the filter came from: the first row uses the file's
    // level, the others replace it through -l. "talvorin=off" is no misspelling but silences the
    // proxy all the same. "warn" overrides the bad level of the file, so no warning is due.
    for (const Case& k : std::vector<Case>{
             {{}, "Warning: the log filter \"warning\" (logging.level) drops every line"},
             {{"-l", "inf"}, "Warning: the log filter \"inf\" (--log-level) drops every line"},
             {{"-l", "talvorin=off"}, "Warning: the log filter \"talvorin=off\" (--log-level)"},
             {{"-l", "warn"}, ""},
         }) {
        std::vector<std::string> argv{kBin, "--check", "-c", "c.yaml"};
        argv.insert(argv.end(), k.extra.begin(), k.extra.end());
        Process p(argv, dir.path(), {"NO_COLOR=1"});
        EXPECT_EQ(p.wait(), 0) << p.err();
        // Searching for an empty string succeeds at once, so the row without a warning needs its
        // own check that none was printed.
        if (k.warning.empty()) {
            EXPECT_EQ(p.err().find("Warning:"), std::string::npos) << p.err();
        } else {
            EXPECT_NE(p.err().find(k.warning), std::string::npos) << p.err();
        }
        EXPECT_NE(p.out().find("no effect yet (read and kept, not acted on):\n  server: "
                               "sanitize_tools\n"),
                  std::string::npos)
            << p.out();
        // Only ttl_minutes is named: the file also sets logging.level, but that key has an effect.
        EXPECT_NE(p.out().find("set but without effect yet: cache.ttl_minutes\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace talvorin::test
