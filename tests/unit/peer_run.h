// Runs a live peer (ImageMagick, libtiff, Pillow) for the report. POSIX only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_builder.h"

namespace testing_bmp {

// What a peer run gave: its exit status (-1: it could not be started), its
// standard output and the start of its complaint on standard error.
struct PeerRun {
    int status = -1;
    Bytes output;
    std::string complaint;
};

// Runs `args` (the program first, looked up on PATH) straight, not through a
// shell, so that a memory checker tracing the test's children can leave it
// out.
inline PeerRun RunPeer(std::vector<std::string> args) {
    PeerRun run;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0) return run;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        // The complaint is short; reading it after the output could only
        // block if a peer wrote more than a pipe holds to standard error.
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.insert(run.output.end(), buffer, buffer + n);
        while ((n = read(err[0], buffer, sizeof buffer)) > 0)
            if (run.complaint.size() < 400) run.complaint.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        int status = 0;
        if (waitpid(child, &status, 0) == child) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    close(out[0]);
    close(err[0]);
    if (run.complaint.size() > 400) run.complaint.resize(400);
    return run;
}

}  // namespace testing_bmp
