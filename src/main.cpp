// Entry point: command line, configuration, logging, then the server until it fails.
#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"
#include "intent.hpp"
#include "logging.hpp"
#include "net/runtime.hpp"
#include "server/check_local.hpp"
#include "server/explain.hpp"
#include "server/server.hpp"
#include "signals.hpp"

namespace {

// `log_level` and `explain` stay empty unless given; that is how main() lets --log-level override
// logging.level and picks the explain mode.
struct Args {
    std::filesystem::path config = "talvorin.yaml";
    std::optional<std::string> log_level;
    bool check = false;
    std::optional<std::string> explain;
    std::string endpoint = "chat";
};

// A filter that drops every line of the proxy's own, errors included, is almost always a
// misspelt level; said on standard error, which the filter does not govern.
std::optional<std::string> silent_log_warning(const Args& args, const std::string& directives) {
    if (!talvorin::logging::drops_own_lines(directives)) return std::nullopt;
    return fmt::format(
        "Warning: the log filter {} ({}) drops every line of talvorin's own, errors included; "
        "levels are trace, debug, info, warn, error and off, and a bare word names a target",
        talvorin::quoted(directives), args.log_level ? "--log-level" : "logging.level");
}

// Flushes the log before the error is printed and returns the exit status for main() to pass on.
// It also runs when the configuration does not load, before init(), so flush() must work with no
// log installed.
int fail(const std::string& debug_form) {
    talvorin::logging::flush();
    std::fprintf(stderr, "Error: %s\n", debug_form.c_str());
    return 1;
}

}  // namespace

// Exit status is 2 for a bad command line, 1 for a failed start or run, and 0 after --help,
// --version or a passed --check; --explain returns what explain_file() gives.
int main(int argc, char** argv) {
    using namespace talvorin;

    // Before any other thread starts, so that they all leave the signals to the one that
    // takes them.
    block_signals();
    Args args;
    CLI::App app{
        "Local LLM preprocessor - guards the boundary between workspace and remote "
        "inference APIs",
        "talvorin"};
    app.set_version_flag("-V,--version", "talvorin 0.1.0");
    std::string config_text = args.config.string();
    app.add_option("-c,--config", config_text, "Configuration file path")
        ->type_name("CONFIG")
        ->capture_default_str();
    app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL");
    app.add_flag("--check", args.check,
                 "Load and validate the configuration, print a summary and exit");
    app.add_option("--explain", args.explain,
                   "Read one request body from FILE and print how it would be routed")
        ->type_name("FILE");
    app.add_option("--endpoint", args.endpoint,
                   "The endpoint the --explain body is for: chat, messages, count_tokens, "
                   "responses, completions or embeddings")
        ->type_name("ENDPOINT")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too, and exit() gives 0 for those. Its other codes
        // all become 2, as for an unknown option.
        return app.exit(e) == 0 ? 0 : 2;
    }
    args.config = config_text;

    std::filesystem::path loaded_from;
    auto config = Config::load(args.config, &loaded_from);
    if (!config) return fail(config.error().debug());

    // A check writes no log file: it only reads.
    logging::Options log_options{args.log_level.value_or(config->logging.level),
                                 args.check ? std::nullopt : config->logging.file,
                                 logging::colour_from_env()};
    if (auto r = logging::init(log_options); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    // The configuration is loaded before the log exists, so its warnings are carried along and
    // written only now.
    for (const auto& w : config->warnings) logging::warn(logging::kConfig, "{}", w);
    if (auto w = silent_log_warning(args, log_options.level))
        std::fprintf(stderr, "%s\n", w->c_str());
    if (args.explain) {
        logging::flush();
        return explain_file(*config, *args.explain, args.endpoint);
    }
    if (args.check) {
        // --check returns before Server::create(), so the bind address is parsed here for a bad
        // one to fail the check.
        if (auto addr = parse_socket_address(config->server.bind); !addr) {
            return fail(ConfigError::validation("Invalid bind address: " + addr.error()).debug());
        }
        logging::flush();
        std::printf("Configuration %s is valid\n%s", talvorin::quoted(loaded_from.string()).c_str(),
                    config_summary(*config).c_str());
        // Gets the summary out before check_local_server() runs, even into a buffered pipe. What
        // that call reports leaves the status at 0.
        std::fflush(stdout);
        if (auto told = check_local_server(*config)) std::printf("%s", told->c_str());
        return 0;
    }

    // The call is an argument, so it runs before debug() tests the level; behind a level test, the
    // limit would stay as it was whenever debug lines are off.
    logging::debug(logging::kMain, "Open descriptor limit: {}", raise_descriptor_limit());
    logging::info(logging::kMain, "Starting TALVORIN v0.1.0");
    logging::info(logging::kMain, "Configuration loaded from: {}",
                  talvorin::quoted(loaded_from.string()));

    // The optional lets construction sit in the try block while the object outlives it. Declared
    // before `server`, which is given a reference to it, it is destroyed after it.
    std::optional<Runtime> runtime;
    try {
        // The cap is applied before the narrowing cast: 5000 workers become 1024, and so do
        // 4294967297, which the cast alone would turn into 1.
        runtime.emplace(
            static_cast<unsigned>(std::min<std::uint64_t>(config->server.workers, 1024)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    ConfigSource source{loaded_from, args.log_level, log_options.colour};
    prepare_intent_scan();
    // `*config` is moved from here, so nothing below may read it.
    auto server = Server::create(std::move(*config), *runtime, std::move(source));
    if (!server) return fail(server.error().debug());
    // The handlers hold `server` by reference, so they are installed only once creation has
    // succeeded. Draining comes before flushing so that lines logged meanwhile are written out
    // too.
    handle_signals({.reload = [&server] { server->reload(); },
                    .before_exit =
                        [&server] {
                            server->drain();
                            logging::flush();
                        }});
    if (auto r = server->run(); !r) return fail(r.error().debug());
    return 0;
}
