/*
 * ProGuard and R8 mapping files: loaded into memory, then used to translate
 * an obfuscated Java frame back into the frames it stands for (several when
 * the obfuscator inlined calls).
 *
 * A loaded mapping is immutable: any number of threads may translate frames
 * with it at once.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef enum member_mapping_type {
	MEMBER_MAPPING_BASIC = 0,                 /* no line numbers */
	MEMBER_MAPPING_WITH_TWO_LINE_NUMBERS = 1, /* obfuscated range only */
	MEMBER_MAPPING_WITH_THREE_LINE_NUMBERS =
	    2, /* plus original first line */
	MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS = 3, /* plus original last line */
} member_mapping_type;

typedef struct proguard_member_mapping_entry {
	char *return_type;
	char *original_name;
	char *mapped_name;
	char *class_name; /* owner named explicitly by the mapping, or NULL */
	char *arguments;  /* text between the parentheses, or NULL */
	uint32_t mapped_line_begin;
	uint32_t mapped_line_end;
	uint32_t original_line_begin;
	uint32_t original_line_end;
	member_mapping_type mapping_type;
	struct proguard_member_mapping_entry *next;
} proguard_member_mapping_entry;

/* Entries sharing one obfuscated name and line range: an inlined call
 * chain, innermost first, in file order. */
typedef struct proguard_member_mapping {
	proguard_member_mapping_entry *first;
	proguard_member_mapping_entry *last;
} proguard_member_mapping;

typedef struct proguard_class_mapping {
	char *mapped_name;
	char *original_name;
	proguard_member_mapping **members;
	size_t num_members;
	size_t members_capacity;
} proguard_class_mapping;

typedef struct proguard_mapping {
	proguard_class_mapping **classes; /* sorted by mapped_name */
	size_t num_classes;
	size_t classes_capacity;
} proguard_mapping;

typedef struct proguard_callstack_element {
	char *name; /* class name, '.', method name */
	int32_t line;
	bool has_line;
} proguard_callstack_element;

typedef struct proguard_deobfuscation_result {
	proguard_callstack_element **elements;
	size_t num_elements;
} proguard_deobfuscation_result;

/* NULL when the file cannot be opened or any line is malformed. */
proguard_mapping *proguard_mapping_from_file(const char *path);
/* The same over an open stream, read to its end. */
proguard_mapping *proguard_mapping_from_stream(FILE *stream);
void proguard_mapping_destroy(proguard_mapping *mapping);

/* NULL when the frame matches nothing (the caller keeps it as it is). */
proguard_deobfuscation_result *proguard_deobfuscate(
    const proguard_mapping *mapping, const proguard_callstack_element *frame);
void proguard_deobfuscation_result_destroy(
    proguard_deobfuscation_result *result);

proguard_class_mapping *find_matching_class(
    const proguard_mapping *mapping, const char *mapped_name);
/* A line of 0 stands for a frame without a line. */
proguard_member_mapping *find_matching_member(
    const proguard_class_mapping *cls, const char *mapped_name, uint32_t line);

void free_member_mapping(proguard_member_mapping_entry *entry);
void free_class_mapping(proguard_class_mapping *cls);

int compare_proguard_class_mapping_ptr(const void *a, const void *b);
int compare_proguard_mebmer_mapping_ptr(const void *a, const void *b);
int compare_range_proguard_mebmer_mapping_ptr(const void *a, const void *b);
