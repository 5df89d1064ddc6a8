// The 16-byte identifier of one architecture of a Mach-O file: its LC_UUID,
// or the MD5 of the file bytes of its sections. Computed by positioned reads
// of the file itself, in chunks, so memory does not grow with the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/mac/macho_walker.h"
#include "common/md5.h"

namespace MacFileUtilities {

class MachoID {
public:
	explicit MachoID(const char *path);
	// Reads the file from [memory, memory + size) instead of a path.
	MachoID(const void *memory, size_t size);

	// The UUID of the architecture's LC_UUID command, bytes in stored order.
	bool UUIDCommand(int32_t cpu_type, int32_t cpu_subtype,
	    unsigned char identifier[16]);
	// MD5 of the file bytes of the architecture's sections that are not
	// S_ZEROFILL and not at offset 0, in load-command and section order.
	bool MD5(int32_t cpu_type, int32_t cpu_subtype,
	    unsigned char identifier[16]);

private:
	bool WalkHeader(int32_t cpu_type, int32_t cpu_subtype,
	    LoadCommandCallback callback, void *context);
	// Feeds [offset, offset + size) of the file to the update function.
	void Update(MachoWalker *walker, off_t offset, size_t size);
	void UpdateMD5(const uint8_t *bytes, size_t size);

	static bool UUIDWalkerCB(MachoWalker *walker, load_command *cmd,
	    off_t offset, bool swap, void *context);
	static bool WalkerCB(MachoWalker *walker, load_command *cmd,
	    off_t offset, bool swap, void *context);

	char path_[4096];
	const void *memory_ = nullptr;
	size_t memory_size_ = 0;
	dumpkit::MD5Context md5_context_;
	void (MachoID::*update_function_)(
	    const uint8_t *bytes, size_t size) = nullptr;
};

} // namespace MacFileUtilities
