// Bounded runs of helper programs: both outputs read through poll until the program ends, its
// bound passes, its output grows past what the caller takes, or the caller cancels.

#include "utils/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/process.h"
#include "base/text.h"

namespace velza::utils {

namespace {

constexpr std::size_t kMaxOut = 1 << 20;
constexpr std::size_t kMaxErr = 64 << 10;
// How often a cancel is looked at while the program says nothing.
constexpr std::chrono::milliseconds kCancelPoll{200};

}  // namespace

// Both ends go straight into UniqueFd owners, so an early return in a caller closes them. pipe2
// fills fds[0] with the read end and fds[1] with the write end, the order of OwnedPipe's fields.
Result<OwnedPipe> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail("pipe: " + errno_reason(errno));
    }
    return OwnedPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<OutputPipes> open_output_pipes() {
    auto out = open_pipe();
    if (!out) {
        return fail(out.error());
    }
    auto err = open_pipe();
    if (!err) {
        return fail(err.error());
    }
    return OutputPipes{std::move(*out), std::move(*err)};
}

Result<ProgramRun> run_bounded(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds bound, const RunLimits& limits) {
    auto path = find_executable(program);
    if (!path) {
        return fail(path.error());
    }
    auto pipes = open_output_pipes();
    if (!pipes) {
        return fail(pipes.error());
    }
    UniqueFd out_r = std::move(pipes->out.read);
    UniqueFd err_r = std::move(pipes->err.read);
    // The child sees the name as the caller gave it in argv[0], while the resolved path is what
    // gets started.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // No stdin fd: the child reads /dev/null, never the terminal's keys.
    auto child = ChildProcess::spawn(*path, argv, std::nullopt, pipes->out.write.get(), false,
                                     pipes->err.write.get());
    // The parent's copies of the write ends have to go before the loop: while one is open here,
    // read never returns 0 and a finished program would look like one that runs until its bound.
    pipes->out.write.reset();
    pipes->err.write.reset();
    if (!child) {
        return fail(child.error());
    }
    ProgramRun run;
    std::optional<Error> fault;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    int open = 2;
    char buf[16 * 1024];
    while (open > 0 && !fault) {
        // Worked out afresh each round, so interruptions and chatty programs can't stretch the
        // bound. The cast drops fractions, so less than one millisecond left counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        if (limits.cancelled) {
            if (limits.cancelled->load()) {
                fault = Error("cancelled");
                break;
            }
            // With a cancel flag the wait is cut into slices of 200 ms; without one, poll may
            // sleep for the whole time left.
            left = std::min(left, kCancelPoll);
        }
        const int r = ::poll(p, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            fault = Error("poll: " + errno_reason(errno));
            break;
        }
        if (r == 0) {
            continue;  // the deadline and the cancel are looked at above
        }
        for (int i = 0; i < 2 && !fault; ++i) {
            // A closed stream has fd -1, which poll ignores. A hang-up without data also sets
            // revents, and the read below then returns 0 and closes that stream.
            if (p[i].fd < 0 || p[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fault = Error("read: " + errno_reason(errno));
                break;
            }
            if (n == 0) {
                (i == 0 ? out_r : err_r).reset();
                p[i].fd = -1;
                --open;
                continue;
            }
            const auto got = static_cast<std::size_t>(n);
            if (i == 0 && limits.out_limit) {
                // Checked before appending, so exactly the limit is still accepted: with a limit
                // of 10 and 8 bytes held, 2 more pass and 3 are a fault.
                if (run.out.size() + got > *limits.out_limit) {
                    fault = Error("more than " + std::to_string(*limits.out_limit) +
                                  " bytes of output");
                    break;
                }
                run.out.append(buf, got);
                continue;
            }
            std::string& into = i == 0 ? run.out : run.err;
            const std::size_t cap = i == 0 ? kMaxOut : kMaxErr;
            // Takes only what still fits: with 60000 of 65536 bytes held and 16384 read, 5536 are
            // kept. Once full it appends nothing, but reading goes on so that the program doesn't
            // block on a full pipe.
            into.append(buf, std::min(got, cap - std::min(cap, into.size())));
        }
    }
    out_r.reset();
    err_r.reset();
    // A stream still open means the loop was left early, by the bound, a cancel or a fault. The
    // wait below reaps the child in either case.
    if (open > 0) {
        (void)(*child)->kill();
    }
    run.status = (*child)->wait();
    if (fault) {
        return std::unexpected(*fault);
    }
    // A passed bound is no error here: the run comes back with timed_out set and whatever was
    // read, so callers look at that flag before the status.
    return run;
}

Result<std::string> run_for_output(const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound, std::size_t limit,
                                   const std::atomic<bool>* cancelled) {
    if (args.empty()) {
        return fail("no program");
    }
    auto run = run_bounded(args.front(), {args.begin() + 1, args.end()}, bound,
                           RunLimits{limit, cancelled});
    if (!run) {
        return fail(run.error());
    }
    // Tested before the status, since a killed program has a nonzero one too. The bound is rounded
    // up for the message: 1500 ms reads "2 s".
    if (run->timed_out) {
        return fail("timed out after " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) + " s");
    }
    if (run->status != 0) {
        return fail("exit status " + std::to_string(run->status));
    }
    return std::move(run->out);
}

}  // namespace velza::utils
