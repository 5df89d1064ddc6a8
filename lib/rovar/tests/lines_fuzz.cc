// Runs arbitrary bytes as a .debug_line section and looks PCs up.
#include <cstdint>

#include "fuzz_support.h"
#include <vector>

#include "rovar/dwarf/lines.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxtest::QuietLibrary();
	std::vector<uint8_t> bytes(data, data + size);
	vx_dwarf_lvm *lvm = vx_dwarf_lvm_create();
	lvm->class_ = VX_DWARF_LVM_CLASS_64;
	lvm->vm.data = lvm->vm.cursor = bytes.data();
	lvm->vm.end = bytes.data() + bytes.size();
	lvm->sorted = true;
	vx_dwarf_line line;
	// Failing programs are skipped one call at a time.
	for (int i = 0; i < 64; i++) {
		if (vx_dwarf_lvm_resolve(lvm, 0x400 + i * 3, &line, i & 1)) {
			vx_dwarf_lvm_file(&line, 1);
			vx_dwarf_lvm_file(&line, 3);
		}
		if (lvm->vm.state == VX_DWARF_LVM_STATE_COMPLETED && i > 4)
			break;
	}
	vx_dwarf_lvm_destroy(lvm);
	return 0;
}

// A seed: one version 4 program with one file and a short sequence.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	std::vector<uint8_t> hdr = {1, 1, 1, 0xfb, 14, 13, 0, 1, 1, 1, 1, 0, 0,
	    0, 1, 0, 0, 1, 'd', 0, 0, 'a', '.', 'c', 0, 1, 0, 0, 0};
	std::vector<uint8_t> prog = {
	    0, 9, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0x13, 3, 2, 0x21, 2, 4, 0, 1, 1};
	std::vector<uint8_t> unit = {4, 0};
	uint32_t hl = static_cast<uint32_t>(hdr.size());
	for (int i = 0; i < 4; i++)
		unit.push_back(uint8_t(hl >> (8 * i)));
	unit.insert(unit.end(), hdr.begin(), hdr.end());
	unit.insert(unit.end(), prog.begin(), prog.end());
	std::vector<uint8_t> in;
	uint32_t len = static_cast<uint32_t>(unit.size());
	for (int i = 0; i < 4; i++)
		in.push_back(uint8_t(len >> (8 * i)));
	in.insert(in.end(), unit.begin(), unit.end());
	add(in.data(), in.size(), ctx);
}
