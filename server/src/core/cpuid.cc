/*
 * Answers processor feature queries and assembles the brand string from CPUID results. A
 * compile-time table maps each feature number to a leaf, register and bit; a lookup queries that
 * leaf and tests the bit. The query function is a parameter, and the plain entry points pass the
 * one that executes the instruction.
 */
#include <cpuid.h>
#include <string.h>

#include "core/cpuid.h"

namespace {

struct bit {
	uint32_t leaf;
	char reg; // 'c' or 'd'
	unsigned int n;
};

// Feature number -> register bit.
struct table {
	bit entry[62];
	constexpr table() : entry()
	{
		unsigned int k = 0;
		for (unsigned int b = 0; b < 32; b++)
			if (b != 10 && b != 20 && b != 30)
				entry[k++] = {1, 'd', b};
		// EDX filled entries 0 to 28, so ECX bit 0 is feature 29 and, past the skipped bit 11, bit
		// 12 is feature 40.
		for (unsigned int b = 0; b <= 28; b++)
			if (b != 11 && b != 16)
				entry[k++] = {1, 'c', b};
		entry[k++] = {0x80000001u, 'd', 27}; // RDTSCP
		entry[k++] = {0x80000001u, 'd', 20}; // no-execute
		entry[k++] = {0x80000001u, 'd', 26}; // 1-GiB pages
		entry[k++] = {0x80000001u, 'd', 11}; // SYSCALL
		entry[k++] = {0x80000001u, 'd', 29}; // long mode
		entry[k++] = {0x80000007u, 'd', 8};  // invariant counter
	}
};

constexpr table features;
static_assert(features.entry[55].leaf == 1 && features.entry[55].n == 28);

bool
hardware(uint32_t leaf, struct cpuid *out)
{
	// The leaf's top bit selects the basic or extended range, whose highest leaf bounds the
	// request.
	if (__get_cpuid_max(leaf & 0x80000000u, nullptr) < leaf)
		return false;
	__cpuid(leaf, out->eax, out->ebx, out->ecx, out->edx);
	return true;
}

} // namespace

bool
cpuid_feature_from(cpuid_query_fn *query, unsigned int feature)
{
	struct cpuid r;

	if (feature >= sizeof(features.entry) / sizeof(features.entry[0]))
		return false;
	const bit &b = features.entry[feature];
	if (!query(b.leaf, &r))
		return false;
	uint32_t reg = b.reg == 'c' ? r.ecx : r.edx;
	return ((reg >> b.n) & 1u) != 0;
}

void
cpuid_brand_from(cpuid_query_fn *query, char *buffer, size_t length)
{
	char brand[49] = {};

	if (length == 0)
		return;
	// Set before any query, so a failed one leaves an empty string.
	buffer[0] = '\0';
	if (length <= 1)
		return;
	for (uint32_t i = 0; i < 3; i++) {
		struct cpuid r;

		if (!query(0x80000002u + i, &r))
			return;
		memcpy(brand + 16 * i, &r, 16);
	}
	strncpy(buffer, brand, length - 1);
	// strncpy writes no terminator when it truncates.
	buffer[length - 1] = '\0';
}

bool
cpuid_feature(unsigned int feature)
{
	return cpuid_feature_from(hardware, feature);
}

void
cpuid_brand(char *buffer, size_t length)
{
	cpuid_brand_from(hardware, buffer, length);
}
