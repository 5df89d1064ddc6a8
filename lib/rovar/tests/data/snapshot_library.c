/* The shared library of the snapshot fixture: globals and a thread-local
 * variable that live in a library the program loads. */
int lib_counter = 1234;
const char *lib_name = "fixture library";
__thread int lib_tls = 5;

int
lib_touch(int n)
{
	lib_counter += n;
	return lib_counter;
}
