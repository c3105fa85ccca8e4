#pragma once
// The one bounded runner of helper programs (ffprobe, ffmpeg): a program started from an
// argument list, its standard output and standard error read until it ends, and killed and
// reaped when it outlasts its bound, writes more than its caller takes, or the caller gives up.
// Also the pipes that a started program is handed.
//
// Threads: any thread; nothing is shared between calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velza::utils {

// What a program run by run_bounded wrote and how it ended.
struct ProgramRun {
    int status = -1;  // exit status (128 + signal when killed)
    std::string out;  // standard output (at most 1 MiB unless RunLimits::out_limit says more)
    std::string err;  // standard error, at most 64 KiB
    bool timed_out = false;
};

struct RunLimits {
    // When set, more standard output than this many bytes is an error ("more than <limit> bytes
    // of output") and the program is killed; when not, output past 1 MiB is dropped.
    std::optional<std::size_t> out_limit;
    // Setting it (from any thread) kills the program within a fifth of a second: error
    // "cancelled".
    const std::atomic<bool>* cancelled = nullptr;
};

// Runs `program` (looked up on PATH) with `args` (without the program name), standard input from
// /dev/null, until it ends or `bound` passes (then it is killed and reaped, timed_out set).
// Errors: the lookup or start error (exec: "ffprobe": executable file not found in $PATH), "pipe:
// <reason>", "read: <reason>", and those of `limits`.
[[nodiscard]] Result<ProgramRun> run_bounded(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds bound,
                                             const RunLimits& limits = {});

// What a program (found on the search path, args[0] its name) writes to its standard output,
// when it ends with status 0 within `bound` and writes at most `limit` bytes. Standard input is
// /dev/null. Setting `cancelled` (from any thread) kills it within a fifth of a second. Errors:
// the start error, "timed out after <n> s", "more than <limit> bytes of output", "cancelled",
// "exit status <n>".
[[nodiscard]] Result<std::string> run_for_output(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds bound, std::size_t limit,
                                                 const std::atomic<bool>* cancelled = nullptr);

// A pipe, both ends closed on exec (a child gets only what it is handed): read end, write end.
// Error: "pipe: <reason>".
struct OwnedPipe {
    UniqueFd read;
    UniqueFd write;
};
[[nodiscard]] Result<OwnedPipe> open_pipe();

// The pipes for a child's standard output and standard error. Error: "pipe: <reason>".
struct OutputPipes {
    OwnedPipe out;
    OwnedPipe err;
};
[[nodiscard]] Result<OutputPipes> open_output_pipes();

}  // namespace velza::utils
