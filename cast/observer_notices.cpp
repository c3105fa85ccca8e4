#include "cast/observer_notices.h"

#include <utility>

namespace velza::cast {

ObserverNotices::ObserverNotices() : executor_(std::make_shared<SerialExecutor>()) {}

ObserverNotices::~ObserverNotices() {
    // The last notice holds the executor, so the executor is destroyed on its own thread once the
    // queue has run out, and the session's owner never waits for the observer here. (A queue too
    // full for it is waited for instead.)
    (void)executor_->post([keep = executor_] {});
    executor_->close(SerialExecutor::Pending::Run);
}

void ObserverNotices::set_observer(std::shared_ptr<CastObserver> observer) {
    std::lock_guard lk(mu_);
    observer_ = std::move(observer);
}

void ObserverNotices::set_observer_if_none(std::shared_ptr<CastObserver> observer) {
    std::lock_guard lk(mu_);
    if (!observer_) {
        observer_ = std::move(observer);
    }
}

std::shared_ptr<CastObserver> ObserverNotices::observer() const {
    std::lock_guard lk(mu_);
    return observer_;
}

void ObserverNotices::post(std::function<void(CastObserver&)> notice) {
    auto obs = observer();
    if (!obs) {
        return;
    }
    (void)executor_->post([obs = std::move(obs), notice = std::move(notice)] { notice(*obs); });
}

}  // namespace velza::cast
