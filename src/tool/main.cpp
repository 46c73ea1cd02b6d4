// bx-auth: checks a snapshot file, explains a decision and compares two
// snapshots, with the plugin's own parser, option code and decision code.
// Exit status: check 0 clean / 1 findings; explain 0 allowed / 1 denied;
// diff 0 same / 1 different; 2 for bad input of any command.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "plugin/options.h"
#include "tool/broker_config.h"
#include "tool/explain.h"
#include "tool/json.h"
#include "tool/loaded_snapshot.h"
#include "tool/requests.h"
#include "tool/snapshot_check.h"

namespace {

using namespace bx_tool;

// Kept apart from 0 and 1, which every command uses for its result, so a script can tell refused
// input from findings, denials or differences.
constexpr int exit_bad_input = 2;

// Written to stderr when the command is missing or unknown, and to stdout for --help or -h.
const char* const usage_text =
    "usage: bx-auth check SNAPSHOT [--against OLD] [--json]\n"
    "       bx-auth explain (--snapshot FILE | --config mosquitto.conf) [--server-id ID]\n"
    "               [--protected-prefix P]... (--user NAME [--login-answer JSON] | --no-session)\n"
    "               (read|write|subscribe) TOPIC [--json]\n"
    "       bx-auth explain (--snapshot FILE | --config mosquitto.conf) [options] --requests FILE\n"
    "       bx-auth diff OLD NEW --requests FILE [--config mosquitto.conf] [--server-id ID]\n"
    "               [--protected-prefix P]... [--json]\n"
    "       bx-auth --version\n";

// Writes one "bx-auth: " line to stderr and returns 2, so each caller can end with `return
// bad_input(...)`.
int bad_input(const std::string& message) {
    std::fprintf(stderr, "bx-auth: %s\n", message.c_str());
    return exit_bad_input;
}

// Writes the exact byte count of `text`, so output does not stop at a NUL byte the way fputs
// would.
void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The command line after the command word.
struct arguments {
    std::vector<std::string> positional;
    // login_answer starts as "{}" while has_login_answer stays false. The has_ flags, not the
    // strings, tell whether an option was given.
    std::string snapshot, config, requests, against, user, login_answer = "{}";
    bool has_snapshot = false, has_config = false, has_requests = false, has_against = false;
    bool has_user = false, has_login_answer = false, no_session = false, json = false;
    std::vector<std::pair<std::string, std::string>> plugin_options;  // in command-line order
    // Only words of more than two bytes that start with "--" are recorded, without their values.
    // takes_only checks them against each command's list.
    std::vector<std::string> given;  // every option word, in command-line order
};

// False with `error` when an option the command does not take was given: an
// option silently ignored would let an operator believe it took effect.
bool takes_only(const arguments& args, const char* command, std::initializer_list<const char*> taken,
                std::string& error) {
    // Reports the first given option that is missing from the command's list. For example, "check
    // x --user a" gives "check does not take --user".
    for (const std::string& word : args.given) {
        bool known = false;
        for (const char* option : taken) known = known || word == option;
        if (!known) {
            error = std::string(command) + " does not take " + word;
            return false;
        }
    }
    return true;
}

bool parse_arguments(int argc, char** argv, arguments& args, std::string& error) {
    // Starts at 2 because argv[1] is the command word, which main reads.
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        // Takes the next word as the value even if it starts with "--". For example, "--user
        // --json" sets the user to "--json". That word is then skipped and never recorded in
        // `given`. A second use of the same option is refused.
        auto value = [&](std::string& into, bool& given) {
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            if (given) {
                error = word + " is given twice";
                return false;
            }
            into = argv[++i];
            given = true;
            return true;
        };
        bool ok = true;
        // Recorded before dispatch, so takes_only also sees flags such as --json and --no-session.
        // These flags may be repeated without error.
        if (word.size() > 2 && word.rfind("--", 0) == 0) args.given.push_back(word);
        if (word == "--json") {
            args.json = true;
        } else if (word == "--no-session") {
            args.no_session = true;
        } else if (word == "--snapshot") {
            ok = value(args.snapshot, args.has_snapshot);
        } else if (word == "--config") {
            ok = value(args.config, args.has_config);
        } else if (word == "--requests") {
            ok = value(args.requests, args.has_requests);
        } else if (word == "--against") {
            ok = value(args.against, args.has_against);
        } else if (word == "--user") {
            ok = value(args.user, args.has_user);
        } else if (word == "--login-answer") {
            ok = value(args.login_answer, args.has_login_answer);
        } else if (word == "--server-id" || word == "--protected-prefix") {
            // Not handled by `value`, because these may be given more than once. Each use is kept
            // in order under the plugin's option key.
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            args.plugin_options.emplace_back(word == "--server-id" ? "server_id" : "protected_prefix", argv[++i]);
        } else if (word.size() > 2 && word.rfind("--", 0) == 0) {
            error = "unknown option " + word;
            return false;
        } else {
            args.positional.push_back(word);
        }
        if (!ok) return false;
    }
    return true;
}

// The plugin's options: the configuration file's, then the command line's.
bool gather_options(const arguments& args, bx::plugin_options& options, std::string& error) {
    // The configuration file is read first. The command line's pairs are then applied after it, in
    // the order given.
    if (args.has_config && !read_broker_config(args.config, options, error)) return false;
    for (const auto& [key, value] : args.plugin_options) bx::apply_option(options, key.c_str(), value.c_str());
    return true;
}

// Releases the protected prefix list when run_explain or run_diff returns, including every early
// bad_input return.
class options_holder {
public:
    ~options_holder() { bx::string_list_release(options.protected_prefixes); }
    bx::plugin_options options;
};

// One line of text output: topics, usernames, paths and snapshot lines may
// hold any byte, so control bytes (C0, DEL and C1) are shown as \xNN and
// can neither forge a line nor drive the terminal.
void append_line(std::string& out, std::string_view text) {
    // Example: "a\nb" becomes "a\x0ab" plus a line feed. Bytes from 0x80 up pass through
    // unchanged, except the pair described below.
    static const char hex_digits[] = "0123456789abcdef";
    auto escaped = [&out](unsigned char byte) {
        out += "\\x";
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0x0f];
    };
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        // U+0080 to U+009F (C1) are encoded in UTF-8 as 0xc2 followed by 0x80 to 0x9f. Both bytes
        // are escaped, for example "\xc2\x9b".
        if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
            escaped(byte);
            escaped(static_cast<unsigned char>(text[++at]));
        } else if (byte < 0x20 || byte == 0x7f) {
            escaped(byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '\n';
}

std::string describe_request(const tool_request& request) {
    // Example: "alice write a/b", or "(no session) read x" for a client without a session.
    std::string who = request.has_user ? request.user : "(no session)";
    return who + " " + bx::access_kind_word(request.access) + " " + request.topic;
}

void append_text_explanation(std::string& out, const loaded_snapshot& snapshot, const explanation& result,
                             const char* indent) {
    // Each step goes through append_line, so text from the snapshot or the topic in a step is
    // escaped too.
    for (const recorded_step& step : result.steps) append_line(out, indent + step_text(snapshot, step));
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    // Example: {"a", "b"} gives "a, b". An empty list gives "nobody".
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out.empty() ? "nobody" : out;
}

void append_json_names(std::string& out, const std::vector<std::string>& names) {
    out += '[';
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, names[i]);
    }
    out += ']';
}

// With --against, the snapshot is loaded as a reload over the older file, which fills revoked().
// The exit status depends only on the findings: disconnected users alone still return 0.
int run_check(const arguments& args) {
    std::string error;
    if (!takes_only(args, "check", {"--against", "--json"}, error)) return bad_input(error);
    if (args.positional.size() != 1) return bad_input("check needs one SNAPSHOT file");
    loaded_snapshot snapshot;
    if (!snapshot.load(args.positional[0], args.has_against ? &args.against : nullptr, error)) return bad_input(error);
    const std::vector<snapshot_finding> findings = check_snapshot(snapshot);
    const snapshot_summary summary = summarize_snapshot(snapshot);
    std::string out;
    if (args.json) {
        out += "{\"file\":";
        append_json_string(out, snapshot.path());
        out += ",\"findings\":[";
        for (size_t i = 0; i < findings.size(); ++i) {
            if (i > 0) out += ',';
            out += "{\"line\":" + std::to_string(findings[i].line) + ",\"use\":";
            // "ignored" marks a line the plugin drops entirely. "in part" marks a line it stores
            // but cannot use in full.
            out += findings[i].ignored ? "\"ignored\"" : "\"in part\"";
            out += ",\"why\":";
            append_json_string(out, findings[i].why);
            out += ",\"text\":";
            append_json_string(out, snapshot.line_text(findings[i].line));
            out += '}';
        }
        out += "],\"summary\":{\"F\":" + std::to_string(summary.grants) + ",\"X\":" + std::to_string(summary.exclusions) +
               ",\"R\":" + std::to_string(summary.rules) + ",\"S\":" + std::to_string(summary.key_topics) +
               ",\"K\":" + std::to_string(summary.keys) + ",\"users\":" + std::to_string(summary.users) +
               ",\"ts_mark\":" + (summary.ts_mark ? "true" : "false") + "}";
        // "disconnected" appears only with --against, because revoked() is filled only by a load
        // over an older file.
        if (args.has_against) {
            out += ",\"disconnected\":";
            append_json_names(out, snapshot.revoked());
        }
        out += "}\n";
    } else {
        for (const snapshot_finding& finding : findings) {
            std::string_view text = snapshot.line_text(finding.line);
            // The line text is cut to 300 bytes, and " ..." is added when it was longer. A
            // 450-byte line shows its first 300 bytes.
            append_line(out, snapshot.path() + ":" + std::to_string(finding.line) + ": " +
                                 (finding.ignored ? "ignored: " : "used in part: ") + finding.why + ": " +
                                 std::string(text.substr(0, 300)) + (text.size() > 300 ? " ..." : ""));
        }
        // Holds only numbers and fixed words, so it is appended without escaping.
        out += "summary: " + std::to_string(summary.grants) + " F, " + std::to_string(summary.exclusions) + " X, " +
               std::to_string(summary.rules) + " R, " + std::to_string(summary.key_topics) + " S, " +
               std::to_string(summary.keys) + " K lines; " + std::to_string(summary.users) + " users; TS mark " +
               (summary.ts_mark ? "present" : "absent") + "\n";
        // The --against path may hold any byte, so it goes through append_line.
        if (args.has_against) append_line(out, "disconnected by the switch from " + args.against + ": " + join(snapshot.revoked()));
    }
    write_out(out);
    return findings.empty() ? 0 : 1;
}

// The snapshot path: --snapshot, else the configuration's snapshot_path.
bool snapshot_path(const arguments& args, const bx::plugin_options& options, std::string& path, std::string& error) {
    // --snapshot wins when both it and --config are given. The configuration is then used only for
    // plugin options.
    if (args.has_snapshot) {
        path = args.snapshot;
    } else if (args.has_config) {
        path = options.snapshot_path;
    } else {
        error = "explain needs --snapshot FILE or --config mosquitto.conf";
        return false;
    }
    return true;
}

// Flow: plugin options, then the snapshot path, then the requests, then the snapshot load, then
// one explanation per request. Every request is read and checked before the snapshot is loaded, so
// bad request input is reported without reading the snapshot.
int run_explain(const arguments& args) {
    options_holder held;
    std::string error;
    if (!takes_only(args, "explain",
                    {"--snapshot", "--config", "--server-id", "--protected-prefix", "--user", "--login-answer",
                     "--no-session", "--requests", "--json"},
                    error)) {
        return bad_input(error);
    }
    if (!gather_options(args, held.options, error)) return bad_input(error);
    std::string path;
    if (!snapshot_path(args, held.options, path, error)) return bad_input(error);
    std::vector<tool_request> requests;
    if (args.has_requests) {
        // A requests file replaces all single-request input: positional words, --user,
        // --no-session and --login-answer.
        if (!args.positional.empty() || args.has_user || args.no_session || args.has_login_answer) {
            return bad_input("--requests takes the place of the client and the topic");
        }
        if (!read_request_file(args.requests, requests, error)) return bad_input(error);
    } else {
        // Equal flags mean both were given or neither was. Either case is refused.
        if (args.has_user == args.no_session) return bad_input("explain needs --user NAME or --no-session");
        if (args.no_session && args.has_login_answer) return bad_input("--login-answer needs --user");
        if (args.positional.size() != 2) return bad_input("explain needs an access (read, write, subscribe) and a topic");
        tool_request request;
        request.has_user = args.has_user;
        request.user = args.user;
        request.login_answer = args.login_answer;
        request.topic = args.positional[1];
        if (!access_from_word(args.positional[0], request.access)) {
            return bad_input("unknown access \"" + args.positional[0] + "\" (read, write or subscribe)");
        }
        // The same checks that parse_request_line applies to each line of a requests file. A
        // request is refused on the command line exactly when it would be refused in a file.
        if (request.has_user && !check_user(request.user, error)) return bad_input("--user: " + error);
        if (request.has_user && !check_login_answer(request.login_answer, error)) return bad_input("--login-answer: " + error);
        if (!check_topic(request.topic, error)) return bad_input("topic: " + error);
        requests.push_back(std::move(request));
    }
    loaded_snapshot snapshot;
    if (!snapshot.load(path, nullptr, error)) return bad_input(error);
    bool all_allowed = true;
    std::string out;
    for (const tool_request& request : requests) {
        const explanation result = explain_request(snapshot, held.options, request);
        // The exit status is 0 only when every request is allowed. One denial makes it 1.
        all_allowed = all_allowed && result.allowed;
        // With a requests file the output is always JSON Lines, one object per request, even
        // without --json.
        if (args.json || args.has_requests) {
            append_explanation_json(out, snapshot, result);
            out += '\n';
        } else {
            out += result.allowed ? "allowed\n" : "denied\n";
            append_text_explanation(out, snapshot, result, "");
        }
        // Flushes once the buffer passes 1 MiB (1048576 bytes), so a long requests file does not
        // hold all its output in memory.
        if (out.size() > (1u << 20)) {
            write_out(out);
            out.clear();
        }
    }
    write_out(out);
    return all_allowed ? 0 : 1;
}

// Unlike explain, the snapshot paths come from the two positional words. --config supplies only
// plugin options here.
int run_diff(const arguments& args) {
    std::string error;
    if (!takes_only(args, "diff", {"--requests", "--config", "--server-id", "--protected-prefix", "--json"}, error)) {
        return bad_input(error);
    }
    if (args.positional.size() != 2) return bad_input("diff needs the OLD and the NEW snapshot file");
    if (!args.has_requests) return bad_input("diff needs --requests FILE");
    options_holder held;
    if (!gather_options(args, held.options, error)) return bad_input(error);
    std::vector<tool_request> requests;
    if (!read_request_file(args.requests, requests, error)) return bad_input(error);
    loaded_snapshot old_snapshot;
    loaded_snapshot new_snapshot;
    if (!old_snapshot.load(args.positional[0], nullptr, error)) return bad_input(error);
    // NEW is loaded as a reload over OLD, which fills revoked() with the users the switch
    // disconnects. The OLD file is therefore read once more inside this load.
    if (!new_snapshot.load(args.positional[1], &args.positional[0], error)) return bad_input(error);
    std::string out;
    size_t differing = 0;
    if (args.json) out += "{\"differences\":[";
    for (const tool_request& request : requests) {
        const explanation before = explain_request(old_snapshot, held.options, request);
        const explanation after = explain_request(new_snapshot, held.options, request);
        // Only requests whose decision flips are reported. Changed steps that still lead to the
        // same decision are not.
        if (before.allowed == after.allowed) continue;
        if (args.json) {
            // `differing` counts the entries written so far, so every entry but the first is
            // preceded by a comma.
            if (differing > 0) out += ',';
            // "request" is the request's line number in the requests file.
            out += "{\"request\":" + std::to_string(request.line) + ",\"old\":";
            append_explanation_json(out, old_snapshot, before);
            out += ",\"new\":";
            append_explanation_json(out, new_snapshot, after);
            out += '}';
        } else {
            append_line(out, args.requests + ":" + std::to_string(request.line) + ": " + describe_request(request) +
                                 ": " + (before.allowed ? "allowed" : "denied") + " -> " +
                                 (after.allowed ? "allowed" : "denied"));
            append_line(out, "  old, " + old_snapshot.path() + ":");
            append_text_explanation(out, old_snapshot, before, "    ");
            append_line(out, "  new, " + new_snapshot.path() + ":");
            append_text_explanation(out, new_snapshot, after, "    ");
        }
        ++differing;
    }
    if (args.json) {
        out += "],\"disconnected\":";
        append_json_names(out, new_snapshot.revoked());
        out += "}\n";
    } else {
        if (differing == 0) out += "no decision differs\n";
        append_line(out, "disconnected by the switch: " + join(new_snapshot.revoked()));
    }
    write_out(out);
    // 0 only when no decision flips and nobody is disconnected. Either difference gives 1.
    return differing == 0 && new_snapshot.revoked().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // The same bytes on every platform: JSON Lines end in a line feed alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // Without a command word, only the usage text is shown, and the exit status is 2.
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_bad_input;
    }
    const std::string command = argv[1];
    // --version and --help are answered before the other words are parsed, so any words after them
    // are not checked.
    if (command == "--version") {
        std::printf("bx-auth %s\n", BX_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        arguments args;
        std::string error;
        // Arguments are parsed before the command word is checked. For an unknown command, an
        // argument error is therefore reported first.
        if (!parse_arguments(argc, argv, args, error)) return bad_input(error);
        if (command == "check") return run_check(args);
        if (command == "explain") return run_explain(args);
        if (command == "diff") return run_diff(args);
        std::fputs(usage_text, stderr);
        return bad_input("unknown command " + command);
    } catch (const std::bad_alloc&) {
        // An input larger than the memory there is (an endless pipe) ends
        // as bad input, in one line.
        std::fputs("bx-auth: out of memory reading the input\n", stderr);
        return exit_bad_input;
    }
}
