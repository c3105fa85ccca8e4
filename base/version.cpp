/*
 * Returns the version text and two project addresses as string constants; each macro the build
 * leaves undefined gets the default given here.
 */
#include "base/version.h"

#ifndef VELZA_VERSION
#define VELZA_VERSION "devel"
#endif
#ifndef VELZA_PROJECT_URL
#define VELZA_PROJECT_URL "https://velza.example.org/"
#endif
#ifndef VELZA_RELEASES_URL
#define VELZA_RELEASES_URL "https://velza.example.org/releases/latest"
#endif

namespace velza {

const char* version_text() {
    return VELZA_VERSION;
}
const char* project_url() {
    return VELZA_PROJECT_URL;
}
const char* releases_url() {
    return VELZA_RELEASES_URL;
}

}  // namespace velza
