// Making the cast record. The record knows its own shared pointer so that a renewal timer can
// keep it alive until the timer has run, even when the front end has let go of it.

#include "soapcalls/tvpayload.h"

namespace velza::soapcalls {

std::shared_ptr<TVPayload> NewTVPayload() {
    auto p = std::make_shared<TVPayload>();
    p->self = p;
    return p;
}

}  // namespace velza::soapcalls
