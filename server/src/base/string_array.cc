/*
 * Grows a list of string pointers, storing the pointers themselves and not copies of the text.
 * Clearing empties the list but keeps its block for reuse, and deinit frees just that block, so
 * strings the list should free need a clear with a free callback first.
 */
#include "base/string_array.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/log.h"

void
rvl_string_array_init(struct rvl_string_array *str_a)
{
	memset(str_a, 0, sizeof *str_a);
}

bool
rvl_string_array_realloc(
    struct rvl_string_array *str_a, size_t n, rvl_error_t *error)
{
	size_t capacity;
	// n is added to the current capacity, not a new total; a sum or byte size that would overflow
	// is refused before anything changes.
	if (__builtin_add_overflow(str_a->capacity, n, &capacity) ||
	    capacity < str_a->n_strings || capacity > SIZE_MAX / sizeof(char *))
		return rvl_error_set(error, rvl_strerror(EINVAL), EINVAL);
	void *p = str_a->strings;
	if (!rvl_realloc(&p, capacity * sizeof(char *), error))
		return false;
	str_a->strings = static_cast<char **>(p);
	str_a->capacity = capacity;
	return true;
}

bool
rvl_string_array_add(struct rvl_string_array *str_a, char *str, rvl_error_t *e)
{
	// Asking for n_strings + 1 more slots roughly doubles the array: the capacity goes 0, 1, 3, 7.
	if (str_a->n_strings == str_a->capacity &&
	    !rvl_string_array_realloc(str_a, str_a->n_strings + 1, e))
		return false;
	str_a->strings[str_a->n_strings++] = str;
	return true;
}

size_t
rvl_string_array_count(const struct rvl_string_array *str_a)
{
	return str_a->n_strings;
}

void
rvl_string_array_clear(
    struct rvl_string_array *str_a, rvl_string_array_free_cb *free_cb, void *cl)
{
	for (size_t i = 0; i < str_a->n_strings; i++) {
		if (free_cb != NULL)
			free_cb(str_a->strings[i], cl);
		str_a->strings[i] = NULL;
	}
	str_a->n_strings = 0;
}

void
rvl_string_array_item_free(char *item, void *)
{
	free(item);
}

static int
str_a_compar(const void *a, const void *b, void *)
{
	// qsort_r passes pointers to the array's elements, hence the extra dereference.
	return strcmp(
	    *static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void
rvl_string_array_sort(struct rvl_string_array *str_a,
    rvl_string_array_compar_cb *compar_cb, void *arg)
{
	if (str_a->n_strings < 2)
		return;
	qsort_r(str_a->strings, str_a->n_strings, sizeof(char *),
	    compar_cb != NULL ? compar_cb : str_a_compar, arg);
}

void
rvl_string_array_deinit(struct rvl_string_array *str_a)
{
	free(str_a->strings);
	memset(str_a, 0, sizeof *str_a);
}
