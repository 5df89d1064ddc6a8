/*
 * Turns the protobuf metadata section of a file into a vostrak_stat_t, the state of the process
 * and its system. vkif_deserialize_stat takes the section's raw bytes through transforming,
 * unpacking and parse_stats, while parse_stats alone serves a caller that already holds the
 * unpacked message and may also want the descriptor and limit lists. Strings in those lists are
 * copies made with the vkif_mem allocator, so the message can be freed at once, and
 * vkif_deinit_stat later releases them with the same allocator.
 */
#include "vostrak/stat.h"

#include <arpa/inet.h>

#include <cstring>

#include "vkif.pb-c.h"
#include "vkif/pb_alloc.h"
#include "vostrak/vkif.h"

namespace {

// Cuts text that is too long and always terminates the field; null becomes an empty string. Taking
// the array by reference lets the compiler reject a field of another size.
void
copy_uname(char (&field)[VOSTRAK_UNAME_FIELD], const char *text)
{
	if (text == nullptr)
		text = "";
	size_t n = strnlen(text, VOSTRAK_UNAME_FIELD - 1);
	std::memcpy(field, text, n);
	field[n] = '\0';
}

// The ports of the file are 32-bit fields holding 16-bit values.
template <typename Socket>
void
copy_ports(Socket &s, const Metadata__FdinfoEntry *e)
{
	// Narrowing keeps the low 16 bits, so 443 stays 443.
	s.src_port = static_cast<uint16_t>(e->src_port);
	s.dst_port = static_cast<uint16_t>(e->dst_port);
}

// Builds the entry in a zeroed local, so parts that do not apply stay zero or null. Once the
// append succeeds the strings belong to the list; on failure they are freed here and the list
// gains nothing.
bool
append_fdinfo(vostrak_stat_t *st, const Metadata__FdinfoEntry *e)
{
	const vkif_malloc_t *m = vkif_mem();
	vk_fdinfo_t fi = {};
	fi.fd = e->fd;
	fi.pos = e->pos;
	fi.flags = e->perms;
	fi.type = static_cast<vostrak_fdinfo_type_t>(e->type);
	fi.proto = static_cast<vostrak_proc_proto_t>(e->proto);
	// The range tests rely on the IPv4 protocols being numbered together from TCP4 to RAW4, and
	// the IPv6 ones likewise. A protocol outside both ranges leaves the socket part zeroed.
	if (e->proto >= TCP4 && e->proto <= RAW4) {
		inet_pton(AF_INET, e->src_addr, &fi.socket.ipv4.src_addr);
		inet_pton(AF_INET, e->dst_addr, &fi.socket.ipv4.dst_addr);
		copy_ports(fi.socket.ipv4, e);
	} else if (e->proto >= TCP6 && e->proto <= RAW6) {
		inet_pton(AF_INET6, e->src_addr, &fi.socket.ipv6.src_addr);
		inet_pton(AF_INET6, e->dst_addr, &fi.socket.ipv6.dst_addr);
		copy_ports(fi.socket.ipv6, e);
	}
	fi.unix_domain.protocol = e->unix_domain_proto;
	fi.path = m->str_dup(e->path);
	if (e->unix_domain_path != nullptr)
		fi.unix_domain.path = m->str_dup(e->unix_domain_path);
	// A null unix-domain path is an error only if the message had one to copy; otherwise it just
	// means there is none.
	if (fi.path == nullptr ||
	    (e->unix_domain_path != nullptr &&
	        fi.unix_domain.path == nullptr) ||
	    !vostrak_array_fdinfo_append(&st->fdinfo, &fi)) {
		m->free(fi.path);
		m->free(fi.unix_domain.path);
		VKIF_LOG(VOSTRAK_ERR, "vostrak_array_append failed\n");
		return false;
	}
	return true;
}

bool
append_rlimit(vostrak_stat_t *st, const Metadata__RlimitEntry *e)
{
	const vkif_malloc_t *m = vkif_mem();
	vk_rlimits_t rl = {};
	rl.key = m->str_dup(e->key);
	rl.unit = m->str_dup(e->unit);
	rl.rlim_cur = e->rlim_cur;
	rl.rlim_max = e->rlim_max;
	rl.utilization.value = e->utilization;
	// Keeps a recorded utilization of 0 distinct from one that was not recorded.
	rl.utilization.exists = e->has_utilization;
	if (rl.key == nullptr || rl.unit == nullptr ||
	    !vostrak_array_rlimits_append(&st->rlimits, &rl)) {
		m->free(rl.key);
		m->free(rl.unit);
		VKIF_LOG(VOSTRAK_ERR, "unable to append rlimits entry");
		return false;
	}
	return true;
}

// Frees the strings an entry owns but not the entry, whose storage belongs to the array.
void
free_fdinfo(vk_fdinfo_t *fi)
{
	vkif_mem()->free(fi->path);
	vkif_mem()->free(fi->unix_domain.path);
}

void
free_rlimit(vk_rlimits_t *rl)
{
	vkif_mem()->free(rl->key);
	vkif_mem()->free(rl->unit);
}

} // namespace

// Fills in the plain fields and, when verbose, appends to the two lists as they stand without
// clearing them. It fails only when an append fails; entries added before that remain in `st` and
// still have to be released.
bool
parse_stats(vostrak_stat_t *st, const Metadata *m, bool verbose)
{
	st->state = static_cast<pmodule_process_state_t>(m->state);
	st->pid.parent = static_cast<int32_t>(m->ppid);
	st->pid.tracer = static_cast<int32_t>(m->tpid);
	// These brace lists are matched by position, so their order must follow the member order of
	// the target structures. Swapping two members of the same type there would exchange values
	// without a compile error.
	st->credential = {m->ruid, m->euid, m->suid, m->fuid, m->rgid, m->egid,
	    m->sgid, m->fgid};
	st->n_fd = m->n_fd;
	st->vm.peak = m->vm_peak;
	st->vm.size = m->vm_size;
	st->vm.locked = m->vm_locked;
	st->vm.rss_peak = m->vm_rss_peak;
	st->vm.rss = m->vm_rss;
	st->vm.stack = m->vm_stack;
	st->vm.sh = m->vm_sh;
	st->vm.pte = m->vm_pte;
	st->vm.swap = m->vm_swap;
	st->context_switch = {m->cs_voluntary, m->cs_nonvoluntary};
	st->mem = {m->mem_total, m->mem_free, m->mem_buffers, m->mem_cached,
	    m->swap_cached, m->mem_active, m->mem_inactive, m->swap_total,
	    m->swap_free, m->mem_dirty, m->mem_writeback, m->mem_slab,
	    m->vmalloc_total, m->vmalloc_used, m->vmalloc_chunk};
	st->cpu = {m->cpu_user, m->cpu_nice, m->cpu_kernel, m->cpu_idle,
	    m->cpu_iowait, m->cpu_irq, m->cpu_softirq, m->ctxts, m->boot_time,
	    m->n_processes, m->procs_running, m->procs_blocked};
	copy_uname(st->uname.sysname, m->uname_sysname);
	copy_uname(st->uname.nodename, m->uname_nodename);
	copy_uname(st->uname.release, m->uname_release);
	copy_uname(st->uname.version, m->uname_version);
	copy_uname(st->uname.machine, m->uname_machine);
	copy_uname(st->uname.domainname, m->uname_domainname);
	st->fault.set = false;
	// The field must be both present and true. Otherwise the address is not touched, so readers
	// have to check `set` first.
	if (m->has_fault_set && m->fault_set) {
		st->fault.set = true;
		st->fault.address = m->fault_address;
	}
	if (!verbose)
		return true;
	for (size_t i = 0; i < m->n_fdinfo; i++) {
		if (!append_fdinfo(st, m->fdinfo[i]))
			return false;
	}
	if (m->has_rlimit_set && m->rlimit_set && m->rlimit != nullptr) {
		st->rlim_infinity = m->rlimit->infinity;
		for (size_t i = 0; i < m->rlimit->n_rlimits; i++) {
			if (!append_rlimit(st, m->rlimit->rlimits[i]))
				return false;
		}
	}
	return true;
}

bool
vkif_deserialize_stat(
    vostrak_stat_t *st, const vkif_section_t *sd, const void *buf, size_t len)
{
	if (sd->format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(
		    VOSTRAK_ERR, "unsupported options for metadata section.");
		return false;
	}
	void *bytes = nullptr;
	uint64_t n = vkif_transform_buffer(sd, buf, len, &bytes, 0);
	if (n == 0)
		return false;
	// The transform may hand back the input itself, which the caller owns; only a different buffer
	// is freed here.
	const bool owned = bytes != buf;
	Metadata *m = metadata__unpack(
	    vkif_pb_allocator(), n, static_cast<const uint8_t *>(bytes));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse metadata protobuf.");
		if (owned)
			vkif_mem()->free(bytes);
		return false;
	}
	// Overwrites without releasing, so a `st` that already holds lists must go through
	// vkif_deinit_stat first. Failures before this point leave it untouched.
	std::memset(st, 0, sizeof(*st));
	// Not verbose, so the lists stay empty on this path.
	bool ok = parse_stats(st, m, false);
	metadata__free_unpacked(m, vkif_pb_allocator());
	if (owned)
		vkif_mem()->free(bytes);
	return ok;
}

// Releases the two lists with their strings; the other fields hold plain values, and `st` itself
// remains the caller's.
void
vkif_deinit_stat(vostrak_stat_t *st)
{
	vostrak_array_fdinfo_free(&st->fdinfo, free_fdinfo);
	vostrak_array_rlimits_free(&st->rlimits, free_rlimit);
}
