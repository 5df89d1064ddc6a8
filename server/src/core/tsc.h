#pragma once
// The cycle counter behind every short duration the server measures: the
// invariant time-stamp counter read with RDTSCP where the processor has one
// and names its frequency, otherwise the monotonic clock in nanoseconds.

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

typedef struct rvl_tsc {
	uint64_t value;
} rvl_tsc_t;
typedef struct rvl_tsc_interval {
	uint64_t value; // end - start
} rvl_tsc_interval_t;
typedef struct rvl_tsc_s {
	double value;
} rvl_tsc_s_t;
typedef struct rvl_tsc_us {
	double value;
} rvl_tsc_us_t;

// Written once during start-up, read without locks afterwards.
extern uint64_t (*_rvl_tsc_rdtsc_impl)(void);
extern double tsc_scale_s, tsc_scale_ms, tsc_scale_us, tsc_scale_ns;
extern double tsc_frequency, tsc_overhead_ns;
extern size_t _rvl_md_pgsz;

void rvl_md_init(void);
void rvl_md_setup(void); // the work of the above
void rvl_tsc_subsystem_init(void);

static inline rvl_tsc_t
rvl_tsc_get(void)
{
	rvl_tsc_t t = {_rvl_tsc_rdtsc_impl()};
	return t;
}
static inline rvl_tsc_interval_t
rvl_tsc_interval(rvl_tsc_t start, rvl_tsc_t end)
{
	rvl_tsc_interval_t i = {end.value - start.value};
	return i;
}
static inline rvl_tsc_interval_t
rvl_tsc_interval_since(rvl_tsc_t start)
{
	return rvl_tsc_interval(start, rvl_tsc_get());
}
static inline rvl_tsc_interval_t
rvl_tsc_interval_from(uint64_t value)
{
	rvl_tsc_interval_t i = {value};
	return i;
}
static inline uint64_t
rvl_tsc_interval_value(rvl_tsc_interval_t i)
{
	return i.value;
}
static inline uint64_t
rvl_tsc_value(rvl_tsc_t t)
{
	return t.value;
}
static inline void
rvl_tsc_value_set(rvl_tsc_t *t, uint64_t value)
{
	t->value = value;
}
static inline rvl_tsc_s_t
rvl_tsc_interval_to_s(rvl_tsc_interval_t i)
{
	rvl_tsc_s_t s = {(double)i.value * tsc_scale_s};
	return s;
}
static inline rvl_tsc_us_t
rvl_tsc_interval_to_us(rvl_tsc_interval_t i)
{
	rvl_tsc_us_t us = {(double)i.value * tsc_scale_us};
	return us;
}
static inline double
rvl_tsc_interval_to_ms(rvl_tsc_interval_t i)
{
	return (double)i.value * tsc_scale_ms;
}
static inline double
rvl_tsc_interval_to_ns(rvl_tsc_interval_t i)
{
	return (double)i.value * tsc_scale_ns;
}

// What calibration asks of the processor; tests inject their own.
struct rvl_tsc_cpu {
	bool (*feature)(unsigned int feature);
	void (*brand)(char *buffer, size_t length);
	uint64_t (*counter)(void); // the RDTSCP read
};
// Frequency in GHz named by a brand string ("... @ 2.60GHz"); false when
// there is none or it is below 1 GHz.
bool rvl_tsc_brand_frequency(const char *brand, double *ghz);
// Chooses and installs the reader on the calling thread.
void rvl_tsc_calibrate(const struct rvl_tsc_cpu *cpu);
// The processor start-up calibration asks (the real one; tests inject theirs).
extern const struct rvl_tsc_cpu *rvl_tsc_hardware;
// Scheduling-policy change used by calibration (tests make it fail).
extern int (*rvl_tsc_setscheduler)(pid_t, int, const struct sched_param *);
