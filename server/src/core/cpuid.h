#pragma once
// Processor identification: feature bits and the brand string.

#include <stddef.h>
#include <stdint.h>

struct cpuid {
	uint32_t eax, ebx, ecx, edx;
};

// Feature numbers: 0 to 55 the feature bits of leaf 1 (EDX bits 0 to 31
// without 10, 20 and 30, then ECX bits 0 to 28 without 11 and 16).
#define CPUID_FEATURE_RDTSCP 56
#define CPUID_FEATURE_NX 57
#define CPUID_FEATURE_PAGE1GB 58
#define CPUID_FEATURE_SYSCALL 59
#define CPUID_FEATURE_LM 60
#define CPUID_FEATURE_INVARIANT_TSC 61

bool cpuid_feature(unsigned int feature);
void cpuid_brand(char *buffer, size_t length);

// The same over any source of identification results (tests).
typedef bool cpuid_query_fn(uint32_t leaf, struct cpuid *out);
bool cpuid_feature_from(cpuid_query_fn *query, unsigned int feature);
void cpuid_brand_from(cpuid_query_fn *query, char *buffer, size_t length);
