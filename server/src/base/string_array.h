#pragma once
// A growable array of string pointers. It owns the pointer vector, not the
// strings: it stores the pointers it is given.

#include <stddef.h>

#include "base/error.h"

struct rvl_string_array {
	size_t capacity;
	size_t n_strings;
	char **strings;
};

typedef void rvl_string_array_free_cb(char *string, void *cl);
typedef int rvl_string_array_compar_cb(const void *a, const void *b, void *arg);

void rvl_string_array_init(struct rvl_string_array *str_a);
bool rvl_string_array_realloc(
    struct rvl_string_array *str_a, size_t n, rvl_error_t *error);
bool rvl_string_array_add(
    struct rvl_string_array *str_a, char *str, rvl_error_t *e);
size_t rvl_string_array_count(const struct rvl_string_array *str_a);
void rvl_string_array_clear(struct rvl_string_array *str_a,
    rvl_string_array_free_cb *free_cb, void *cl);
void rvl_string_array_item_free(char *item, void *cl);
// Sorts the pointers by compar_cb (given two char ** elements) or, when
// NULL, by plain byte comparison of the strings.
void rvl_string_array_sort(struct rvl_string_array *str_a,
    rvl_string_array_compar_cb *compar_cb, void *arg);
void rvl_string_array_deinit(struct rvl_string_array *str_a);
