// Certificates for the end-to-end suites' TLS listeners, made with openssl
// in a test's folder: a CA, a certificate for the broker (127.0.0.1) and
// one for each client name. No state.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_process.h"
#include "support/child_process.h"

namespace bx_e2e {

// Runs openssl with `args` in `folder` to its end; true when it succeeded.
inline bool run_openssl(const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), bx_test::find_executable("openssl", "/usr/bin/openssl"));
    bx_test::child_process process;
    if (!process.start(args, folder + "/openssl.out")) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process.has_exited()) return WIFEXITED(process.exit_status()) && WEXITSTATUS(process.exit_status()) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// In `folder`: ca.crt, server.crt and server.key for the broker, and
// NAME.crt and NAME.key with the common name NAME for each client name.
inline bool make_certificates(const std::string& folder, const std::vector<std::string>& client_names) {
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    auto signed_request = [&](const std::string& name, const std::string& common_name) {
        return run_openssl(folder, with({"req"}, with(key, {"-keyout", folder + "/" + name + ".key", "-out",
                                                             folder + "/" + name + ".csr", "-subj",
                                                             "/CN=" + common_name}))) &&
               run_openssl(folder, {"x509", "-req", "-in", folder + "/" + name + ".csr", "-CA", folder + "/ca.crt",
                                    "-CAkey", folder + "/ca.key", "-CAcreateserial", "-days", "2", "-out",
                                    folder + "/" + name + ".crt"});
    };
    if (!run_openssl(folder, with({"req", "-x509"}, with(key, {"-keyout", folder + "/ca.key", "-out",
                                                                folder + "/ca.crt", "-days", "2", "-subj",
                                                                "/CN=bx test CA"}))) ||
        !signed_request("server", "127.0.0.1")) {
        return false;
    }
    for (const std::string& name : client_names) {
        if (!signed_request(name, name)) return false;
    }
    return true;
}

}  // namespace bx_e2e
