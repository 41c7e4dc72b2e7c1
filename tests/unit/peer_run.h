// Runs a live peer (ImageMagick, libtiff, Pillow) for the report. POSIX only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "peer_report.h"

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

// Pillow's reading of a file (the Python that has it is Debian's, not the
// one first on PATH): output is its RGB bytes, top row first. Status -1
// also when Python is there but Pillow is not.
inline PeerRun DecodeWithPillow(const std::string& path, uint32_t* width, uint32_t* height) {
    static const char* const script =
        "import sys\n"
        "try:\n"
        "    from PIL import Image\n"
        "except ImportError:\n"
        "    sys.exit(3)\n"
        "try:\n"
        "    im = Image.open(sys.argv[1]).convert('RGB')\n"
        "except Exception as e:\n"
        "    sys.stderr.write('%s: %s' % (type(e).__name__, e))\n"
        "    sys.exit(2)\n"
        "sys.stdout.write('%d %d\\n' % (im.width, im.height))\n"
        "sys.stdout.flush()\n"
        "sys.stdout.buffer.write(im.tobytes())\n";
    PeerRun run = RunPeer({"/usr/bin/python3", "-c", script, path});
    if (run.status == 3) {
        run.status = -1;
        run.complaint = "no PIL in /usr/bin/python3";
    }
    *width = *height = 0;
    if (run.status != 0) return run;
    size_t end = 0;
    while (end < run.output.size() && run.output[end] != '\n') ++end;
    unsigned w = 0, h = 0;
    const std::string size(run.output.begin(), run.output.begin() + static_cast<std::ptrdiff_t>(end));
    if (end == run.output.size() || std::sscanf(size.c_str(), "%u %u", &w, &h) != 2) {
        run.status = 1;
        run.complaint = "unexpected output: " + size.substr(0, 80);
        return run;
    }
    *width = w;
    *height = h;
    run.output.erase(run.output.begin(), run.output.begin() + static_cast<std::ptrdiff_t>(end + 1));
    return run;
}

// Adds the report line of a peer's pixels (`theirs`, the run's output
// unless given) against ours; gives the verdict.
inline const char* ReportPixels(const std::string& peer, const std::string& subject, const PeerRun& run,
                                const Bytes& mine, const Bytes& theirs, uint32_t width) {
    const char* verdict = kAgree;
    std::string detail;
    if (run.status == -1) {
        verdict = kMissing;
        detail = run.complaint.empty() ? "not installed" : run.complaint;
    } else if (run.status != 0) {
        verdict = kRefused;
        detail = run.complaint;
    } else {
        detail = FirstDifference(mine, theirs, width);
        if (!detail.empty()) verdict = kDiffer;
    }
    ReportPeer(verdict, peer, subject, detail);
    return verdict;
}

}  // namespace testing_bmp
