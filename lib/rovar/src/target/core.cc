// The ELF core-file target: threads, registers and signal information from
// the core's notes; the address space from its segments, its file note and
// the dynamic linker's link map; memory served from the core's own
// segments or from the mapped object files.
#include <elf.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/user.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mm.h"
#include "rovar/target/target.h"
#include "td.h"

namespace {

constexpr uint32_t NOTE_FILE = 0x46494c45;
constexpr uint32_t NOTE_SIGINFO = 0x53494749;
constexpr uint64_t kPage = 4096;

enum : uint32_t {
	VM_DATA = 0x1,
	VM_IN_CORE = 0x2,
	VM_INACCESSIBLE = 0x4,
	VM_PLACED = 0x8,
	VM_EXEC_TEXT = 0x10,
	VM_PATH_OWNED = 0x20,
};

struct vm_region {
	uint64_t vm_start, vm_end;
	uint64_t f_offset;
	uint64_t pg_offset;
	uint64_t filesz;
	uint64_t memsize;
	std::string path;
	uint32_t p_flags;
	uint32_t vm_flags;
};

struct os_thread {
	elf_prstatus status;
	uint8_t fpregs[512];
	siginfo_t siginfo;
	unsigned resources; // 0x1 fpregs, 0x2 siginfo
	pid_t tid;
};

struct core_thread {
	pid_t tid;
	unsigned flags; // 0x1 faulting, 0x2 thread-library handle
	vx_td_thread td;
	os_thread *os;
};

struct core_os {
	elf_prpsinfo psinfo;
	bool have_psinfo = false;
	std::vector<vm_region> vm;
	uint64_t at_entry = 0;
	bool have_entry = false;
	std::vector<os_thread> threads;
};

struct core_target {
	vx_bf *core = nullptr;
	std::string exec_path;
	std::string core_path;
	bool faulted = false;
	std::vector<core_thread> threads;
	core_os *os = nullptr;
};

struct core_md {
	void *td;
	vx_mm mm;
	bool mm_ready;
};

static_assert(sizeof(elf_prstatus) == 336, "the kernel's NT_PRSTATUS record");
static_assert(sizeof(elf_prpsinfo) == 136, "the kernel's NT_PRPSINFO record");
static_assert(sizeof(siginfo_t) == 128, "the kernel's NT_SIGINFO record");

core_target *
core_of(vx_process *p)
{
	return static_cast<core_target *>(p->target.target->md);
}
core_md *
md_of(vx_process *p)
{
	return static_cast<core_md *>(p->target.md);
}

bool
unsupported(vx_error *error)
{
	vx_error_set(error, "Operation unsupported", 0);
	return false;
}

uint64_t
page_down(uint64_t v)
{
	return v & ~(kPage - 1);
}
uint64_t
page_up(uint64_t v)
{
	return (v + kPage - 1) & ~(kPage - 1);
}

// The notes; false (after the logged reason) when one is malformed.
bool
read_notes(core_target *t, vx_error *error)
{
	core_os *os = t->os;
	vx_bf_note_iterator it;
	if (!vx_bf_note_iterator_init(&it, t->core)) {
		vx_log_warning("Failed to read notes from core file.\n");
		return true;
	}
	size_t current = SIZE_MAX;
	bool ok = true;
	vx_bf_note n;
	vx_bf_iterator_result r;
	const char *core = t->core->path;
	while (ok && (r = vx_bf_note_iterator_next(&it, &n)) == VX_BF_ITER_OK) {
		switch (n.type) {
		case NT_PRSTATUS:
			if (n.data_size != sizeof(elf_prstatus)) {
				vx_log_warning(
				    "NT_PRSTATUS section incorrect size.\n");
				vx_log_warning("Failed to parse thread info "
				               "from core dump %s.\n",
				    core);
				ok = false;
				break;
			}
			if ((current == SIZE_MAX ? 0 : current + 1) >=
			    os->threads.size()) {
				vx_log_warning(
				    "More than %u expected NT_PRSTATUS "
				    "sections encountered.\n",
				    unsigned(os->threads.size()));
				vx_log_warning("Failed to parse thread info "
				               "from core dump %s.\n",
				    core);
				ok = false;
				break;
			}
			current = current == SIZE_MAX ? 0 : current + 1;
			{
				os_thread &th = os->threads[current];
				memcpy(&th.status, n.data, sizeof th.status);
				th.resources = 0;
				th.tid = th.status.pr_pid;
				t->threads[current] = {th.tid, 0, {}, &th};
				vx_log_debug(
				    "Found NT_PRSTATUS section for TID %ju\n",
				    (uintmax_t)th.tid);
				vx_log_debug("thread %ju has signal %i\n",
				    (uintmax_t)th.tid, th.status.pr_cursig);
				if (!t->faulted && th.status.pr_cursig > 0) {
					t->threads[current].flags |= 0x1;
					t->faulted = true;
					vx_log_debug("Treating thread %ju as "
					             "faulting thread.\n",
					    (uintmax_t)th.tid);
				}
			}
			break;
		case NT_FPREGSET:
			if (n.data_size != 512) {
				vx_log_warning(
				    "NT_FPREGSET section incorrect size.\n");
				vx_log_warning("Failed to parse thread "
				               "fpregset from core dump %s.\n",
				    core);
				ok = false;
			} else if (current != SIZE_MAX) {
				memcpy(
				    os->threads[current].fpregs, n.data, 512);
				os->threads[current].resources |= 0x1;
			}
			break;
		case NT_PRPSINFO:
			if (n.data_size != sizeof(elf_prpsinfo)) {
				vx_log_warning(
				    "Process info section incorrect size.\n");
				vx_log_warning("Failed to parse process info "
				               "from core dump %s.\n",
				    core);
				ok = false;
			} else {
				memcpy(&os->psinfo, n.data, sizeof os->psinfo);
				os->have_psinfo = true;
			}
			break;
		case NT_AUXV: {
			bool found = false;
			for (uint32_t at = 0; at + 16 <= n.data_size;
			     at += 16) {
				uint64_t type, value;
				memcpy(&type, n.data + at, 8);
				memcpy(&value, n.data + at + 8, 8);
				if (type == 0)
					break;
				if (type == 9) {
					os->at_entry = value;
					os->have_entry = found = true;
					break;
				}
			}
			if (!found)
				vx_log_debug("Failed to find an AT_ENTRY in "
				             "the ELF AUXV note segment.\n");
			break;
		}
		case NOTE_FILE: {
			// {count, page size, count x {start, end, page offset}, names}: every
			// part must lie inside the note.
			uint64_t count = 0;
			if (n.data_size >= 16)
				memcpy(&count, n.data, 8);
			if (n.data_size < 16 ||
			    count > (n.data_size - 16) / 24) {
				vx_log_warning("Failed to process the mapped "
				               "file list from core dump %s.\n",
				    core);
				ok = false;
				break;
			}
			const char *name = reinterpret_cast<const char *>(
			    n.data + 16 + 24 * count);
			const char *end = reinterpret_cast<const char *>(
			    n.data + n.data_size);
			for (uint64_t i = 0; i < count && ok; i++) {
				const char *nul = static_cast<const char *>(
				    memchr(name, '\0', size_t(end - name)));
				if (nul == nullptr) {
					vx_log_warning(
					    "Failed to process the mapped file "
					    "list from core dump %s.\n",
					    core);
					ok = false;
					break;
				}
				uint64_t e[3];
				memcpy(e, n.data + 16 + 24 * i, 24);
				auto match = std::find_if(os->vm.begin(),
				    os->vm.end(), [&](const vm_region &v) {
					    return v.vm_start == e[0];
				    });
				if (match != os->vm.end()) {
					match->path = name;
					match->pg_offset = e[2];
				} else if (e[1] > e[0]) {
					vx_log_debug(
					    "Created inaccessible memory "
					    "segment: %#llx - %#llx -%s\n.\n",
					    (unsigned long long)e[0],
					    (unsigned long long)e[1], name);
					os->vm.push_back(
					    {e[0], e[1], e[2], e[2],
					        e[1] - e[0], e[1] - e[0], name,
					        0, VM_DATA | VM_INACCESSIBLE});
				}
				name = nul + 1;
			}
			break;
		}
		case NOTE_SIGINFO:
			if (n.data_size != sizeof(siginfo_t)) {
				vx_log_warning(
				    "NT_SIGINFO section incorrect size.\n");
				vx_log_warning("Failed to parse thread siginfo "
				               "from core dump %s.\n",
				    core);
				ok = false;
			} else if (current != SIZE_MAX) {
				memcpy(&os->threads[current].siginfo, n.data,
				    sizeof(siginfo_t));
				os->threads[current].resources |= 0x2;
			}
			break;
		default:
			break;
		}
	}
	vx_bf_note_iterator_deinit(&it);
	if (!ok || r == VX_BF_ITER_ERROR) {
		vx_error_set(error, "failed to read notes", 0);
		return false;
	}
	// Slots of a short count stay unused.
	t->threads.resize(current == SIZE_MAX ? 0 : current + 1);
	return true;
}

vx_target_load_result
op_process_core(vx_target *target, const char *core_path, const char *exec_path,
    const vx_process_options *, vx_error *error)
{
	auto *t = new (std::nothrow) core_target();
	if (t == nullptr) {
		vx_error_set(error, "failed to allocate core file core", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	if (strlen(exec_path) >= 4096) {
		delete t;
		vx_error_set(error, "executable path too long", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	t->exec_path = exec_path;
	t->core_path = core_path;
	t->core = vx_bf_open(core_path, 0, 0);
	if (t->core == nullptr || t->core->type != VX_BF_TYPE_CORE) {
		vx_log_debug("%s is not an ELF core file.\n", core_path);
		vx_bf_close(t->core);
		delete t;
		return VX_TARGET_LOAD_IGNORE;
	}
	t->os = new (std::nothrow) core_os();
	if (t->os == nullptr) {
		vx_bf_close(t->core);
		delete t;
		vx_error_set(error, "failed to allocate metadata", ENOMEM);
		return VX_TARGET_LOAD_FAILURE;
	}
	auto fail = [&](const char *message) {
		if (message != nullptr)
			vx_error_set(error, message, 0);
		delete t->os;
		vx_bf_close(t->core);
		delete t;
		return VX_TARGET_LOAD_FAILURE;
	};
	// Count the threads first.
	size_t n_status = 0;
	vx_bf_note_iterator it;
	if (vx_bf_note_iterator_init(&it, t->core)) {
		vx_bf_note n;
		while (vx_bf_note_iterator_next(&it, &n) == VX_BF_ITER_OK)
			n_status += n.type == NT_PRSTATUS;
		vx_bf_note_iterator_deinit(&it);
	} else {
		vx_log_warning("Failed to read notes from core file.\n");
	}
	try {
		t->os->threads.resize(n_status);
		t->threads.resize(n_status);
	} catch (...) {
		return fail("failed to allocate os threads");
	}
	vx_bf_map_iterator mi;
	uint32_t count = 0;
	if (!vx_bf_map_iterator_init(&mi, t->core, &count))
		return fail("failed to initialize core file map iterator");
	vx_log_debug("Core file contains %u program headers.\n", count);
	t->os->vm.reserve(count + count / 2);
	vx_bf_map m;
	while (vx_bf_map_iterator_next(&mi, &m) == VX_BF_ITER_OK) {
		vx_log_debug("Found map %#llx - %#llx\n",
		    (unsigned long long)m.start, (unsigned long long)m.end);
		t->os->vm.push_back({m.start, m.end, m.offset, 0, m.data_size,
		    m.end - m.start, "", m.p_flags, VM_DATA | VM_IN_CORE});
	}
	if (!read_notes(t, error))
		return fail(nullptr);
	target->md = t;
	return VX_TARGET_LOAD_SUCCESS;
}

void
sort_regions(core_os *os)
{
	std::stable_sort(os->vm.begin(), os->vm.end(),
	    [](const vm_region &a, const vm_region &b) {
		    return a.vm_start < b.vm_start;
	    });
}

// An object's own loadable segments moved by its load bias. Besides the
// text, read-only data and unwind tables live in segments a core does not
// hold, so every segment is offered.
bool
object_regions(const std::string &path, uint64_t bias, bool exec,
    std::vector<vm_region> *out, uint64_t *entry)
{
	vx_bf *bf = vx_bf_open(path.c_str(), 0, 0);
	if (bf == nullptr ||
	    (bf->type != VX_BF_TYPE_EXEC && bf->type != VX_BF_TYPE_DYN)) {
		vx_log_debug("%s is not an ELF file.\n", path.c_str());
		vx_bf_close(bf);
		return false;
	}
	if (entry != nullptr) {
		vx_bf_header_md h;
		vx_bf_header_stat(bf, &h);
		*entry = h.entry;
	}
	vx_bf_map_iterator it;
	if (!vx_bf_map_iterator_init(&it, bf, nullptr)) {
		vx_log_warning("Failed to initialize file (%s) map iterator.\n",
		    path.c_str());
		vx_bf_close(bf);
		return false;
	}
	vx_bf_map m;
	while (vx_bf_map_iterator_next(&it, &m) == VX_BF_ITER_OK) {
		uint64_t delta = m.start - page_down(m.start);
		vm_region r;
		r.vm_start = page_down(m.start);
		r.f_offset = page_down(m.offset);
		r.pg_offset = r.f_offset;
		r.filesz = m.data_size + delta;
		r.memsize = page_up(m.end - m.start + delta);
		r.vm_end = r.vm_start + r.memsize;
		r.path = path;
		r.p_flags = m.p_flags;
		r.vm_flags = VM_DATA | VM_PATH_OWNED |
		    (exec && (m.p_flags & 1) ? uint32_t(VM_EXEC_TEXT) : 0u);
		out->push_back(r);
	}
	vx_bf_close(bf);
	for (vm_region &r : *out) {
		r.vm_start += bias;
		r.vm_end = r.vm_start + r.memsize;
	}
	return !out->empty();
}

// Where the bytes a region holds end: a segment of the core holds its
// file size from its start (a kernel core keeps only the first page of an
// unmodified object mapping, and none of its text or read-only data), an
// object's segment all of it (zeros past its file bytes), a region known
// only from the file note nothing.
uint64_t
held_end(const vm_region &v)
{
	if (v.vm_flags & VM_INACCESSIBLE)
		return v.vm_start;
	if (v.vm_flags & VM_IN_CORE)
		return v.vm_start + std::min(v.filesz, v.vm_end - v.vm_start);
	return v.vm_end;
}

// The part [a, b) of a region, its data and page offset moved along.
vm_region
piece(const vm_region &v, uint64_t a, uint64_t b)
{
	vm_region out = v;
	uint64_t moved = a - v.vm_start;
	out.vm_start = a;
	out.vm_end = b;
	out.memsize = b - a;
	out.f_offset = v.f_offset + moved;
	out.pg_offset = v.pg_offset + moved;
	out.filesz = v.filesz > moved ? std::min(v.filesz - moved, b - a) : 0;
	return out;
}

// Joins an object's segment to the address space. Memory that a region
// already holds wins: the core's own bytes (written data, relocated
// read-only pages, the dynamic section the linker filled in) and an object
// placed before. The segment's file bytes fill only what nothing holds:
// the parts of core segments the core left out, regions known only from
// the file note, and addresses no region covers. The mappings the segment
// overlaps are the object's: they and every mapping of the same file take
// its path, so that the process map sees one object under one name.
void
merge(core_os *os, const vm_region &r)
{
	sort_regions(os);
	constexpr uint32_t kFromCore = VM_IN_CORE | VM_INACCESSIBLE;
	// The part of the segment the object's file backs; past it lies
	// anonymous memory (the rest of .bss).
	uint64_t file_end = page_up(r.vm_start + r.filesz);
	std::vector<std::string> names; // the file note's names of the object
	auto own = [&](vm_region v) {
		if (!(v.vm_flags & kFromCore))
			return v; // another object's segment
		if (!v.path.empty()) {
			if (std::find(names.begin(), names.end(), v.path) ==
			    names.end())
				names.push_back(v.path);
		} else if (v.vm_start < file_end) {
			// A core without a file note names no mapping.
			v.path = r.path;
			v.pg_offset = r.f_offset + (v.vm_start - r.vm_start);
		}
		return v;
	};
	std::vector<vm_region> out;
	out.reserve(os->vm.size() + 4);
	uint64_t next = r.vm_start; // the first address of r not yet settled
	for (const vm_region &v : os->vm) {
		if (v.vm_end <= r.vm_start || v.vm_start >= r.vm_end) {
			out.push_back(v);
			continue;
		}
		if (v.vm_start != r.vm_start)
			vx_log_debug("Unexpected start address differences: "
			             "%#llx - %#llx\n",
			    (unsigned long long)v.vm_start,
			    (unsigned long long)r.vm_start);
		if (v.vm_start > next)
			out.push_back(piece(r, next, v.vm_start));
		uint64_t held = held_end(v);
		if (held > v.vm_start)
			out.push_back(own(piece(v, v.vm_start, held)));
		uint64_t lo = std::max(held, r.vm_start);
		uint64_t hi = std::min(v.vm_end, r.vm_end);
		if (lo < hi) {
			if (held < lo)
				out.push_back(own(piece(v, held, lo)));
			vm_region filled = piece(r, lo, hi);
			// The protection the process gave the mapping.
			if (v.vm_flags & VM_IN_CORE)
				filled.p_flags = v.p_flags;
			out.push_back(filled);
			if (hi < v.vm_end)
				out.push_back(own(piece(v, hi, v.vm_end)));
		} else if (held < v.vm_end) {
			out.push_back(own(piece(v, held, v.vm_end)));
		}
		next = std::max(next, v.vm_end);
	}
	if (next < r.vm_end)
		out.push_back(piece(r, next, r.vm_end));
	for (vm_region &v : out)
		if ((v.vm_flags & kFromCore) &&
		    std::find(names.begin(), names.end(), v.path) !=
		        names.end())
			v.path = r.path;
	os->vm.swap(out);
	sort_regions(os);
}

// Builds the memory model from the regions: each region with data, from
// the core or from its object file. Built again after the link-map walk,
// whose objects may split regions placed before.
bool
place(vx_process *p, vx_error *error)
{
	core_target *t = core_of(p);
	core_md *md = md_of(p);
	if (md->mm_ready) {
		vx_mm_deinit(&md->mm);
		md->mm_ready = false;
	}
	if (!vx_mm_init(&md->mm, &p->map, uint32_t(t->os->vm.size()))) {
		vx_error_set(error, "failed to initialize memory map", 0);
		return false;
	}
	md->mm_ready = true;
	for (vm_region &r : t->os->vm) {
		r.vm_flags &= ~VM_PLACED;
		if ((r.vm_flags & (VM_DATA | VM_INACCESSIBLE)) != VM_DATA ||
		    r.filesz == 0)
			continue;
		uint64_t size = std::min(r.filesz, r.vm_end - r.vm_start);
		bool ok = (r.vm_flags & VM_IN_CORE)
		    ? vx_mm_insert_bf(&md->mm, t->core, r.vm_start, r.vm_end,
		          r.f_offset, size, error)
		    : vx_mm_insert_path(&md->mm, r.path.c_str(), r.vm_start,
		          r.vm_end, r.f_offset, size, error);
		if (!ok) {
			vx_log_warning("Failed to map data from core file.\n");
			return false;
		}
		r.vm_flags |= VM_PLACED;
	}
	return true;
}

bool
populate_pmap(vx_process *p, vx_error *error)
{
	core_target *t = core_of(p);
	vx_target_default_pmaps_deinit(p);
	if (!vx_target_default_pmaps_init(p)) {
		vx_error_set(error, "failed to initialize maps", 0);
		return false;
	}
	for (const vm_region &r : t->os->vm) {
		if (!(r.vm_flags & VM_DATA))
			continue;
		vx_pmap_mode_t mode = 0;
		if (r.p_flags & 4)
			mode |= VX_PMAP_MODE_R;
		if (r.p_flags & 2)
			mode |= VX_PMAP_MODE_W;
		if (r.p_flags & 1)
			mode |= VX_PMAP_MODE_X;
		if (!vx_pmap_map(&p->map, mode,
		        r.path.empty() ? nullptr : r.path.c_str(), r.vm_start,
		        r.vm_end - r.vm_start, r.pg_offset))
			vx_log_warning(
			    "Failed to map entry %s\n", r.path.c_str());
		vx_log_debug("Populated pmap (%#llx - %#llx\n) - %s.\n",
		    (unsigned long long)r.vm_start,
		    (unsigned long long)r.vm_end, r.path.c_str());
	}
	vx_pmap_const(&p->map);
	p->executable =
	    vx_pmap_bf_path(&p->map, t->exec_path.c_str(), &p->exec_path);
	if (p->executable == nullptr) {
		vx_log_warning("Failed to find process executable.\n");
		vx_error_set(error, "failed to executable maps", 0);
		return false;
	}
	return true;
}

bool
library_cb(const char *name, uint64_t bias, uint64_t entry, void *closure)
{
	auto *p = static_cast<vx_process *>(closure);
	if (name[0] == '\0')
		return true;
	vx_log_debug("Dynamic library adjustment %#llx - %s  cursor: %#llx.\n",
	    (unsigned long long)bias, name, (unsigned long long)entry);
	std::vector<vm_region> regions;
	if (!object_regions(name, bias, false, &regions, nullptr)) {
		vx_log_debug(
		    "Unable to open the dynamic library (%s).\n", name);
		return true;
	}
	for (const vm_region &r : regions)
		merge(core_of(p)->os, r);
	return true;
}

bool
op_attach(vx_process *p, vx_error *error)
{
	core_target *t = core_of(p);
	auto *md = new (std::nothrow) core_md();
	if (md == nullptr) {
		vx_error_set(error, "failed to allocate metadata", 0);
		return false;
	}
	p->target.md = md;
	p->pid = t->os->have_psinfo ? t->os->psinfo.pr_pid : 0;
	sort_regions(t->os);
	// The executable, moved by the load bias of a position-independent
	// program.
	std::vector<vm_region> exec;
	uint64_t entry = 0;
	if (!object_regions(t->exec_path, 0, true, &exec, &entry)) {
		vx_log_debug("Unable to open the executable file (%s).\n",
		    t->exec_path.c_str());
		vx_error_set(error, "failed to executable maps", 0);
		return false;
	}
	uint64_t bias = t->os->have_entry ? t->os->at_entry - entry : 0;
	for (vm_region &r : exec) {
		r.vm_start += bias;
		r.vm_end = r.vm_start + r.memsize;
		merge(t->os, r);
	}
	sort_regions(t->os);
	if (!place(p, error)) {
		vx_error_set(error, "failed to load maps", 0);
		return false;
	}
	if (!populate_pmap(p, error))
		return false;
	if (!vx_process_linker_load(p, library_cb, p))
		vx_log_debug("Unable to determine dynamically linked files.\n");
	sort_regions(t->os);
	if (!place(p, error)) {
		vx_error_set(error, "failed to load maps after second pass", 0);
		return false;
	}
	if (!populate_pmap(p, error))
		return false;
	for (core_thread &ct : t->threads) {
		if (vx_process_include(p, ct.tid) != 1)
			continue;
		auto *thread = new (std::nothrow) vx_thread();
		if (thread == nullptr) {
			vx_error_set(error, "failed to allocate thread", 0);
			return false;
		}
		thread->process = p;
		thread->tid = ct.tid;
		thread->target.md = &ct;
		thread->cursor.process = p;
		thread->cursor.thread = thread;
		vx_target_registers_capture(
		    &thread->cursor.registers, &ct.os->status.pr_reg, nullptr);
		thread->cursor.flags |= VX_UNWIND_REGISTERS;
		if (ct.flags & 0x1)
			thread->flags |= VX_THREAD_FAULTED;
		if (!vx_process_thread_add(p, thread)) {
			delete thread;
			vx_error_set(error, "failed to allocate thread", 0);
			return false;
		}
	}
	if (!vx_unwind_init_core(p, t->core_path.c_str(), error)) {
		vx_error_set(error, "failed to initialize unwind", 0);
		return false;
	}
	return true;
}

ssize_t
op_read(vx_process *p, uint64_t address, void *buffer, size_t length,
    vx_error *error)
{
	core_md *md = md_of(p);
	if (md == nullptr || !md->mm_ready) {
		vx_error_set(error, "failed to find memory map entry", address);
		return -1;
	}
	// Page by page, so that a read never spans two regions of the model.
	auto *out = static_cast<uint8_t *>(buffer);
	size_t done = 0;
	while (done < length) {
		uint64_t at = address + done;
		size_t piece = std::min<uint64_t>(
		    length - done, kPage - (at & (kPage - 1)));
		if (vx_mm_read(&md->mm, at, out + done, piece, error) !=
		    ssize_t(piece))
			return done > 0 ? ssize_t(done) : -1;
		done += piece;
	}
	return ssize_t(done);
}

vx_process_siginfo_result
op_siginfo(vx_thread *thread, siginfo_t *info, vx_error *)
{
	auto *ct = static_cast<core_thread *>(thread->target.md);
	if (ct == nullptr || !(ct->os->resources & 0x2))
		return VX_PROCESS_SIGINFO_NONE;
	*info = ct->os->siginfo;
	// The signal the thread was stopped by; none (a core written by a
	// debugger from a stopped process) leaves the record's own.
	if (ct->os->status.pr_cursig > 0)
		info->si_signo = ct->os->status.pr_cursig;
	vx_log_debug("thread %ju has signal %i.\n", (uintmax_t)thread->tid,
	    info->si_signo);
	return VX_PROCESS_SIGINFO_SUCCESS;
}

// As for live processes, the agent starts with the first TLS lookup; a
// core answers it from memory alone.
bool
op_tls_base(
    vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error)
{
	core_md *md = md_of(thread->process);
	return vx_td_tls_base_lazy(&md->td, thread, link_map, base, error);
}

bool
op_detach(vx_process *, unsigned, vx_error *error)
{
	return unsupported(error);
}
bool
op_stop(vx_process *, pid_t, int, vx_error *error)
{
	return unsupported(error);
}
bool
op_thread_attach(vx_process *, pid_t, vx_error *error)
{
	return unsupported(error);
}
bool
op_thread_detach(vx_thread *, unsigned, vx_error *error)
{
	return unsupported(error);
}
bool
op_target_stop(vx_process *, int, vx_error *error)
{
	return unsupported(error);
}
bool
op_target_continue(vx_process *, vx_error *error)
{
	return unsupported(error);
}
bool
op_thread_tid(vx_process *, pid_t, vx_error *error)
{
	return unsupported(error);
}
bool
op_thread_info(vx_process *, pid_t, void *, vx_error *)
{
	return true;
}
bool
op_thread_cpu(vx_thread *, int *, vx_error *error)
{
	return unsupported(error);
}
bool
op_td_populate(vx_process *p, pid_t tid, void *handle, vx_error *)
{
	for (core_thread &ct : core_of(p)->threads)
		if (ct.tid == tid) {
			vx_td_thread_copy(&ct.td, handle);
			ct.flags |= 0x2;
		}
	return true;
}
vx_process_environ_entry *
op_environ(vx_process *, size_t *count, vx_error *error)
{
	*count = 0;
	unsupported(error);
	return nullptr;
}

void
op_deinit(vx_target *target)
{
	auto *t = static_cast<core_target *>(target->md);
	if (t == nullptr)
		return;
	delete t->os;
	vx_bf_close(t->core);
	delete t;
}

void
op_md_destroy(vx_process *, void *data)
{
	auto *md = static_cast<core_md *>(data);
	if (md->td != nullptr) {
		vx_td_deinit(static_cast<vx_td *>(md->td));
		delete static_cast<vx_td *>(md->td);
	}
	if (md->mm_ready)
		vx_mm_deinit(&md->mm);
	delete md;
}

void
op_thread_destroy(vx_thread *)
{}

const vx_target_adapter kCoreAdapter = {
    nullptr,
    op_process_core,
    op_attach,
    op_detach,
    op_stop,
    op_thread_attach,
    op_thread_detach,
    op_read,
    op_tls_base,
    op_siginfo,
    vx_target_default_get_elf_image,
    vx_unwind_next,
    vx_target_default_backing_file,
    vx_target_default_backing_file_path,
    op_target_stop,
    op_target_continue,
    op_thread_tid,
    op_thread_tid,
    op_thread_info,
    op_thread_cpu,
    op_td_populate,
    op_deinit,
    op_md_destroy,
    op_thread_destroy,
    op_environ,
    vx_target_default_pmap_get,
};

} // namespace

bool
vx_target_core_elf_init(void)
{
	return vx_target_register(VX_TARGET_CORE, &kCoreAdapter);
}
