// GENA subscription, renewal and unsubscription. A renewal runs on its timer's thread and holds
// the record alive through the timer's action; the lock is taken for the single map access of
// each step, never across the SUBSCRIBE exchange.

#include "soapcalls/subscriptions.h"

#include <limits>
#include <mutex>

#include "base/http_client.h"
#include "base/retry_client.h"
#include "base/text.h"
#include "base/url.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/soap_call.h"

namespace velza::soapcalls {

namespace {

constexpr const char* kRequestedTimeout = "Second-300";
// Far enough to mean "never" for a cast, small enough for every clock type to add it to now().
constexpr long long kLongestDelaySeconds = 100'000'000;

}  // namespace

std::string subscription_id(const std::string& sid) {
    if (sid.size() > 4 && sid.starts_with("uuid:")) {
        return sid.substr(5);
    }
    return sid;
}

std::string timeout_text(const std::string& timeout) {
    std::size_t first = timeout.find_first_not_of("Second-");
    return first == std::string::npos ? "" : timeout.substr(first);
}

std::optional<std::chrono::seconds> renewal_delay(const std::string& seconds) {
    std::string_view s = seconds;
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) {
            return std::nullopt;
        }
    }
    const auto parsed = whole_number<long long>(s);
    if (!parsed) {
        return std::nullopt;
    }
    const long long n = *parsed;
    if (n <= 20) {
        return std::chrono::seconds(5);
    }
    return std::chrono::seconds(std::min(n / 5, kLongestDelaySeconds));
}

std::optional<std::uint32_t> event_seq(std::optional<std::string_view> header) {
    if (!header) {
        return std::nullopt;
    }
    return whole_number<std::uint32_t>(trim(*header, kHttpWhiteSpace));
}

bool seq_older(std::uint32_t seq, std::uint32_t newest) {
    // Serial number arithmetic: within half the range below newest is older, further below is
    // past the wrap and so newer.
    return seq != newest && static_cast<std::uint32_t>(newest - seq) < (1u << 31);
}

Status CastRecord::subscribe(const std::string& renewed_id, EventService first) {
    subscriptions_.drop_renewal(renewed_id);
    const EventService service = renewed_id.empty() ? first : subscriptions_.service_of(renewed_id);
    // While a first SUBSCRIBE is in flight, a notification for an ID we do not know yet may be
    // this subscription's initial event: the callback route holds it until the answer is read.
    struct InFlight {
        Subscriptions* subs = nullptr;
        ~InFlight() {
            if (subs) {
                subs->first_subscribe_ends();
            }
        }
    } in_flight;
    if (renewed_id.empty()) {
        subscriptions_.first_subscribe_begins();
        in_flight.subs = &subscriptions_;
    }
    auto event = parse_url(event_url_of(service));
    if (!event) {
        return fail_wrap("SubscribeSoapCall #1 parse error", event.error());
    }
    auto callback = parse_url(callback_url);
    if (!callback) {
        return fail_wrap("SubscribeSoapCall #2 parse error", callback.error());
    }

    HttpRequest req;
    req.method = "SUBSCRIBE";
    req.url = event->str();
    if (renewed_id.empty()) {
        req.headers = {{"CALLBACK", "<" + callback->str() + ">"},
                       {"Connection", "close"},
                       {"NT", "upnp:event"},
                       {"TIMEOUT", kRequestedTimeout},
                       {"USER-AGENT", "windows  UPnP/1.1 Velza"}};
    } else {
        req.headers = {
            {"Connection", "close"}, {"SID", "uuid:" + renewed_id}, {"TIMEOUT", kRequestedTimeout}};
    }
    auto answer = http_do_retry(req, renderer_retry_policy(CallBounds{.clock = clock}));
    if (!answer) {
        if (!renewed_id.empty()) {
            renewal_unsent(renewed_id);
        }
        return fail_wrap("SubscribeSoapCall Do SUBSCRIBE error", answer.error());
    }

    if (answer->status_text != "200 OK") {
        if (!renewed_id.empty()) {
            renewal_refused(renewed_id);
        }
        return {};
    }
    auto sid = header_value(answer->headers, "SID");
    if (!sid) {
        return {};
    }
    std::string id = subscription_id(*sid);
    // Known before the state is: a notification held for this ID is read as its service's.
    subscriptions_.set_service(id, service);
    if (renewed_id.empty()) {
        add_subscription_state(id);
    }
    if (id.empty()) {
        // A SID of nothing but "uuid:" cannot be renewed: a renewal for the empty ID would be a
        // fresh subscription every time the timer fires. It is left to lapse.
        return {};
    }
    auto timeout = header_value(answer->headers, "TIMEOUT");
    schedule_renewal(id, timeout ? timeout_text(*timeout) : "300");
    return {};
}

void CastRecord::renewal_refused(const std::string& id) {
    // A subscription still held (not one cancelled while its timer stayed) that the renderer
    // refuses was lost by the renderer: it restarted. Without a new SUBSCRIBE no report would
    // ever come again, and the cast would show its last state for good.
    const bool held = subscriptions_.stop_ends_cast(id).has_value();
    // The renderer has forgotten this subscription; tell it we are done with it too.
    (void)unsubscribe(id);
    if (!held) {
        return;
    }
    if (subscription_lost) {
        subscription_lost(SubscriptionLoss::Refused);
    } else {
        (void)subscribe_afresh();
    }
}

void CastRecord::renewal_unsent(const std::string& id) {
    if (subscription_lost && subscriptions_.stop_ends_cast(id).has_value()) {
        subscription_lost(SubscriptionLoss::Unreachable);
    }
}

Status CastRecord::subscribe_afresh() {
    const auto held = subscriptions_.snapshot();
    if (held.renewals_closed) {
        return {};
    }
    for (const auto& [id, state] : held.states) {
        remove_subscription_state(id);
    }
    for (const auto& [id, timer] : held.renewals) {
        subscriptions_.drop_renewal(id);
        if (timer) {
            timer->stop();
        }
    }
    if (auto st = subscribe(""); !st) {
        return st;
    }
    subscribe_rendering_control();
    return {};
}

void CastRecord::subscribe_rendering_control() {
    if (event_url_of(EventService::RenderingControl).empty()) {
        return;
    }
    // A renderer that refuses it, or that cannot be reached for it, leaves the level to the
    // poll; a Stop that came meanwhile must not leave the new subscription behind.
    if (!subscribe("", EventService::RenderingControl)) {
        return;
    }
    if (subscriptions_.snapshot().renewals_closed) {
        (void)close_subscriptions();
    }
}

EventService CastRecord::event_service(const std::string& uuid) const {
    return subscriptions_.service_of(uuid);
}

bool CastRecord::holds_subscription(EventService service) const {
    return subscriptions_.holds(service);
}

std::string CastRecord::event_url_of(EventService service) const {
    if (service == EventService::AvTransport) {
        return event_url();
    }
    std::lock_guard lk(urls_mu_);
    return rendering_control_event_url;
}

void CastRecord::schedule_renewal(const std::string& uuid, const std::string& timeout) {
    auto delay = renewal_delay(timeout);
    if (!delay) {
        return;
    }
    auto action = renewal_action(uuid);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*delay);
    std::shared_ptr<Timer> timer =
        arm_timer ? arm_timer(ms, std::move(action)) : velza::after(ms, std::move(action));
    if (!subscriptions_.keep_renewal(uuid, timer) && timer) {
        timer->stop();
    }
}

std::function<void()> CastRecord::renewal_action(const std::string& uuid) {
    // The pending timer holds the record only weakly: the record holds the timer among its
    // subscriptions, and a strong reference back would keep a cast that its front end dropped
    // (or whose Stop failed) alive for ever. A record still owned when the timer fires is held
    // for the whole renewal, so a renewal never meets a freed record.
    std::weak_ptr<CastRecord> weak = self;
    return [weak = std::move(weak), uuid] {
        if (auto keep = weak.lock()) {
            (void)keep->subscribe(uuid);
        }
    };
}

Status CastRecord::unsubscribe(const std::string& uuid) {
    remove_subscription_state(uuid);
    auto event = parse_url(event_url_of(subscriptions_.service_of(uuid)));
    if (!event) {
        return fail_wrap("UnsubscribeSoapCall parse error", event.error());
    }
    HttpRequest req;
    req.method = "UNSUBSCRIBE";
    req.url = event->str();
    req.headers = {{"Connection", "close"}, {"SID", "uuid:" + uuid}};
    // A silent renderer must not hold a Stop (or the callback route) for ever, nor one that is
    // gone for the system's connect retries.
    HttpOptions opts;
    opts.connect_timeout = kConnectBound;
    opts.idle_timeout = std::chrono::seconds(30);
    opts.same_host_only = true;
    auto answer = http_do(req, opts);
    if (!answer) {
        return fail_wrap("UnsubscribeSoapCall Do UNSUBSCRIBE error", answer.error());
    }
    return {};
}

}  // namespace velza::soapcalls
