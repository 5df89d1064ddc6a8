// The Windows process environment: the thread block, process block and
// process parameters lead to the environment block, read through the raw
// view, which is bounds-checked and copies nothing. Reading it through the
// minidump reader would need that reader's process-wide region limit raised
// to whatever size a dump declares.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bp_minidump_internal.h"
#include "dumpkit/processor/minidump/minidump_thread.h"

namespace {

// Accepted only when the read ends strictly before the region's end.
bool
bp_read(bp_minidump_t *dump, uint64_t addr, void *buf, size_t buf_sz)
{
	size_t left = 0;
	const uint8_t *p =
	    minidump_virtual_to_memory(&dump->handle, addr, &left);
	if (!p || buf_sz >= left)
		return false;
	memcpy(buf, p, buf_sz);
	return true;
}

template <typename T>
T
At(const uint8_t *bytes, size_t offset)
{
	T value;
	memcpy(&value, bytes + offset, sizeof value);
	return value;
}

bool
peb_info_env_var_add(bp_peb_info *pebinfo, const std::string &entry)
{
	if (pebinfo->env_var_count == pebinfo->_capacity) {
		const size_t capacity =
		    pebinfo->_capacity ? pebinfo->_capacity * 2 : 64;
		void *grown =
		    realloc(pebinfo->env_var, capacity * sizeof(char *));
		if (!grown) {
			bp_minidump_peb_info_deinit(pebinfo);
			return false;
		}
		pebinfo->env_var = static_cast<char **>(grown);
		pebinfo->_capacity = capacity;
	}
	char *copy = strdup(entry.c_str());
	if (!copy)
		return false;
	pebinfo->env_var[pebinfo->env_var_count++] = copy;
	return true;
}

// Entries of 16-bit units (low 8 bits kept), each ended by a zero unit; two
// zero units in a row, or the end of the region, end the block.
bool
bp_read_env_var(bp_minidump_t *dump, uint64_t addr, bp_peb_info *pebinfo)
{
	size_t left = 0;
	const uint8_t *p =
	    minidump_virtual_to_memory(&dump->handle, addr, &left);
	if (!p)
		return false;
	std::string entry;
	bool after_zero = true;
	for (size_t off = 0; off + 2 <= left; off += 2) {
		const uint16_t unit = At<uint16_t>(p, off);
		if (unit != 0) {
			entry.push_back(static_cast<char>(unit & 0xff));
			after_zero = false;
			continue;
		}
		if (after_zero)
			return true;
		if (!peb_info_env_var_add(pebinfo, entry))
			return false;
		entry.clear();
		after_zero = true;
	}
	return true;
}

} // namespace

bool
bp_minidump_peb_info_get(bp_minidump_t *dump, bp_peb_info *pebinfo)
{
	*pebinfo = {};
	dumpkit::MinidumpThreadList *list =
	    dump->md ? dump->md->GetThreadList() : nullptr;
	if (!list || list->thread_count() == 0)
		return false;
	dumpkit::MinidumpThread *first = list->GetThreadAtIndex(0);
	if (!first || !first->valid() || !first->thread() ||
	    first->thread()->teb == 0)
		return false;
	const uint64_t teb_addr = first->thread()->teb;
	uint64_t env = 0;
	if (dump->cpu_arch == BP_CPU_X86_64) {
		uint8_t teb[104], peb[40], params[136];
		if (!bp_read(dump, teb_addr, teb, sizeof teb))
			return false;
		const uint64_t peb_addr = At<uint64_t>(teb, 96);
		if (!peb_addr || !bp_read(dump, peb_addr, peb, sizeof peb))
			return false;
		const uint64_t params_addr = At<uint64_t>(peb, 32);
		if (!params_addr ||
		    !bp_read(dump, params_addr, params, sizeof params))
			return false;
		env = At<uint64_t>(params, 128);
	} else if (dump->cpu_arch == BP_CPU_X86) {
		uint8_t teb[52], peb[20], params[76];
		if (!bp_read(dump, teb_addr, teb, sizeof teb))
			return false;
		const uint64_t peb_addr = At<uint32_t>(teb, 48);
		if (!peb_addr)
			return false;
		// WOW64 dumps keep the block above 4 GiB.
		if (!bp_read(dump, peb_addr, peb, sizeof peb) &&
		    !bp_read(dump, peb_addr | 0xFFFFFFFF00000000ull, peb,
		        sizeof peb))
			return false;
		const uint64_t params_addr = At<uint32_t>(peb, 16);
		if (!params_addr ||
		    !bp_read(dump, params_addr, params, sizeof params))
			return false;
		env = At<uint32_t>(params, 72);
	} else {
		return false;
	}
	if (!env)
		return false;
	return bp_read_env_var(dump, env, pebinfo);
}

void
bp_minidump_peb_info_deinit(bp_peb_info *pebinfo)
{
	for (size_t i = 0; i < pebinfo->env_var_count; ++i)
		free(pebinfo->env_var[i]);
	free(pebinfo->env_var);
	pebinfo->env_var = nullptr;
	pebinfo->env_var_count = 0;
	pebinfo->_capacity = 0;
}
