// fenwor-run CONFIG_FILE [--id N]: runs one core instance from a configuration file until
// SIGINT or SIGTERM.
#include "fenwor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

// Reads the arguments and the configuration file, then runs the core on the main thread while a
// second thread waits for a signal and requests shutdown by the same id. Exits with 2 for bad
// arguments, 1 for an unreadable file or a nonzero core result, otherwise 0.
int main(int argc, char **argv)
{
    std::string file;
    long id = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--id" && i + 1 < argc) {
            char *end = nullptr;
            id = std::strtol(argv[++i], &end, 10);
            // Trailing characters are refused ("12x" stops at x), and the range check keeps the
            // later cast to uint16_t lossless.
            if (*end || id < 0 || id > 65535) {
                std::cerr << "fenwor-run: --id needs a number from 0 to 65535\n";
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            std::cout << "usage: fenwor-run CONFIG_FILE [--id N]\n";
            return 0;
        } else if (file.empty() && !a.starts_with("--")) {
            file = a;
        } else {
            std::cerr << "usage: fenwor-run CONFIG_FILE [--id N]\n";
            return 2;
        }
    }
    if (file.empty()) {
        std::cerr << "usage: fenwor-run CONFIG_FILE [--id N]\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "fenwor-run: cannot read " << file << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();

    // Signals go to one waiting thread, which asks the core to stop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Block before any thread starts: threads inherit this mask, and sigwait needs both signals
    // blocked, or their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const auto rid = static_cast<uint16_t>(id);
    std::thread waiter([set, rid] {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig != 0)
            fenwor_shutdown(rid);
    });
    const int64_t rc = fenwor_run_with_config_string(rid, text.c_str());
    if (rc != 0) {
        std::cerr << "fenwor-run: the core did not start (code " << rc << ")\n";
        // Wakes the waiter from sigwait, since otherwise the join would block until an outside
        // signal came.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return 1;
    }
    waiter.join();
    return 0;
}
