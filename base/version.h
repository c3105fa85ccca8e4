#pragma once
// Texts fixed when the program is built (-DVELZA_VERSION=..., and the two project addresses).

namespace velza {

const char* version_text();  // "devel" when the build sets none
const char* project_url();   // the project's web page (About's "Github page")
const char* releases_url();  // the latest-release page that the version check follows

}  // namespace velza
