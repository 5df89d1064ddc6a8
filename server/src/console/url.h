#pragma once
// The REST handlers of the console listener's route table, and the
// configuration graph's handlers its routes run on the maintenance unit.
// Each route's closure is the authentication dispatcher of the unit that
// registered it.

#include "http/httpd.h"

rvl_url_handler_t rvl_url_handler_login;
rvl_url_handler_t rvl_url_handler_logout;
rvl_url_handler_t rvl_url_handler_control;
rvl_url_handler_t rvl_url_handler_delete;
rvl_url_handler_t rvl_url_handler_get;
rvl_url_handler_t rvl_url_handler_list;
rvl_url_handler_t rvl_url_handler_metrics;
rvl_url_handler_t rvl_url_handler_query;
rvl_url_handler_t rvl_url_handler_queries;
rvl_url_handler_t rvl_url_handler_callstack;
rvl_url_handler_t rvl_url_handler_limits;
rvl_url_handler_t rvl_url_handler_reset;
rvl_url_handler_t rvl_url_handler_report;
rvl_url_handler_t rvl_url_handler_progress;
rvl_url_handler_t rvl_url_handler_saml;
rvl_url_handler_t rvl_url_handler_sampling;
rvl_url_handler_t rvl_url_handler_signup;
rvl_url_handler_t rvl_url_handler_svclayer;
rvl_url_handler_t rvl_url_handler_audit;
rvl_url_handler_t rvl_url_handler_security;
rvl_url_handler_t rvl_url_handler_histogram;
rvl_url_handler_t rvl_url_handler_session;
rvl_url_handler_t rvl_url_handler_symfile;
rvl_url_handler_t rvl_url_handler_bucket;
rvl_url_handler_t rvl_url_handler_issue;
rvl_url_handler_t rvl_url_handler_workflow;
rvl_url_handler_t rvl_url_handler_workflow_describe;
rvl_url_handler_t rvl_url_handler_is_configured;

// Handlers run on the maintenance unit by the configuration graph's
// routes (api/config, api/log, api/mox): they fill the response.
typedef void rvl_mox_handler_t(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response);
rvl_mox_handler_t rvl_mox_handler_config;
rvl_mox_handler_t rvl_mox_handler_log;
rvl_mox_handler_t rvl_mox_handler_mox;

// Adds the configuration graph's routes (api/config, api/log, api/mox,
// api/is_configured) to a server template that offers configuration; a
// failure aborts.
void mox_httpd_register(rvl_httpd_t *httpd);
