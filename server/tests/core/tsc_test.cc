// Clock calibration with injected processor data, so that no case depends on
// whether the test machine has RDTSCP.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "core/tsc.h"
#include "core/cpuid.h"

namespace {

// A false result covers a brand without a figure, one with the unit but no number, and 0.80GHz,
// which is a readable number but is refused all the same.
TEST(Tsc, BrandStringFrequency)
{
	struct {
		const char *brand;
		bool ok;
		double ghz;
	} cases[] = {
	    {"Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz", true, 2.6},
	    {"Some CPU @ 3.00GHz", true, 3.0},
	    {"AMD EPYC", false, 0},
	    {"Slow CPU @ 0.80GHz", false, 0},
	    {"Odd CPU @ GHz", false, 0},
	};
	for (const auto &c : cases) {
		double ghz = 0;
		EXPECT_EQ(rvl_tsc_brand_frequency(c.brand, &ghz), c.ok)
		    << c.brand;
		// The output is compared only on success; on failure only the return value counts.
		if (c.ok)
			EXPECT_DOUBLE_EQ(ghz, c.ghz) << c.brand;
	}
}

bool
all_features(unsigned int)
{
	return true;
}
bool
no_features(unsigned int)
{
	return false;
}
void
brand_3ghz(char *b, size_t n)
{
	snprintf(b, n, "Test CPU @ 3.00GHz");
}
void
brand_plain(char *b, size_t n)
{
	snprintf(b, n, "AMD EPYC");
}
uint64_t fake_ticks;
// Three ticks a reading make one nanosecond at the 3 GHz of brand_3ghz, which gives the overhead
// test a known answer.
uint64_t
fake_counter(void)
{
	return fake_ticks += 3;
}

// At 3 GHz a tick lasts 1/3 ns, so 3000000 ticks are 0.001 s or 1000 us.
TEST(Tsc, CounterPathScalesByTheBrandFrequency)
{
	const struct rvl_tsc_cpu cpu = {all_features, brand_3ghz, fake_counter};
	rvl_tsc_calibrate(&cpu);
	EXPECT_DOUBLE_EQ(tsc_frequency, 3.0);
	EXPECT_DOUBLE_EQ(tsc_scale_ns, 1.0 / 3.0);
	EXPECT_DOUBLE_EQ(tsc_scale_s, 1.0 / 3e9);
	rvl_tsc_interval_t i = rvl_tsc_interval_from(3000000);
	EXPECT_NEAR(rvl_tsc_interval_to_s(i).value, 0.001, 1e-12);
	EXPECT_NEAR(rvl_tsc_interval_to_us(i).value, 1000.0, 1e-6);
	EXPECT_NEAR(tsc_overhead_ns, 1.0, 1e-3); // 3 ticks a reading at 3 GHz
	uint64_t before = rvl_tsc_get().value;
	EXPECT_EQ(rvl_tsc_get().value, before + 3)
	    << "the injected counter is the reader";
}

// The counter is used only if the processor has the feature and its brand tells the frequency;
// each case takes away one of the two. A tick is then a nanosecond, so the scale is 1 and a sleep
// of 2000 us must show at least 2000000.
TEST(Tsc, FallbackToTheMonotonicClock)
{
	const struct rvl_tsc_cpu cases[] = {
	    {no_features, brand_3ghz, fake_counter},
	    {all_features, brand_plain, fake_counter},
	};
	for (const auto &cpu : cases) {
		rvl_tsc_calibrate(&cpu);
		EXPECT_DOUBLE_EQ(tsc_scale_ns, 1.0);
		EXPECT_DOUBLE_EQ(tsc_scale_s, 1e-9);
		rvl_tsc_t a = rvl_tsc_get();
		usleep(2000);
		EXPECT_GE(rvl_tsc_interval_since(a).value, 2000000u);
	}
}

// Fails the way sched_setscheduler does for a process without the privilege, so the warning path
// runs even when the tests run as root.
int
refuse(pid_t, int, const struct sched_param *)
{
	errno = EPERM;
	return -1;
}

TEST(Tsc, CalibrationWithoutRealTimePriorityWarnsAndCompletes)
{
	static const struct rvl_tsc_cpu without_rdtscp = {
	    no_features, brand_3ghz, fake_counter};
	auto saved = rvl_tsc_setscheduler;
	auto saved_cpu = rvl_tsc_hardware;
	rvl_tsc_setscheduler = refuse;
	rvl_tsc_hardware = &without_rdtscp;
	::testing::internal::CaptureStderr();
	rvl_md_setup();
	std::string err = ::testing::internal::GetCapturedStderr();
	// Only the two hooks go back. The calibration just made stays in force, so the clock is still
	// the monotonic one after this test.
	rvl_tsc_setscheduler = saved;
	rvl_tsc_hardware = saved_cpu;
	EXPECT_NE(err.find("[tsc] TSC computation may be inaccurate: "),
	    std::string::npos);
	EXPECT_NE(
	    err.find("[tsc] clock_gettime(CLOCK_MONOTONIC) (granularity="),
	    std::string::npos)
	    << "the injected processor has no RDTSCP";
	EXPECT_NE(_rvl_tsc_rdtsc_impl, nullptr);
	EXPECT_GT(_rvl_md_pgsz, 0u);
}

uint32_t fake_edx = (1u << 0) | (1u << 11), fake_ecx = 1u << 0;

// Knows leaf 1 and the three brand leaves, which it fills with A, B and C in turn; any other leaf
// is reported as absent.
bool
fake_query(uint32_t leaf, struct cpuid *out)
{
	*out = {};
	if (leaf == 1) {
		out->edx = fake_edx;
		out->ecx = fake_ecx;
		return true;
	}
	if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
		memset(out, 'A' + (int)(leaf - 0x80000002u), sizeof(*out));
		return true;
	}
	return false;
}

// Feature numbers are not bit numbers. Bit 10 of EDX has none, so number 10 means bit 11, and ECX
// starts at 29 rather than 32.
TEST(Cpuid, FeatureNumbering)
{
	EXPECT_TRUE(cpuid_feature_from(fake_query, 0)); // EDX bit 0
	EXPECT_TRUE(
	    cpuid_feature_from(fake_query, 10)); // EDX bit 11 (10 skipped)
	EXPECT_FALSE(cpuid_feature_from(fake_query, 11));
	EXPECT_TRUE(cpuid_feature_from(fake_query, 29));  // ECX bit 0
	EXPECT_FALSE(cpuid_feature_from(fake_query, 56)); // leaf absent
	EXPECT_FALSE(cpuid_feature(62));
	EXPECT_TRUE(cpuid_feature(60)) << "an x86-64 processor has long mode";
}

// Three leaves of 16 bytes give 48 characters with no terminator of their own, so the copy has to
// add one: a buffer of 5 holds four letters, a buffer of 1 only the terminator.
TEST(Cpuid, BrandIsCutToTheBuffer)
{
	char b[64];
	cpuid_brand_from(fake_query, b, sizeof(b));
	EXPECT_EQ(std::string(b),
	    std::string(16, 'A') + std::string(16, 'B') + std::string(16, 'C'));
	cpuid_brand_from(fake_query, b, 5);
	EXPECT_STREQ(b, "AAAA");
	b[0] = 'x';
	cpuid_brand(b, 1);
	EXPECT_STREQ(b, "");
}

} // namespace
