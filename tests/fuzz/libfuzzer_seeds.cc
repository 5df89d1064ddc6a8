// Linked into libFuzzer binaries: `-write_seeds=DIR` stores the target's own
// seeds as a corpus folder and exits, as the replay driver does, so a
// campaign starts from them.
#include <cstdlib>
#include <cstring>

#include "seeds.h"

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
	for (int i = 1; i < *argc; i++) {
		const char *a = (*argv)[i];
		if (strncmp(a, "-write_seeds=", 13) != 0)
			continue;
		std::vector<rvl_fuzz::Input> seeds;
		rvl_fuzz::add_code_seeds(&seeds);
		exit(rvl_fuzz::write_seeds(a + 13, seeds) ? 0 : 1);
	}
	return 0;
}
