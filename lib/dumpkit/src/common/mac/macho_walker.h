// A small walker over the fat and thin headers and load commands of a Mach-O
// file, reading by positioned reads from its own descriptor (or from a block
// of memory). It serves the identifier computation, which runs before the
// in-memory reader has validated anything, so it checks every read itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "dumpkit/common/mac/macho_utilities.h"

namespace MacFileUtilities {

class MachoWalker;

// Called per load command, `cmd` already in host byte order; `swap` tells
// whether the file's byte order differs from the host's. Return false to
// stop the walk (which still counts as successful).
typedef bool (*LoadCommandCallback)(MachoWalker *walker, load_command *cmd,
    off_t offset, bool swap, void *context);

class MachoWalker {
public:
	MachoWalker(
	    const char *path, LoadCommandCallback callback, void *context);
	MachoWalker(const void *memory, size_t size,
	    LoadCommandCallback callback, void *context);
	~MachoWalker();
	MachoWalker(const MachoWalker &) = delete;
	MachoWalker &operator=(const MachoWalker &) = delete;

	// Walks the load commands of the object file of this CPU type and subtype
	// (-1 matches any subtype).
	bool WalkHeader(int32_t cpu_type, int32_t cpu_subtype);

	// Exactly `size` bytes at `offset`, or false.
	bool ReadBytes(void *buffer, size_t size, off_t offset);

	// The header of the object file being walked and its offset; false outside
	// a walk.
	bool CurrentHeader(mach_header_64 *header, off_t *offset);

private:
	bool FindHeader(int32_t cpu_type, int32_t cpu_subtype, off_t &offset);
	bool WalkHeaderAtOffset(off_t offset);
	bool WalkHeader64AtOffset(off_t offset);
	bool WalkHeaderCore(
	    off_t offset, uint32_t number_of_commands, bool swap);

	int file_ = -1;
	const uint8_t *memory_ = nullptr;
	size_t memory_size_ = 0;
	LoadCommandCallback callback_;
	void *callback_context_;
	bool in_walk_ = false;
	mach_header_64 current_header_{};
	size_t current_header_size_ = 0;
	off_t current_header_offset_ = 0;
};

} // namespace MacFileUtilities
