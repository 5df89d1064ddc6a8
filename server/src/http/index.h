#pragma once
// The web console's page and robots.txt, which every server template
// answers itself ("robots.txt", "/", "index.html" and every path without a
// route).

#include "http/httpd.h"

struct json_object;

// Engine start-up: the page settings ("frontend", "api", "saml" "provider",
// "httpd" "variables") and the console's session resources ("frontend",
// "api", "assets_js", "assets_css", "early_access"). Exits with status 1
// on a faulty "variables" object.
void rvl_httpd_index_init(struct json_object *json);
// The built-in console API version segment.
#define RVL_HTTPD_API_VERSION "8/"
// The console API version segment (the built-in one unless "api" says
// otherwise).
const char *rvl_httpd_api_version(void);

rvl_url_handler_t url_handler_robots;
rvl_url_handler_t url_handler_index;
