#include "cast/bounded_start.h"

#include <string>
#include <thread>
#include <utility>

#include "soapcalls/cast_record.h"

namespace velza::cast {

BoundedStart::BoundedStart(std::shared_ptr<soapcalls::CastRecord> record)
    : record_(std::move(record)) {}

Status BoundedStart::run(SteadyClock& clock, std::chrono::milliseconds bound) {
    auto wait = wait_;
    std::thread([record = record_, wait] {
        Status st = start_renderer(*record);
        bool for_nobody;
        {
            std::lock_guard lk(wait->mu);
            for_nobody = wait->abandoned && st;
            wait->result = std::move(st);
            wait->cv.notify_all();
        }
        if (for_nobody) {
            // Started after all, but for nobody: the renderer must not play from a cast that
            // has been given up.
            (void)record->send_to_renderer("Stop");
        }
    }).detach();

    std::unique_lock lk(wait->mu);
    clock.wait_for(lk, wait->cv, bound, [&] { return wait->result || wait->cancelled; });
    if (wait->result && !wait->cancelled) {
        return *wait->result;
    }
    wait->abandoned = true;
    if (wait->cancelled) {
        return fail("SendtoTV start cancelled");
    }
    return fail("SendtoTV start error: no answer from the renderer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                " seconds");
}

void BoundedStart::cancel() {
    std::lock_guard lk(wait_->mu);
    wait_->cancelled = true;
    wait_->cv.notify_all();
}

Status start_renderer(soapcalls::CastRecord& record) {
    return record.send_to_renderer("Play1");
}

}  // namespace velza::cast
