#pragma once
// Scheduled reports: a "configuration/report" object is a titled summary of
// one project mailed daily or weekly. The server writes a settings file for
// the external report generator, keeps the next run's time in a persistent
// counter, and when it has come starts the generator through the fork
// helpers. The current mail-server settings reach the generator on its
// standard input at every run (they are never stored in the settings
// file); what the generator prints is mailed to the recipients through the
// "smtp" unit. One "report" unit ticks every 30 minutes (every second with
// "report"."debug"), flushes the submission-limit counters and starts the
// reports that are due, at most two a tick.

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "base/error.h"

struct json_object;

void rvl_report_subsystem_init(struct json_object *configuration);

// The next run after now (UTC): daily at hour the next day; weekly at
// hour on weekday day (Sunday 0) of the next Sunday-based week. -1 when
// the time cannot be converted.
int64_t rvl_report_next_deadline(time_t now, bool weekly, int day, int hour);

// Starts the report with that object id at once for the recipients text
// (addresses separated by "," or " ").
bool rvl_report_send(int64_t id, const char *rcpt, rvl_error_t *error);

// The project id of the live report with that id; *found false when none.
uint64_t rvl_report_project(int64_t id, bool *found);
