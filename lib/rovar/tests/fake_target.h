// An in-memory target: memory regions from buffers, registers from
// literals. Stands in for a live process or core in the DWARF tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "rovar/unwind.h"

namespace vxtest {

class FakeTarget {
public:
	FakeTarget()
	{
		ops_.read = Read;
		target_.adapter = &ops_;
		target_.md = this;
		process_.target.target = &target_;
		cursor_.process = &process_;
		process_.cursor.process = &process_;
	}
	void
	Map(uint64_t address, std::vector<uint8_t> bytes)
	{
		regions_[address] = std::move(bytes);
	}
	template <typename T>
	void
	Put(uint64_t address, const T &v)
	{
		std::vector<uint8_t> b(sizeof v);
		memcpy(b.data(), &v, sizeof v);
		Map(address, b);
	}
	// A mapping of the process (as its maps list gives it), with its
	// protection: what the unwinder asks of an address. A name in
	// brackets opens no object.
	void
	Mapping(uint64_t base, uint64_t length, vx_pmap_mode_t mode,
	    const char *name)
	{
		if (!mapped_) {
			vx_pmap_init(&process_.map, &process_);
			ops_.pmap_get = vx_target_default_pmap_get;
			mapped_ = true;
		}
		vx_pmap_map(&process_.map, mode, name, base, length, 0);
		vx_pmap_const(&process_.map);
	}
	~FakeTarget()
	{
		if (mapped_)
			vx_pmap_deinit(&process_.map);
	}
	FakeTarget(const FakeTarget &) = delete;
	FakeTarget &operator=(const FakeTarget &) = delete;
	void
	Register(int slot, uint64_t value)
	{
		cursor_.flags |= VX_UNWIND_REGISTERS;
		cursor_.registers.present |= 1u << slot;
		cursor_.registers.r[slot] = value;
	}
	void
	Frame(uint64_t fb, uint64_t cfa)
	{
		cursor_.flags |= VX_UNWIND_FRAME;
		cursor_.fb = fb;
		cursor_.cfa = cfa;
	}
	vx_unwind_cursor *
	cursor()
	{
		return &cursor_;
	}
	vx_process *
	process()
	{
		return &process_;
	}

private:
	static ssize_t
	Read(vx_process *p, uint64_t address, void *out, size_t length,
	    vx_error *error)
	{
		auto *self = static_cast<FakeTarget *>(p->target.target->md);
		auto it = self->regions_.upper_bound(address);
		if (it != self->regions_.begin()) {
			--it;
			uint64_t off = address - it->first;
			if (off <= it->second.size() &&
			    length <= it->second.size() - off) {
				memcpy(out, it->second.data() + off, length);
				return static_cast<ssize_t>(length);
			}
		}
		vx_error_set(error, "no map entry", address);
		return -1;
	}
	vx_target_adapter ops_ = {};
	vx_target target_ = {};
	vx_process process_ = {};
	vx_unwind_cursor cursor_ = {};
	std::map<uint64_t, std::vector<uint8_t>> regions_;
	bool mapped_ = false;
};

} // namespace vxtest
