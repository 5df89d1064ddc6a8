/*
 * Submission sampling: a set per project of groups (one per combination of
 * attribute values) that accepts a group's first events freely and then
 * only at growing intervals (backoffs), until the group has been quiet for
 * the reset interval.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/ck_containers.h"
#include "base/error.h"

struct json_object;
struct qf_json_writer;
struct rvl_string_array;

typedef struct rvl_sampling_backoff {
	uint32_t interval;
	uint32_t total;
} rvl_sampling_backoff_t;

typedef struct rvl_sampling_config {
	uint32_t reset_interval;
	uint32_t n_buckets;
	uint32_t n_backoffs;
	rvl_sampling_backoff_t *backoffs;
} rvl_sampling_config_t;

typedef struct rvl_sampling_group {
	uint32_t id_len;
	uint32_t last_accept;
	uint32_t count;
	unsigned char id[];
} rvl_sampling_group_t;

typedef struct rvl_sampling_set rvl_sampling_set_t;

#define RVL_SAMPLING_ID_MAX 1024

typedef struct rvl_sampling_ops {
	unsigned long (*hash)(
	    const rvl_sampling_group_t *group, unsigned long seed);
	bool (*compare)(
	    const rvl_sampling_group_t *a, const rvl_sampling_group_t *b);
	void (*status_json)(struct qf_json_writer *w, rvl_sampling_set_t *set);
	void (*group_status_json)(struct qf_json_writer *w,
	    rvl_sampling_set_t *set, const rvl_sampling_group_t *group);
	bool (*str_to_id)(unsigned char *id, size_t *len,
	    rvl_sampling_set_t *set, char **words, size_t n_words,
	    rvl_error_t *error);
} rvl_sampling_ops_t;

struct rvl_sampling_set {
	void *closure;
	uint32_t misses;
	uint32_t failures;
	uint32_t rejects;
	uint32_t accepts;
	const rvl_sampling_config_t *config;
	const rvl_sampling_ops_t *ops;
	pthread_mutex_t lock;
	ck_hs_t buckets;
};

void rvl_sampling_subsystem_init(struct json_object *json);
bool rvl_sampling_configured(void);
bool rvl_sampling_config_init(rvl_sampling_config_t *config,
    uint32_t reset_interval, uint32_t buckets, uint32_t n_backoffs,
    rvl_error_t *error);
bool rvl_sampling_config_backoff_set(rvl_sampling_config_t *config,
    uint32_t index, uint32_t count, uint32_t interval, rvl_error_t *error);
rvl_sampling_set_t *rvl_sampling_set_create(const rvl_sampling_config_t *config,
    const rvl_sampling_ops_t *ops, void *closure, rvl_error_t *error);
/* Frees the set and its groups; no event may be running on it. */
void rvl_sampling_set_destroy(rvl_sampling_set_t *set);
bool rvl_sampling_set_event(
    rvl_sampling_set_t *set, const void *id, size_t len, rvl_error_t *error);
/* Whether a false result of rvl_sampling_set_event means the event was
 * sampled out (a backoff rejection); any other failure keeps the object. */
bool rvl_sampling_sampled_out(const rvl_error_t *error);
bool rvl_sampling_set_status_json(rvl_sampling_set_t *set,
    struct qf_json_writer *w, const struct rvl_string_array *keys,
    rvl_error_t *error);
bool rvl_sampling_set_reset(rvl_sampling_set_t *set,
    const struct rvl_string_array *keys, rvl_error_t *error);
const unsigned char *rvl_sampling_group_id(
    const rvl_sampling_group_t *group, size_t *len);
void *rvl_sampling_set_private(rvl_sampling_set_t *set);
/* Preciousness of an object whose missing symbols are whitelisted or
 * private: whether the configuration keeps such objects. */
bool rvl_sampling_keep_missing_symbols(bool has_whitelisted, bool has_private);

/* Test seam: the coarse real-time clock sampling times are taken from. */
typedef int rvl_sampling_clock_fn(struct timespec *ts);
void rvl_sampling_clock_set(rvl_sampling_clock_fn *fn);
/* The process-wide configuration (tests set their own through the block). */
const rvl_sampling_config_t *rvl_sampling_global_config(void);
