// Calibration of the cycle counter, on a short-lived pinned thread.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "core/tsc.h"
#include "base/invariant.h"
#include "base/log.h"
#include "core/cpuid.h"

// Null until calibration installs a reader, so rvl_tsc_get must not be called before that.
uint64_t (*_rvl_tsc_rdtsc_impl)(void);
double tsc_scale_s, tsc_scale_ms, tsc_scale_us, tsc_scale_ns;
double tsc_frequency, tsc_overhead_ns;
size_t _rvl_md_pgsz;
int (*rvl_tsc_setscheduler)(
    pid_t, int, const struct sched_param *) = sched_setscheduler;

// Readings averaged for the counter's overhead (a figure for the log).
#define TSC_SAMPLES 2000000

static uint64_t
rdtscp_read(void)
{
	unsigned int cpu;

	return __rdtscp(&cpu);
}

static uint64_t
monotonic_ns(void)
{
	struct timespec ts;

	rvl_assert(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t (*selected_counter)(void);

static uint64_t
selected_read(void)
{
	return selected_counter();
}

// Parses the number after the '@'; strtod skips the blank and stops at the unit, so "@ 2.60GHz"
// gives 2.6. The negated comparison also rejects a NaN, and on failure *ghz is left untouched.
bool
rvl_tsc_brand_frequency(const char *brand, double *ghz)
{
	const char *at = strchr(brand, '@');

	if (at == nullptr)
		return false;
	char *end;
	double f = strtod(at + 1, &end);
	if (end == at + 1 || !(f >= 1.0))
		return false;
	*ghz = f;
	return true;
}

// Returns the total ticks, not the average; callers divide. At 2.6 GHz, 52,000,000 ticks are
// 20,000,000 ns, or 10 ns for each of the 2,000,000 samples.
static double
overhead(uint64_t (*read)(void))
{
	uint64_t first = read();
	for (int i = 0; i < TSC_SAMPLES; i++)
		(void)read();
	return (double)(read() - first);
}

static bool
tsc_rdtscp_initialize(const struct rvl_tsc_cpu *cpu)
{
	char brand[64];
	double ghz;

	if (!cpu->feature(CPUID_FEATURE_RDTSCP)) {
		rvl_log(RVL_LOG_INFO, "[tsc] rdtscp is unsupported.\n");
		return false;
	}
	if (!cpu->feature(CPUID_FEATURE_INVARIANT_TSC)) {
		rvl_log(RVL_LOG_INFO, "[tsc] invariant tsc is unsupported.\n");
		return false;
	}
	cpu->brand(brand, sizeof(brand));
	if (!rvl_tsc_brand_frequency(brand, &ghz))
		return false;
	// No global is changed before this point, so a false return leaves a clean start for
	// tsc_default_initialize.
	tsc_frequency = ghz;
	tsc_scale_s = 1.0 / (ghz * 1e9);
	tsc_scale_ms = tsc_scale_s * 1e3;
	tsc_scale_us = tsc_scale_s * 1e6;
	tsc_scale_ns = tsc_scale_s * 1e9;
	tsc_overhead_ns = overhead(cpu->counter) * tsc_scale_ns / TSC_SAMPLES;
	rvl_log(RVL_LOG_INFO,
	    "[tsc] rdtscp (frequency=%.2fGHz, granularity=%.2fns, "
	    "overhead=%.2fns)\n",
	    tsc_frequency, tsc_scale_ns, tsc_overhead_ns);
	// Set before the reader is installed, because selected_read calls through it.
	selected_counter = cpu->counter;
	_rvl_tsc_rdtsc_impl =
	    cpu->counter == rdtscp_read ? rdtscp_read : selected_read;
	return true;
}

static void
tsc_default_initialize(void)
{
	struct timespec res;

	rvl_assert(clock_getres(CLOCK_MONOTONIC, &res) == 0);
	// Needs no scaling, as this reader already counts nanoseconds; the scales below follow from
	// the same unit.
	tsc_overhead_ns = overhead(monotonic_ns) / TSC_SAMPLES;
	_rvl_tsc_rdtsc_impl = monotonic_ns;
	tsc_scale_s = 1e-9;
	tsc_scale_ms = 1e-6;
	tsc_scale_us = 1e-3;
	tsc_scale_ns = 1;
	rvl_log(RVL_LOG_INFO,
	    "[tsc] clock_gettime(CLOCK_MONOTONIC) (granularity=%juns, "
	    "overhead=%.2fns)\n",
	    (uintmax_t)res.tv_sec * 1000000000u + (uintmax_t)res.tv_nsec,
	    tsc_overhead_ns);
}

void
rvl_tsc_calibrate(const struct rvl_tsc_cpu *cpu)
{
	if (!tsc_rdtscp_initialize(cpu))
		tsc_default_initialize();
}

static bool
hardware_feature(unsigned int f)
{
	return cpuid_feature(f);
}

static const struct rvl_tsc_cpu hardware = {
    hardware_feature, cpuid_brand, rdtscp_read};
const struct rvl_tsc_cpu *rvl_tsc_hardware = &hardware;

// Runs on a thread of its own so that the pinning and the real-time priority end with it and do
// not stick to the caller.
static void *
tsc_thread(void *)
{
	cpu_set_t set;
	int cpu = sched_getcpu();

	CPU_ZERO(&set);
	// CPU 0 only keeps a negative number out of CPU_SET; the assertion below still rejects that
	// case.
	CPU_SET(cpu < 0 ? 0 : cpu, &set);
	rvl_assert(cpu >= 0 && sched_setaffinity(0, sizeof(set), &set) == 0);
	struct sched_param sp = {};
	sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
	// Real-time scheduling usually needs privileges, so a refusal costs accuracy but does not stop
	// start-up.
	if (rvl_tsc_setscheduler(0, SCHED_FIFO, &sp) != 0)
		rvl_log(RVL_LOG_WARNING,
		    "[tsc] TSC computation may be inaccurate: %s\n",
		    rvl_strerror(errno));
	rvl_tsc_calibrate(rvl_tsc_hardware);
	return nullptr;
}

void
rvl_tsc_subsystem_init(void)
{
	pthread_t t;

	// Joining makes the thread's writes to the globals visible here, so they can be read without
	// locks once this returns.
	rvl_assert(pthread_create(&t, nullptr, tsc_thread, nullptr) == 0 &&
	    pthread_join(t, nullptr) == 0);
}

void
rvl_md_setup(void)
{
	long pg = sysconf(_SC_PAGESIZE);

	_rvl_md_pgsz = pg > 0 ? (size_t)pg : 4096;
	rvl_tsc_subsystem_init();
}
