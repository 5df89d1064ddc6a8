/*
 * On-disk migrations: one-time conversions of stored data, each run at its
 * point of start-up until it succeeds once; an empty stamp file named after
 * it in the "_migrations" namespace records that it ran.
 */
#pragma once

#include <stddef.h>

#include "base/error.h"
#include "objstore/subsystems.h"

typedef enum rvl_migration_status {
	RVL_MIGRATION_SUCCEEDED = 0,
	RVL_MIGRATION_DEFERRED = 1,
	RVL_MIGRATION_FAILED = 2,
} rvl_migration_status_t;

typedef struct rvl_migration_desc {
	enum rvl_migration_ep point;
	const char *name;
	rvl_migration_status_t (*exec)(void);
} rvl_migration_desc_t;

bool rvl_migration_subsystem_init(struct json_object *json);
bool rvl_migration_execute(enum rvl_migration_ep point);
bool rvl_migration_path(const char *name, const char *suffix, char *buf,
    size_t len, rvl_error_t *error);
bool rvl_migration_debug(const char *name);

/* The migrations, for the table. */
rvl_migration_status_t rvl_migration_tx_retropopulate(void);
rvl_migration_status_t rvl_migration_deleted_retropopulate(void);
rvl_migration_status_t rvl_migration_populate_first_seen(void);
rvl_migration_status_t rvl_migration_mkdir_orphaned(void);
rvl_migration_status_t rvl_migration_move_pre_txid(void);
