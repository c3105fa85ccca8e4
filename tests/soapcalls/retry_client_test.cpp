// The client with retries: what is retried, how long it waits, and the message when it gives
// up. The waits pass on a clock that skips them, which tells how long each was.

#include "base/retry_client.h"

#include <gtest/gtest.h>

#include "soapcalls/soap_call.h"
#include "tests/support/http_fixture.h"
#include "tests/support/skipping_clock.h"

namespace velza {
namespace {

using std::chrono::milliseconds;
using testing::FixtureReply;
using testing::HttpFixture;
using testing::RecordedRequest;

FixtureReply reply_with(int status) {
    FixtureReply r;
    r.status = status;
    return r;
}

HttpResponse Answer(int status, HeaderList headers = {}) {
    HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

TEST(RetryClient, WhatIsRetried) {
    struct Case {
        const char* name;
        Result<HttpResponse> attempt;
        bool retried;
    };
    std::vector<Case> cases = {
        {"200", Answer(200), false},
        {"404", Answer(404), false},
        {"412", Answer(412), false},
        {"429", Answer(429), true},
        {"500", Answer(500), true},
        {"501", Answer(501), false},
        {"502", Answer(502), true},
        {"503", Answer(503), true},
        {"599", Answer(599), true},
        {"no status", Answer(0), true},
        {"refused", fail("Post \"http://h/\": dial tcp 10.0.0.1:80: connect: connection refused"),
         true},
        {"reset", fail("Post \"http://h/\": EOF"), true},
        {"redirects", fail("Post \"http://h/\": stopped after 10 redirects"), false},
        {"scheme", fail("Post \"ftp://h/\": unsupported protocol scheme \"ftp\""), false},
        {"certificate", fail("Post \"https://h/\": x509: certificate signed by unknown authority"),
         false},
        // Only the reason counts, not the words of the URL it names.
        {"refused, a word of the URL",
         fail("Post \"http://h/certificate/ctl\": dial tcp 10.0.0.1:80: connect: connection "
              "refused"),
         true},
        {"refused, a quote in the URL", fail("Post \"http://h/a\\\"certificate\": EOF"), true},
        {"certificate after a quoted URL",
         fail("Post \"https://h/a\\\"b\": x509: certificate has expired"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_wanted(c.attempt), c.retried);
    }
}

HttpResponse Answer(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::string FaultBody(const std::string& upnp_error) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>" +
           upnp_error + "</detail></s:Fault></s:Body></s:Envelope>";
}

TEST(RetryClient, UpnpFaultsAreAnswersNotPassingFailures) {
    const std::string kIllegal =
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>714</errorCode>"
        "<errorDescription>Illegal MIME-type</errorDescription></UPnPError>";
    struct Case {
        const char* name;
        HttpResponse answer;
        std::optional<std::string> fault;  // the message, when it is one
        bool retried;
    };
    std::vector<Case> cases = {
        {"rygel refusing a type", Answer(500, FaultBody(kIllegal)),
         "UPnP error 714: Illegal MIME-type", false},
        {"without a description",
         Answer(500, FaultBody("<UPnPError><errorCode>701</errorCode></UPnPError>")),
         "UPnP error 701", false},
        {"prefixes and white space",
         Answer(500, FaultBody("<u:UPnPError xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
                               "<u:errorCode> 402 </u:errorCode><u:errorDescription>\n  Invalid "
                               "Args\n</u:errorDescription></u:UPnPError>")),
         "UPnP error 402: Invalid Args", false},
        {"on 503 as well", Answer(503, FaultBody(kIllegal)), "UPnP error 714: Illegal MIME-type",
         false},
        {"a fault on 400 is one, and never retried", Answer(400, FaultBody(kIllegal)),
         "UPnP error 714: Illegal MIME-type", false},
        {"a fault without UPnPError", Answer(500, FaultBody("")), std::nullopt, true},
        {"an error code that is no number",
         Answer(500, FaultBody("<UPnPError><errorCode>x1</errorCode></UPnPError>")), std::nullopt,
         true},
        {"an empty error code", Answer(500, FaultBody("<UPnPError><errorCode/></UPnPError>")),
         std::nullopt, true},
        {"a plain error page", Answer(500, "<html><body>busy</body></html>"), std::nullopt, true},
        {"no body", Answer(502, ""), std::nullopt, true},
        {"a success is no fault", Answer(200, FaultBody(kIllegal)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = soapcalls::upnp_fault(c.answer);
        ASSERT_EQ(fault.has_value(), c.fault.has_value());
        if (fault) {
            EXPECT_EQ(fault->message(), *c.fault);
        }
        EXPECT_EQ(retry_wanted(c.answer, soapcalls::renderer_retry_policy()), c.retried);
    }
}

TEST(RetryClient, AFaultEndsTheCallAfterOneAttempt) {
    HttpFixture renderer([](const RecordedRequest&) {
        FixtureReply r;
        r.status = 500;
        r.body = FaultBody(
            "<UPnPError><errorCode>714</errorCode><errorDescription>Illegal MIME-type"
            "</errorDescription></UPnPError>");
        return r;
    });
    RetryPolicy policy = soapcalls::renderer_retry_policy();
    testing::SkippingClock clock;
    policy.clock = &clock;
    HttpRequest req;
    req.method = "POST";
    req.url = renderer.base_url() + "/ctl";
    auto got = http_do_retry(req, policy);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(renderer.requests().size(), 1u);
    EXPECT_TRUE(clock.waits().empty());
}

TEST(RetryClient, Backoff) {
    struct Case {
        const char* name;
        int retry;
        std::optional<HttpResponse> answer;
        long long ms;
    };
    std::vector<Case> cases = {
        {"first", 0, std::nullopt, 1000},
        {"second", 1, std::nullopt, 2000},
        {"third", 2, std::nullopt, 4000},
        {"never above 30 s", 9, std::nullopt, 30000},
        {"500 ignores Retry-After", 0, Answer(500, {{"Retry-After", "7"}}), 1000},
        {"503 Retry-After", 0, Answer(503, {{"Retry-After", "3"}}), 3000},
        {"429 Retry-After", 2, Answer(429, {{"retry-after", "0"}}), 0},
        {"503 date is not a number", 1,
         Answer(503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 2000},
        {"503 negative", 0, Answer(503, {{"Retry-After", "-5"}}), 1000},
        {"503 huge is bounded", 0, Answer(503, {{"Retry-After", "86400"}}), 30000},
        {"503 overflow", 0, Answer(503, {{"Retry-After", "99999999999999999999999"}}), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = retry_backoff(c.retry, c.answer ? &*c.answer : nullptr);
        EXPECT_EQ(got.count(), c.ms);
    }
}

TEST(RetryClient, GivesUpAfterFourAttemptsWithTheLastCause) {
    HttpFixture server([](const RecordedRequest&) { return reply_with(500); });
    testing::SkippingClock clock;
    RetryPolicy policy;
    policy.clock = &clock;
    HttpRequest req{"POST", server.base_url() + "/ctl", {{"X", "1"}}, "body"};
    auto got = http_do_retry(req, policy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "POST " + server.base_url() +
                                         "/ctl giving up after 4 attempt(s): unexpected HTTP "
                                         "status 500 Internal Server Error");
    EXPECT_EQ(clock.waits(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                        milliseconds(4000)}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.body, "body") << "the same body every time";
    }
}

TEST(RetryClient, AnswersThatAreNotRetriedAreSuccesses) {
    for (int status : {200, 404, 412, 501}) {
        SCOPED_TRACE(status);
        HttpFixture server([status](const RecordedRequest&) { return reply_with(status); });
        testing::SkippingClock clock;
        RetryPolicy policy;
        policy.clock = &clock;
        auto got = http_do_retry(HttpRequest{"POST", server.base_url() + "/", {}, ""}, policy);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(clock.waits().empty()) << "no wait expected";
        EXPECT_EQ(got->status, status);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(RetryClient, RecoversAfterTransientFailures) {
    int n = 0;
    HttpFixture server([&n](const RecordedRequest&) {
        FixtureReply r;
        ++n;
        if (n == 1) {
            r.hang_up = true;  // a failure to send or read
        } else if (n == 2) {
            r.status = 503;
            r.headers = {{"Retry-After", "2"}};
        } else {
            r.body = "fine";
        }
        return r;
    });
    testing::SkippingClock clock;
    RetryPolicy policy;
    policy.clock = &clock;
    auto got = http_do_retry(HttpRequest{"SUBSCRIBE", server.base_url() + "/e", {}, ""}, policy);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "fine");
    EXPECT_EQ(clock.waits(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
}

TEST(RetryClient, PermanentFailuresEndAtOnceAndHideThePassword) {
    testing::SkippingClock clock;
    RetryPolicy policy;
    policy.clock = &clock;
    auto got = http_do_retry(HttpRequest{"POST", "ftp://user:secret@host/x", {}, ""}, policy);
    EXPECT_TRUE(clock.waits().empty()) << "no wait expected";
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(
        "POST ftp://user:xxxxx@host/x giving up after 1 attempt(s): "))
        << got.error().message();
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
}

TEST(RetryClient, ConnectionFailuresAreRetried) {
    int port;
    {
        HttpFixture gone([](const RecordedRequest&) { return FixtureReply{}; });
        port = gone.port();
    }
    testing::SkippingClock clock;
    RetryPolicy policy;
    policy.clock = &clock;
    // A word of the path that a permanent failure's reason would hold changes nothing.
    std::string url = "http://me:pw@127.0.0.1:" + std::to_string(port) + "/certificate";
    auto got = http_do_retry(HttpRequest{"UNSUBSCRIBE", url, {}, ""}, policy);
    ASSERT_FALSE(got);
    EXPECT_EQ(clock.waits().size(), 3u);
    EXPECT_TRUE(got.error().message().starts_with(
        "UNSUBSCRIBE http://me:xxxxx@127.0.0.1:" + std::to_string(port) +
        "/certificate giving up after 4 attempt(s): "))
        << got.error().message();
}

}  // namespace
}  // namespace velza
