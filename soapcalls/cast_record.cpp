// Making the cast record. The record knows its own shared pointer so that a renewal timer can
// keep it alive until the timer has run, even when the front end has let go of it.

#include "soapcalls/cast_record.h"

namespace velza::soapcalls {

std::shared_ptr<CastRecord> make_cast_record() {
    auto p = std::make_shared<CastRecord>();
    p->self = p;
    return p;
}

}  // namespace velza::soapcalls
