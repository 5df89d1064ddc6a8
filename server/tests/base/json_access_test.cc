/*
 * Checks the typed readers built on json-c: getters by key, array readers, parsing from files and
 * from a given length, copies, and the string array that one of them fills. A reader returns false
 * or null on failure and may also leave a message and an errno code in the error object. That
 * object keeps what an earlier call left, so it is cleared before a test expects an empty message.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/json_access.h"
#include "base/string_array.h"

namespace {

// Owns one reference to the parsed tree and drops it at the end of the scope, also when an ASSERT
// returns early. It must not be copied, because both copies would drop the same reference.
struct doc {
	json_object *j;
	explicit doc(const char *text) : j(json_tokener_parse(text)) {}
	~doc() { json_object_put(j); }
};

} // namespace

TEST(JsonAccess, TypedGettersAndMessages)
{
	doc d("{\"s\": \"text\", \"b\": true, \"i\": -3, \"big\": 4294967296,"
	      " \"o\": {}, \"a\": [1], \"d\": 1.5}");
	rvl_error_t e = {};
	const char *s;
	size_t len;
	// The plain getter converts, so the boolean reads as "true"; the getter that also gives a
	// length insists on a JSON string.
	ASSERT_TRUE(rvl_json_get_string(&s, d.j, "b", &e));
	EXPECT_STREQ(s, "true");
	EXPECT_FALSE(rvl_json_get_string_len(&s, &len, d.j, "b", &e));
	EXPECT_STREQ(rvl_error_message(&e), "invalid sub-object type");
	EXPECT_EQ(rvl_error_code(&e), EINVAL);
	ASSERT_TRUE(rvl_json_get_string_len(&s, &len, d.j, "s", &e));
	EXPECT_EQ(len, 4u);

	EXPECT_FALSE(rvl_json_get_string(&s, d.j, "missing", &e));
	EXPECT_STREQ(rvl_error_message(&e), "no such sub-object");
	EXPECT_EQ(rvl_error_code(&e), ENOENT);
	EXPECT_FALSE(rvl_json_get_string(&s, nullptr, "s", &e));
	EXPECT_STREQ(rvl_error_message(&e), "no object supplied");
	// A failed call resets its output, so the text of an earlier success does not linger.
	EXPECT_EQ(s, nullptr);

	int32_t i;
	uint32_t u = 7;
	ASSERT_TRUE(rvl_json_get_int(&i, d.j, "i", &e));
	EXPECT_EQ(i, -3);
	EXPECT_FALSE(rvl_json_get_int(&i, d.j, "d", &e));
	rvl_error_clear(&e);
	EXPECT_FALSE(rvl_json_get_uint(&u, d.j, "i", &e));
	// u held 7 before the call, so the 0 was written by the failing getter.
	EXPECT_EQ(u, 0u);
	EXPECT_STREQ(rvl_error_message(&e), ""); // fails without a message
	ASSERT_TRUE(rvl_json_get_uint(&u, d.j, "big", &e));
	// 4294967296 is 2 to the 32 and does not fit. The getter succeeds with 2147483647, the largest
	// signed value, even though its result is unsigned.
	EXPECT_EQ(u, (uint32_t)INT32_MAX);

	bool b;
	ASSERT_TRUE(rvl_json_get_bool(&b, d.j, "b", &e));
	EXPECT_TRUE(b);
	// With a null key as well, the complaint is about the type, where a null object with a key
	// gave "no object supplied".
	EXPECT_FALSE(rvl_json_get_bool(&b, nullptr, nullptr, &e));
	EXPECT_STREQ(rvl_error_message(&e), "invalid sub-object type");

	json_object *child;
	EXPECT_TRUE(rvl_json_get_object(&child, d.j, "o", &e));
	EXPECT_FALSE(rvl_json_get_object(&child, d.j, "a", &e));
	EXPECT_EQ(child, nullptr);
	EXPECT_TRUE(rvl_json_get_array(&child, d.j, "a", &e));
}

TEST(JsonAccess, Arrays)
{
	doc d("{\"n\": [1, -2, \"x\"], \"s\": [\"a\", \"b\"], \"mixed\": "
	      "[\"a\", 1],"
	      " \"objs\": [{}, {}, null, {}], \"empty\": []}");
	int64_t v;
	uint64_t uv;
	json_object *n = json_object_object_get(d.j, "n");
	EXPECT_TRUE(rvl_json_array_get_int64(n, 1, &v));
	EXPECT_EQ(v, -2);
	EXPECT_FALSE(rvl_json_array_get_uint64(n, 1, &uv));
	EXPECT_FALSE(rvl_json_array_get_int64(n, 2, &v));
	// Index 3 is one past the end, and d.j on the next line is an object, not an array; both are
	// plain failures.
	EXPECT_FALSE(rvl_json_array_get_int64(n, 3, &v));
	EXPECT_FALSE(rvl_json_array_get_int64(d.j, 0, &v));

	rvl_error_t e = {};
	struct rvl_string_array sa;
	ASSERT_TRUE(rvl_json_get_string_array(&sa, d.j, "s", &e));
	ASSERT_EQ(rvl_string_array_count(&sa), 2u);
	EXPECT_STREQ(sa.strings[1], "b");
	rvl_string_array_deinit(&sa);
	EXPECT_FALSE(rvl_json_get_string_array(&sa, d.j, "mixed", &e));
	// Released after the failure too, since the "a" before the number may already have been added.
	rvl_string_array_deinit(&sa);

	size_t calls = 0;
	auto count = [](json_object *, size_t, size_t, void *arg,
	                 rvl_error_t *) {
		++*static_cast<size_t *>(arg);
		return true;
	};
	// The object behind the null is not visited, yet the call still reports success.
	EXPECT_TRUE(rvl_json_get_obj_array(count, &calls, d.j, "objs", &e));
	EXPECT_EQ(calls, 2u); // stops at the null
	EXPECT_TRUE(rvl_json_get_obj_array(count, &calls, d.j, "empty", &e));
}

TEST(JsonAccess, StringArrayStoresPointersAndSorts)
{
	struct rvl_string_array sa;
	rvl_string_array_init(&sa);
	char c[] = "c", a[] = "a", b[] = "b";
	for (char *s : {c, a, b})
		ASSERT_TRUE(rvl_string_array_add(&sa, s, nullptr));
	// Compares pointers, not text: the array keeps the caller's pointer, so a string must outlive
	// its use there.
	EXPECT_EQ(sa.strings[0], c);
	rvl_string_array_sort(&sa, nullptr, nullptr);
	EXPECT_STREQ(sa.strings[0], "a");
	EXPECT_STREQ(sa.strings[2], "c");
	size_t capacity = sa.capacity;
	rvl_string_array_clear(&sa, nullptr, nullptr);
	EXPECT_EQ(sa.n_strings, 0u);
	// Clearing drops the entries but keeps the storage for the next ones.
	EXPECT_EQ(sa.capacity, capacity);
	ASSERT_TRUE(rvl_string_array_add(&sa, strdup("owned"), nullptr));
	// Strings are freed only through a callback. The strdup copy needs one, while the local arrays
	// cleared above must not be given one.
	rvl_string_array_clear(&sa, rvl_string_array_item_free, nullptr);
	rvl_string_array_deinit(&sa);
}

TEST(JsonAccess, FileReadParsesExactly)
{
	char path[] = "/tmp/rvl_json_XXXXXX";
	int fd = mkstemp(path);
	const char text[] = "{\"k\": [1, 2]}\n";
	ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)sizeof text - 1);
	close(fd);
	rvl_error_t e = {};
	json_object *j = rvl_json_file_read(-1, path, nullptr, &e);
	ASSERT_NE(j, nullptr);
	json_object_put(j);

	rvl_cbuf_t *b = rvl_cbuf_create(4);
	// Old content that must be gone after the read: the length checked below is that of the file
	// alone, newline included.
	rvl_cbuf_append(&b, "stale", 5);
	j = rvl_json_file_read(-1, path, &b, &e);
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(rvl_cbuf_length(b), sizeof text - 1);
	json_object_put(j);
	rvl_cbuf_destroy(b);

	fd = open(path, O_WRONLY | O_TRUNC);
	ASSERT_EQ(write(fd, "[1,", 3), 3);
	close(fd);
	rvl_error_clear(&e);
	// Broken syntax gives null without a message, unlike the missing file below, which sets
	// ENOENT.
	EXPECT_EQ(rvl_json_file_read(-1, path, nullptr, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "");
	unlink(path);
	EXPECT_EQ(rvl_json_file_read(-1, path, nullptr, &e), nullptr);
	EXPECT_EQ(rvl_error_code(&e), ENOENT);

	// A second value after the first is refused. In the next call the length 7 ends right after
	// the closing brace, so the trailing text is not read.
	EXPECT_EQ(rvl_json_parse_len("{} {}", 5), nullptr);
	j = rvl_json_parse_len("{\"a\":1}garbage", 7);
	ASSERT_NE(j, nullptr);
	json_object_put(j);
}

TEST(JsonAccess, CopiesAndClones)
{
	// 9007199254740993 is 2 to the 53 plus 1, which a double cannot hold; a clone made through a
	// double would end in 992 and fail the comparison.
	doc d("{\"d\": 2.5, \"i\": 9007199254740993, \"s\": \"x\", \"o\": {}}");
	rvl_error_t e = {};
	json_object *copy = rvl_json_object_deep_copy(d.j);
	EXPECT_TRUE(json_object_equal(copy, d.j));
	json_object_put(copy);
	for (const char *key : {"d", "i", "s"}) {
		json_object *c =
		    rvl_json_clone_object(json_object_object_get(d.j, key), &e);
		ASSERT_NE(c, nullptr) << key;
		EXPECT_TRUE(
		    json_object_equal(c, json_object_object_get(d.j, key)));
		json_object_put(c);
	}
	// Cloning refuses an object, even an empty one; rvl_json_object_deep_copy above handles whole
	// trees.
	EXPECT_EQ(rvl_json_clone_object(json_object_object_get(d.j, "o"), &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "unsupported json type");

	bool b;
	doc v("[true, 0, \"yes\"]");
	EXPECT_TRUE(rvl_json_as_bool(json_object_array_get_idx(v.j, 0), &b));
	EXPECT_TRUE(b);
	EXPECT_TRUE(rvl_json_as_bool(json_object_array_get_idx(v.j, 1), &b));
	EXPECT_FALSE(b);
	// Numbers convert, but a string does not, whatever it says.
	EXPECT_FALSE(rvl_json_as_bool(json_object_array_get_idx(v.j, 2), &b));
	EXPECT_FALSE(rvl_json_as_bool(nullptr, &b));
}
