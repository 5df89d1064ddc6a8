// The writer builds every section in memory, each in its own buffer, lays
// the file out and writes header, sections and chained sections in one
// pass. Symbol, variable-string and value-node ids that cross sections are
// assigned here; 0 always means none.
#include "vostrak/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vkif.pb-c.h"
#include "vostrak/mm.h"
#include "vostrak_util.h"

namespace {

// Register names of the 24 general registers the summary frames carry.
constexpr unsigned kSummaryRegisters = VOSTRAK_REGISTER_EFLAGS + 1;

// Turns a null text into an empty string, so the message fields filled through it are non-null.
// The result still points at the caller's text, which has to stay alive until the message is
// packed. The cast only suits the generated structs, whose string fields are not const.
char *
text(const char *s)
{
	return const_cast<char *>(s != nullptr ? s : "");
}

// What the symbol table keeps for one name. The fault flag comes from the first lookup of that
// name and is written out by raw_sections().
struct symbol_data {
	uint64_t id;
	bool fault;
};

// Owns the protobuf messages and their arrays until the write ends.
class Arena {
public:
	// Copies the message to the heap and returns a pointer that stays valid as keep_ grows, since
	// growth moves the owners and not the messages. Because it copies, a field set on the local
	// original afterwards is lost: fill the message first, or work through the returned pointer.
	template <typename T>
	T *
	make(const T &init)
	{
		auto p = std::make_shared<T>(init);
		keep_.push_back(p);
		return p.get();
	}
	// The slots start as null and the caller fills each of the n before packing. The count stored
	// in the message has to equal n, as the array does not carry its own length.
	template <typename T>
	T **
	array(size_t n)
	{
		auto p = std::make_shared<std::vector<T *>>(n, nullptr);
		keep_.push_back(p);
		return p->data();
	}
	// The string object itself lives on the heap, so the pointer holds even for short texts kept
	// inside the object. Zero bytes are preserved, but a caller with binary data has to record the
	// length itself.
	char *
	copy(std::string s)
	{
		auto p = std::make_shared<std::string>(std::move(s));
		keep_.push_back(p);
		return p->data();
	}

private:
	// shared_ptr<void> remembers how to destroy the type it was made from, which lets one list own
	// messages, pointer arrays and strings alike.
	std::vector<std::shared_ptr<void>> keep_;
};

// State of a single serialization. The id tables fill up as a side effect of building messages, so
// the sections that write those tables out have to come after the messages that refer to them.
struct Writer {
	vkif_handle_t *h;
	vexlund_t *vx;
	unsigned flags;
	Arena arena;

	uint64_t global_sym_id = 1;
	// The keys are views of the caller's strings, not copies: those strings must neither change
	// nor go away while the Writer is in use. sym_order keeps the names in order of first sight,
	// which the hash map does not, and so makes the output order repeatable.
	std::unordered_map<std::string_view, symbol_data> sym_lut;
	std::vector<const char *> sym_order;
	uint64_t sym_n_bytes = 0;

	uint64_t global_var_id = 1;
	std::unordered_map<std::string_view, uint64_t> var_lut;
	std::vector<const char *> var_order;

	// Packed late in write(), because its table of variable texts is only complete after the other
	// messages are built. Until then it holds borrowed pointers into vx and into the arena.
	Metadata md = METADATA__INIT;
	std::vector<SummaryThread *> summary_fault, summary_other;
	std::vector<VerboseThread *> verbose_fault, verbose_other;
	GlobalList globals = GLOBAL_LIST__INIT;

	// Indexed by section id, in step with header.section_table. A string left empty is a section
	// of length 0, for which write() puts out no bytes.
	std::string buf[VKIF_SECTION_MAX];
	vkif_header_t header = {};

	// Gives equal names one id, compared by content and not by pointer. A repeated name keeps the
	// flag of its first lookup: if "main" enters as id 1 from a fault thread, a later lookup with
	// fault false returns 1 and leaves the flag set. The name must not be null; callers test for
	// that and use 0.
	uint64_t
	lookup_symbol(const char *symbol, bool fault)
	{
		auto it = sym_lut.find(symbol);
		if (it != sym_lut.end())
			return it->second.id;
		uint64_t id = global_sym_id++;
		sym_lut.emplace(symbol, symbol_data{id, fault});
		sym_order.push_back(symbol);
		sym_n_bytes += std::strlen(symbol) + 10;
		return id;
	}

	// Shares one id among equal texts, as lookup_symbol() does, but accepts null and answers 0 for
	// it. An empty string is not null and gets an id of its own.
	uint64_t
	lookup_variable_string(const char *s)
	{
		if (s == nullptr)
			return 0;
		auto it = var_lut.find(s);
		if (it != var_lut.end())
			return it->second;
		uint64_t id = global_var_id++;
		var_lut.emplace(s, id);
		var_order.push_back(s);
		return id;
	}

	bool populate_stats();
	bool populate_vexlund();
	void populate_thread(
	    SummaryThread *sm, VerboseThread *vm, vostrak_thread_t *t);
	Variable *populate_variable(variable_t *v);
	VariableData *populate_variable_data(mm_variable_t *n);
	GlobalList *populate_globals(const global_variables_t *gv);
	bool protobuf_section(vkif_section_id_t id, const ProtobufCMessage *m);
	bool encode(const ProtobufCMessage *m, bool compress, std::string *out,
	    uint64_t *uncompressed_len);
	void raw_sections();
	void summary_section();
	bool verbose_section();
	bool chained_files(std::vector<vkif_section_t> *entries,
	    std::vector<std::string> *data);
	bool chained_logs(std::vector<vkif_section_t> *entries,
	    std::vector<std::string> *data);
	bool write();
};

// Packs the message into a string of exactly its packed size, then compresses it if both the
// caller and the configuration ask for it. The uncompressed length is reported either way. The
// only false answer is a failed compression, so a call with compress false always succeeds.
bool
Writer::encode(const ProtobufCMessage *m, bool compress, std::string *out,
    uint64_t *uncompressed_len)
{
	std::string plain(protobuf_c_message_get_packed_size(m), '\0');
	protobuf_c_message_pack(m, reinterpret_cast<uint8_t *>(plain.data()));
	if (uncompressed_len != nullptr)
		*uncompressed_len = plain.size();
	if (!compress ||
	    vkif_config_get()->compression == VKIF_COMPRESSION_NONE) {
		*out = std::move(plain);
		return true;
	}
	void *c = nullptr;
	uint64_t n = compress_buffer(plain.data(), plain.size(), &c);
	if (n == 0)
		return false;
	// The compressor's buffer is copied into the string and then released through the library's
	// own allocator table, not with plain free().
	out->assign(static_cast<const char *>(c), n);
	vkif_mem()->free(c);
	return true;
}

bool
Writer::protobuf_section(vkif_section_id_t id, const ProtobufCMessage *m)
{
	// Compression and format are set before the test for an empty message, so that an empty
	// section still has a complete table entry, with len left at 0.
	vkif_section_t &sd = header.section_table[id];
	sd.compression = vkif_config_get()->compression;
	sd.format = VKIF_FORMAT_PROTOBUF;
	// An empty message is an empty section: a compressed empty stream
	// would decode to nothing, which readers take for a failure.
	if (protobuf_c_message_get_packed_size(m) == 0)
		return true;
	if (!encode(m, true, &buf[id], nullptr)) {
		// Just three sections are built through this method, which is why the last branch can name
		// the annotations without testing the id. A fourth one would need its own name here.
		VKIF_LOG(VOSTRAK_ERR, "failed to compress %s.",
		    id == VKIF_SECTION_METADATA     ? "metadata"
		        : id == VKIF_SECTION_MEMMAP ? "memmap"
		                                    : "annotations");
		return false;
	}
	sd.len = buf[id].size();
	return true;
}

bool
Writer::populate_stats()
{
	// A reference is enough: md keeps pointers taken from st, and they are read only when the
	// metadata section is packed near the end of write().
	const vostrak_stat_t &st = vx->st;
	md.pid = static_cast<uint64_t>(vx->pid);
	md.path = vx->path;
	md.state = st.state;
	md.ppid = static_cast<uint64_t>(st.pid.parent);
	md.tpid = static_cast<uint64_t>(st.pid.tracer);
	md.ruid = st.credential.ruid;
	md.euid = st.credential.euid;
	md.suid = st.credential.suid;
	md.fuid = st.credential.fuid;
	md.rgid = st.credential.rgid;
	md.egid = st.credential.egid;
	md.sgid = st.credential.sgid;
	md.fgid = st.credential.fgid;
	md.n_fd = st.n_fd;
	md.vm_peak = st.vm.peak;
	md.vm_size = st.vm.size;
	md.vm_locked = st.vm.locked;
	md.vm_rss_peak = st.vm.rss_peak;
	md.vm_rss = st.vm.rss;
	md.vm_stack = st.vm.stack;
	md.vm_sh = st.vm.sh;
	md.vm_pte = st.vm.pte;
	md.vm_swap = st.vm.swap;
	md.cs_voluntary = st.context_switch.voluntary;
	md.cs_nonvoluntary = st.context_switch.nonvoluntary;
	md.mem_total = st.mem.total;
	md.mem_free = st.mem.free;
	md.mem_buffers = st.mem.buffers;
	md.mem_cached = st.mem.cached;
	md.swap_cached = st.mem.swap_cached;
	md.mem_active = st.mem.active;
	md.mem_inactive = st.mem.inactive;
	md.swap_total = st.mem.swap_total;
	md.swap_free = st.mem.swap_free;
	md.mem_dirty = st.mem.dirty;
	md.mem_writeback = st.mem.writeback;
	md.mem_slab = st.mem.slab;
	md.vmalloc_total = st.mem.vmalloc_total;
	md.vmalloc_used = st.mem.vmalloc_used;
	md.vmalloc_chunk = st.mem.vmalloc_chunk;
	md.cpu_user = st.cpu.user;
	md.cpu_nice = st.cpu.nice;
	md.cpu_kernel = st.cpu.kernel;
	md.cpu_idle = st.cpu.idle;
	md.cpu_iowait = st.cpu.iowait;
	md.cpu_irq = st.cpu.irq;
	md.cpu_softirq = st.cpu.softirq;
	md.ctxts = st.cpu.ctxts;
	md.boot_time = st.cpu.boot_time;
	md.n_processes = st.cpu.n_processes;
	md.procs_running = st.cpu.procs_running;
	md.procs_blocked = st.cpu.procs_blocked;
	md.uname_sysname = const_cast<char *>(st.uname.sysname);
	md.uname_nodename = const_cast<char *>(st.uname.nodename);
	md.uname_release = const_cast<char *>(st.uname.release);
	md.uname_version = const_cast<char *>(st.uname.version);
	md.uname_machine = const_cast<char *>(st.uname.machine);
	md.uname_domainname = const_cast<char *>(st.uname.domainname);
	// The has_ members decide whether protobuf-c writes an optional field. Without them the values
	// set here would be dropped silently.
	if (vx->fault.set) {
		md.has_fault_address = md.has_fault_set = true;
		md.fault_address = vx->fault.address;
		md.fault_set = true;
	}
	md.n_fdinfo = st.fdinfo.num;
	md.fdinfo = arena.array<Metadata__FdinfoEntry>(st.fdinfo.num);
	for (size_t i = 0; i < st.fdinfo.num; i++) {
		const vk_fdinfo_t &fi = st.fdinfo.data[i];
		Metadata__FdinfoEntry e = METADATA__FDINFO_ENTRY__INIT;
		e.fd = static_cast<int32_t>(fi.fd);
		e.path = text(fi.path);
		e.pos = fi.pos;
		e.perms = fi.flags;
		e.type = fi.type;
		e.proto = fi.proto;
		// Both buffers are fresh and empty for each descriptor, so one that is no IP socket gets
		// empty addresses and not those of the entry before. The IPv6 length also covers the
		// shorter IPv4 texts.
		char src[INET6_ADDRSTRLEN] = "", dst[INET6_ADDRSTRLEN] = "";
		// The range tests rely on the enum keeping the IPv4 protocols together from TCP4 to RAW4,
		// and the IPv6 ones from TCP6 to RAW6. A value outside both ranges gets neither addresses
		// nor ports.
		if (fi.proto >= TCP4 && fi.proto <= RAW4) {
			build_inet4_string(
			    &fi.socket.ipv4.src_addr, src, sizeof src);
			build_inet4_string(
			    &fi.socket.ipv4.dst_addr, dst, sizeof dst);
			e.src_port = fi.socket.ipv4.src_port;
			e.dst_port = fi.socket.ipv4.dst_port;
		} else if (fi.proto >= TCP6 && fi.proto <= RAW6) {
			build_inet6_string(
			    &fi.socket.ipv6.src_addr, src, sizeof src);
			build_inet6_string(
			    &fi.socket.ipv6.dst_addr, dst, sizeof dst);
			e.src_port = fi.socket.ipv6.src_port;
			e.dst_port = fi.socket.ipv6.dst_port;
		} else if (fi.proto == UNIX) {
			e.unix_domain_path = text(fi.unix_domain.path);
			e.unix_domain_proto = fi.unix_domain.protocol;
		}
		// The buffers end with this loop pass while the entry is packed much later, so the arena
		// has to hold copies.
		e.src_addr = arena.copy(src);
		e.dst_addr = arena.copy(dst);
		md.fdinfo[i] = arena.make(e);
	}
	// With no limits md.rlimit stays null and rlimit_set stays absent, so an empty list is not
	// written as a message of its own.
	if (st.rlimits.num > 0) {
		Metadata__RlimitMd r = METADATA__RLIMIT_MD__INIT;
		r.infinity = st.rlim_infinity;
		r.n_rlimits = st.rlimits.num;
		r.rlimits = arena.array<Metadata__RlimitEntry>(st.rlimits.num);
		for (size_t i = 0; i < st.rlimits.num; i++) {
			const vk_rlimits_t &l = st.rlimits.data[i];
			Metadata__RlimitEntry e = METADATA__RLIMIT_ENTRY__INIT;
			e.key = text(l.key);
			e.unit = text(l.unit);
			e.rlim_cur = l.rlim_cur;
			e.rlim_max = l.rlim_max;
			e.has_utilization = l.utilization.exists;
			e.utilization = l.utilization.value;
			r.rlimits[i] = arena.make(e);
		}
		md.rlimit = arena.make(r);
		md.has_rlimit_set = md.rlimit_set = true;
	}
	return true;
}

// Builds the message for one value node, used both for nodes in the memory map section and for
// those stored inside a variable. Texts go out as ids, and the type decides how many raw bytes of
// the value follow. Each call may add to var_lut, so all calls have to come before the metadata
// section is built.
VariableData *
Writer::populate_variable_data(mm_variable_t *n)
{
	VariableData d = VARIABLE_DATA__INIT;
	d.id = n->id;
	d.vx_type = n->value.vx_type;
	d.vx_hint = static_cast<uint32_t>(n->value.vx_hint);
	d.address = n->address;
	d.type_id = lookup_variable_string(n->type);
	d.data_id = lookup_variable_string(n->value.str);
	// The node's own byte count is only the starting point. The type may replace it, the string
	// hint may clear it, and the size of the union limits it last.
	size_t len = n->n_bytes;
	switch (n->value.vx_type) {
	case VOSTRAK_VX_TUPLE:
	case VOSTRAK_VX_ARRAY:
	case VOSTRAK_VX_BOTTOM:
	case VOSTRAK_VX_FUNCTION:
		len = 0;
		break;
	// These types are written as 8 bytes whatever n_bytes says: a node with n_bytes 4 still yields
	// a buffer of 8.
	case VOSTRAK_VX_LL:
	case VOSTRAK_VX_ULL:
	case VOSTRAK_VX_ENUM:
		len = 8;
		break;
	default:
		break;
	}
	// The text already travels through data_id, so no raw bytes are written for it. This comes
	// after the switch because it has to override the fixed 8 as well.
	if (n->value.vx_hint & VOSTRAK_HINT_STRING)
		len = 0;
	// The value union holds at most 32 bytes.
	if (len > sizeof n->value.value)
		len = sizeof n->value.value;
	d.buffer.len = len;
	// The explicit length matters: value bytes may contain zeros, and a string built from the bare
	// pointer would stop at the first one.
	d.buffer.data = reinterpret_cast<uint8_t *>(arena.copy(
	    std::string(reinterpret_cast<const char *>(&n->value.value), len)));
	return arena.make(d);
}

// Stores the value in one of two ways. A node that belongs to a memory map entry is only named by
// memmap_id, as write() puts the node itself in the memory map section; a node without an entry is
// embedded in the variable.
Variable *
Writer::populate_variable(variable_t *v)
{
	Variable m = VARIABLE__INIT;
	m.id = v->id;
	m.name_id = lookup_variable_string(v->name);
	mm_variable_t *n = v->node;
	m.memmap_id = n != nullptr && n->entry != nullptr ? n->id : 0;
	m.resolved = (v->state & VOSTRAK_VARIABLE_RESOLVED) != 0;
	if (!m.resolved && v->error != nullptr) {
		m.error = v->error;
		m.has_error_set = true;
		m.error_set = false;
	}
	m.offset = v->offset;
	m.depth = v->depth;
	if (n != nullptr && n->entry == nullptr)
		m.node = populate_variable_data(n);
	else if (n == nullptr) {
		// A variable with no node still gets an embedded one. Its texts are null, so type_id and
		// data_id both come out as 0, and its memmap_id is 0 too.
		mm_variable_t empty = {};
		m.node = populate_variable_data(&empty);
	}
	return arena.make(m);
}

// Builds a tree of object files, compilation units and variables, for a single thread as well as
// for the whole process. Each level is stored in the arena only after its fields are set, because
// make() takes a copy at that moment.
GlobalList *
Writer::populate_globals(const global_variables_t *gv)
{
	GlobalList list = GLOBAL_LIST__INIT;
	list.n_objects = gv->objects.num;
	list.objects = arena.array<GlobalList__ObjectFile>(gv->objects.num);
	for (size_t i = 0; i < gv->objects.num; i++) {
		auto *o = static_cast<global_variable_object_t *>(
		    gv->objects.data[i]);
		GlobalList__ObjectFile of = GLOBAL_LIST__OBJECT_FILE__INIT;
		of.name = text(o->name);
		of.n_cus = o->cus.num;
		of.cus = arena.array<GlobalList__ObjectFile__Cu>(o->cus.num);
		for (size_t j = 0; j < o->cus.num; j++) {
			auto *u =
			    static_cast<global_variable_cu_t *>(o->cus.data[j]);
			GlobalList__ObjectFile__Cu cu =
			    GLOBAL_LIST__OBJECT_FILE__CU__INIT;
			cu.name = text(u->name);
			cu.n_variables = u->variables.num;
			cu.variables = arena.array<Variable>(u->variables.num);
			for (size_t k = 0; k < u->variables.num; k++)
				cu.variables[k] =
				    populate_variable(static_cast<variable_t *>(
				        u->variables.data[k]));
			of.cus[j] = arena.make(cu);
		}
		list.objects[i] = arena.make(of);
	}
	return arena.make(list);
}

// Fills both messages in place. vm is null when no variables are wanted, and sm is required. The
// frame lists are linked and carry no count here, so frames are gathered in vectors first and
// copied to an arena array once the number is known.
void
Writer::populate_thread(
    SummaryThread *sm, VerboseThread *vm, vostrak_thread_t *t)
{
	sm->tid = static_cast<uint64_t>(t->tid);
	sm->has_pid = true;
	sm->pid = static_cast<uint64_t>(t->pid);
	sm->id = t->id;
	sm->fault = t->fault;
	sm->has_flags = true;
	sm->flags = static_cast<uint32_t>(t->flags);
	SummaryThread__Stat st = SUMMARY_THREAD__STAT__INIT;
	st.name = text(t->st.name);
	st.state = t->st.state;
	sm->st = arena.make(st);
	if (vm != nullptr) {
		vm->tid = static_cast<uint64_t>(t->tid);
		vm->id = t->id;
		if (t->variables.n_variable > 0)
			vm->variables = populate_globals(&t->variables);
	}

	std::vector<SummaryThread__Frame *> frames;
	std::vector<VerboseThread__Frame *> vframes;
	for (frame_t *f = t->vexlund; f != nullptr; f = f->linkage) {
		SummaryThread__Frame s = SUMMARY_THREAD__FRAME__INIT;
		s.r_s = f->r_s;
		s.r_address = f->resolver.address;
		s.fault = (f->flags & VOSTRAK_FRAME_FAULT) != 0;
		// The verbose frame below repeats this id. It is what ties the two together, since the
		// verbose list leaves out frames without variables and positions do not match.
		s.id = f->id;
		s.is_inline = (f->flags & VOSTRAK_FRAME_INLINE) != 0;
		s.has_is_guessed = true;
		s.is_guessed = (f->flags & VOSTRAK_FRAME_GUESSED) != 0;
		s.has_is_tailcall = (f->flags & VOSTRAK_FRAME_TAILCALL) != 0;
		s.is_tailcall = s.has_is_tailcall;
		s.decl_line = static_cast<uint32_t>(f->decl_line);
		s.basename = text(f->basename);
		// The flag passed is the thread's, not the frame's: every symbol first seen in a fault
		// thread's user frames is marked, not just the one at the faulting frame.
		s.symbol_id = f->symbol != nullptr
		    ? lookup_symbol(f->symbol, t->fault)
		    : 0;
		if (f->r_s & VOSTRAK_RS_SOURCE) {
			s.directory = text(f->directory);
			s.path = text(f->path);
			s.line_num = f->line;
		}
		s.instruction = text(f->instruction);
		// This is the Writer's flags member, given by the caller of vkif_serialize(), and not the
		// flags of the frame. When registers are left out, n_regs stays 0.
		if (!(flags & VKIF_SERIALIZE_NO_REGISTERS)) {
			s.reg_fp = f->registers.fp;
			s.reg_sp = f->registers.sp;
			s.reg_ip = f->registers.ip;
			s.n_regs = kSummaryRegisters;
			s.regs = arena.array<SummaryThread__Frame__GpReg>(
			    kSummaryRegisters);
			// A register that was not captured is still written, with set false, so that an
			// entry's position in the array remains its register number.
			for (unsigned r = 0; r < kSummaryRegisters; r++) {
				const gp_register_t &g = f->registers.gps[r];
				SummaryThread__Frame__GpReg reg =
				    SUMMARY_THREAD__FRAME__GP_REG__INIT;
				reg.name = text(g.name);
				reg.value = g.value;
				reg.has_set = true;
				reg.set = g.set;
				s.regs[r] = arena.make(reg);
			}
		}
		if (f->si.num > 0) {
			s.has_sig_no = s.has_sig_code = s.has_sig_addr =
			    s.has_sig_pid = s.has_sig_uid = true;
			s.sig_no = f->si.num;
			s.sig_code = f->si.code;
			s.sig_addr = f->si.addr;
			s.sig_pid = f->si.pid;
			s.sig_uid = f->si.uid;
		}
		frames.push_back(arena.make(s));

		// The summary frame is already stored at this point, so skipping here only leaves the
		// frame out of the verbose list. With frames 0, 1 and 2 and variables only in 1, the
		// summary has three frames and the verbose thread one.
		if (vm == nullptr || !(f->r_s & VOSTRAK_RS_VARIABLES))
			continue;
		VerboseThread__Frame v = VERBOSE_THREAD__FRAME__INIT;
		v.id = f->id;
		std::vector<Variable *> vars;
		for (variable_t *var = f->variables; var != nullptr;
		     var = var->linkage)
			vars.push_back(populate_variable(var));
		v.n_variables = vars.size();
		v.variables = arena.array<Variable>(vars.size());
		std::copy(vars.begin(), vars.end(), v.variables);
		vframes.push_back(arena.make(v));
	}
	sm->n_frames = frames.size();
	sm->frames = arena.array<SummaryThread__Frame>(frames.size());
	std::copy(frames.begin(), frames.end(), sm->frames);
	if (vm != nullptr) {
		vm->n_frames = vframes.size();
		vm->frames = arena.array<VerboseThread__Frame>(vframes.size());
		std::copy(vframes.begin(), vframes.end(), vm->frames);
	}

	std::vector<SummaryThread__Kframe *> kframes;
	// Kernel frames carry only address and symbol. Their symbols are looked up with fault false,
	// even in a fault thread, though a name already entered with the flag set keeps it.
	for (frame_t *f = t->kvexlund; f != nullptr; f = f->linkage) {
		SummaryThread__Kframe k = SUMMARY_THREAD__KFRAME__INIT;
		k.r_s = f->r_s;
		k.id = f->id;
		k.r_address = f->resolver.address;
		k.symbol_id =
		    f->symbol != nullptr ? lookup_symbol(f->symbol, false) : 0;
		kframes.push_back(arena.make(k));
	}
	sm->n_k_frames = kframes.size();
	sm->k_frames = arena.array<SummaryThread__Kframe>(kframes.size());
	std::copy(kframes.begin(), kframes.end(), sm->k_frames);
}

// Collects everything taken from vx into messages: metadata, threads and globals. The metadata is
// still incomplete on return, as write() adds the table of variable texts later.
bool
Writer::populate_vexlund()
{
	if (!populate_stats()) {
		VKIF_LOG(VOSTRAK_ERR, "failed to populate stats.");
		return false;
	}
	md.application_name = text(vx->application_name);
	md.max_variable_depth = vx->max_variable_depth;
	md.n_pmap = vx->pmap.num;
	md.pmap = arena.array<Metadata__PmapEntry>(vx->pmap.num);
	for (size_t i = 0; i < vx->pmap.num; i++) {
		auto *e = static_cast<pmap_entry_t *>(vx->pmap.data[i]);
		Metadata__PmapEntry p = METADATA__PMAP_ENTRY__INIT;
		p.base_addr = e->base;
		p.length = e->length;
		p.mode = e->mode;
		p.path = text(e->path);
		md.pmap[i] = arena.make(p);
	}
	// Flattens each classifier and label into parent and child pairs. A classifier with three
	// objects gives three entries with the same parent; one with no objects gives none here, but
	// raw_sections() still writes its name.
	std::vector<Metadata__Ref *> cids, lids;
	for (size_t i = 0; i < vx->classifiers.num; i++) {
		auto *c = static_cast<classifier_t *>(vx->classifiers.data[i]);
		for (size_t j = 0; j < c->objects.num; j++) {
			Metadata__Ref r = METADATA__REF__INIT;
			r.parent = text(c->name);
			r.child = c->objects.data[j];
			cids.push_back(arena.make(r));
		}
	}
	for (size_t i = 0; i < vx->labels.num; i++) {
		auto *l = static_cast<label_t *>(vx->labels.data[i]);
		for (size_t j = 0; j < l->objects.num; j++) {
			Metadata__Ref r = METADATA__REF__INIT;
			r.parent = text(l->name);
			r.child = l->objects.data[j];
			lids.push_back(arena.make(r));
		}
	}
	md.n_cids = cids.size();
	md.cids = arena.array<Metadata__Ref>(cids.size());
	std::copy(cids.begin(), cids.end(), md.cids);
	md.n_lids = lids.size();
	md.lids = arena.array<Metadata__Ref>(lids.size());
	std::copy(lids.begin(), lids.end(), md.lids);
	if (vx->sig != nullptr)
		md.sig_key = text(vx->sig->key);

	// verbose_section() tests the same field. The two have to agree, or verbose messages would be
	// built and never written, or a section written with no threads in it.
	const bool verbose = vx->max_variable_depth != 0;
	// Fault threads come first, so a symbol shared by both kinds of thread is normally entered
	// from a fault thread and gets its flag from there. The order also determines the ids that are
	// handed out.
	struct {
		vostrak_thread_t *head;
		uint64_t n;
		std::vector<SummaryThread *> *sm;
		std::vector<VerboseThread *> *vm;
		const char *what;
	} lists[] = {{vx->thread.fault, vx->thread.n_fault, &summary_fault,
	                 &verbose_fault, "fault"},
	    {vx->thread.other, vx->thread.n_other, &summary_other,
	        &verbose_other, "other"}};
	for (auto &l : lists) {
		VKIF_LOG(VOSTRAK_DEBUG, "populating %s threads: %lu", l.what,
		    static_cast<unsigned long>(l.n));
		for (vostrak_thread_t *t = l.head; t != nullptr;
		     t = t->linkage) {
			// The INIT macros are brace lists, from which a template cannot deduce its type, so
			// named objects are needed to pass them to make().
			const SummaryThread s0 = SUMMARY_THREAD__INIT;
			const VerboseThread v0 = VERBOSE_THREAD__INIT;
			SummaryThread *sm = arena.make(s0);
			VerboseThread *vm = verbose ? arena.make(v0) : nullptr;
			populate_thread(sm, vm, t);
			l.sm->push_back(sm);
			if (vm != nullptr)
				l.vm->push_back(vm);
			VKIF_LOG(VOSTRAK_DEBUG, "Thread:%d populated", t->tid);
		}
	}
	// Copies only the top message; its arrays stay in the arena. This also runs when the variable
	// depth is 0, so the names of globals enter var_lut even though no verbose section is written.
	globals = *populate_globals(&vx->variables);
	return true;
}

// Writes the sections that are plain bytes and not protobuf messages. It must run after the last
// lookup_symbol() call, or symbols would be missing from the table that frames refer to. Numbers
// are written in the machine's own byte order.
void
Writer::raw_sections()
{
	auto put64 = [](std::string &b, uint64_t v) {
		b.append(reinterpret_cast<const char *>(&v), sizeof v);
	};
	// A null text still produces its terminator, so the fields of a record keep their places: key
	// "a" with a null value becomes the bytes a, NUL, NUL.
	auto put_text = [](std::string &b, const char *s) {
		b.append(s != nullptr ? s : "");
		b.push_back('\0');
	};
	std::string &sym = buf[VKIF_SECTION_SYMBOLS];
	for (const char *s : sym_order) {
		const symbol_data &d = sym_lut[s];
		vkif_symbol_header_t sh = {
		    d.id, d.fault ? uint8_t(1) : uint8_t(0)};
		sym.append(reinterpret_cast<const char *>(&sh), sizeof sh);
		put_text(sym, s);
	}
	for (size_t i = 0; i < vx->kv_strings.num; i++) {
		auto *k = static_cast<kv_t *>(vx->kv_strings.data[i]);
		if (k->key == nullptr)
			continue;
		put_text(buf[VKIF_SECTION_KV_STRINGS], k->key);
		put_text(buf[VKIF_SECTION_KV_STRINGS], k->value.s);
	}
	// Each record is the key, its NUL, and then 8 raw bytes. The number may itself contain zero
	// bytes, so it has to be read by size and not by looking for a terminator.
	for (size_t i = 0; i < vx->kv_ints.num; i++) {
		auto *k = static_cast<kv_t *>(vx->kv_ints.data[i]);
		if (k->key == nullptr)
			continue;
		put_text(buf[VKIF_SECTION_KV_INTS], k->key);
		put64(buf[VKIF_SECTION_KV_INTS], k->value.i);
	}
	for (size_t i = 0; i < vx->tags.num; i++)
		put_text(buf[VKIF_SECTION_TAGS],
		    static_cast<const char *>(vx->tags.data[i]));
	for (size_t i = 0; i < vx->classifiers.num; i++) {
		auto *c = static_cast<classifier_t *>(vx->classifiers.data[i]);
		buf[VKIF_SECTION_CLASSIFIERS].append(c->name, c->nlen);
	}
	// A label is its name, an 8-byte data length, and then the data. With nlen 5 and dlen 3 that
	// makes 5 + 8 + 3 = 16 bytes. Unlike put_text(), this adds no terminator to the name.
	for (size_t i = 0; i < vx->labels.num; i++) {
		auto *l = static_cast<label_t *>(vx->labels.data[i]);
		std::string &b = buf[VKIF_SECTION_LABELS];
		b.append(l->name, l->nlen);
		put64(b, l->dlen);
		b.append(reinterpret_cast<const char *>(l->data), l->dlen);
	}
	if (vx->sig != nullptr && vx->sig->json != nullptr)
		put_text(buf[VKIF_SECTION_SIGNATURE_JSON], vx->sig->json);
	// The lengths are taken only now, after the last append. Bytes added to one of these buffers
	// later would not be counted in its table entry.
	for (unsigned id : {VKIF_SECTION_SIGNATURE_JSON, VKIF_SECTION_SYMBOLS,
	         VKIF_SECTION_CLASSIFIERS, VKIF_SECTION_LABELS,
	         VKIF_SECTION_TAGS, VKIF_SECTION_KV_STRINGS,
	         VKIF_SECTION_KV_INTS}) {
		vkif_section_t &sd = header.section_table[id];
		sd.compression = VKIF_COMPRESSION_NONE;
		sd.format = VKIF_FORMAT_RAW;
		sd.len = buf[id].size();
	}
}

// A thread section: its header, the fault extents, the other extents, the
// globals entry when there is one, then the blobs in the same order.
std::string
thread_section(const std::vector<std::pair<pid_t, std::string>> &fault,
    const std::vector<std::pair<pid_t, std::string>> &other,
    const std::vector<uint64_t> &uncompressed, const std::string *globals,
    uint8_t globals_compression)
{
	// header_len is also the offset of the first blob, counted from the start of the section. If
	// it were 200, blobs of 40 and 60 bytes would get offsets 200 and 240, and the globals 300.
	// The sum has to match what is appended to head exactly, so VKIF_SECTION_SIZE must equal the
	// size of vkif_section_t.
	vkif_vx_section_header_t h = {};
	h.n_fault_threads = fault.size();
	h.n_other_threads = other.size();
	h.header_len = sizeof h +
	    sizeof(vkif_vx_section_t) * (fault.size() + other.size()) +
	    (globals != nullptr ? VKIF_SECTION_SIZE : 0);
	std::string head(reinterpret_cast<const char *>(&h), sizeof h);
	std::string data;
	uint64_t offset = h.header_len;
	// Runs on across both lists: the uncompressed lengths form a single list, fault threads first
	// and the others after them, and callers must build it in that order.
	size_t k = 0;
	for (const auto *list : {&fault, &other}) {
		for (const auto &[tid, blob] : *list) {
			vkif_vx_section_t e = {static_cast<uint64_t>(tid),
			    offset, blob.size(), uncompressed[k++]};
			head.append(
			    reinterpret_cast<const char *>(&e), sizeof e);
			offset += blob.size();
			data += blob;
		}
	}
	// Reached after the last thread blob, so offset already points just past it, which is where
	// the globals are appended.
	if (globals != nullptr) {
		vkif_section_t g = {VKIF_SECTION_VERBOSE_GLOBAL,
		    globals_compression, VKIF_FORMAT_RAW, offset,
		    globals->size()};
		head.append(reinterpret_cast<const char *>(&g), sizeof g);
		data += *globals;
	}
	return head + data;
}

// Writes every thread uncompressed, which allows a summary to be read without decoding. The stored
// and the uncompressed length of an extent are therefore the same.
void
Writer::summary_section()
{
	std::vector<std::pair<pid_t, std::string>> blobs[2];
	std::vector<uint64_t> lens;
	const std::vector<SummaryThread *> *lists[] = {
	    &summary_fault, &summary_other};
	for (int i = 0; i < 2; i++) {
		for (SummaryThread *t : *lists[i]) {
			std::string b;
			uint64_t n = 0;
			// The result can be ignored because without compression encode() has no way to return
			// false.
			encode(&t->base, false, &b, &n);
			lens.push_back(n);
			blobs[i].emplace_back(static_cast<pid_t>(t->tid), b);
		}
	}
	buf[VKIF_SECTION_VX_SUMMARY] =
	    thread_section(blobs[0], blobs[1], lens, nullptr, 0);
	vkif_section_t &sd = header.section_table[VKIF_SECTION_VX_SUMMARY];
	sd.compression = VKIF_COMPRESSION_NONE;
	sd.format = VKIF_FORMAT_PROTOBUF;
	sd.len = buf[VKIF_SECTION_VX_SUMMARY].size();
}

// Like summary_section(), but each thread is compressed on its own, so one can be decoded without
// the others. A single failure gives up the whole write.
bool
Writer::verbose_section()
{
	vkif_section_t &sd = header.section_table[VKIF_SECTION_VX_VERBOSE];
	const uint8_t c = vkif_config_get()->compression;
	sd.compression = c;
	sd.format = VKIF_FORMAT_PROTOBUF;
	// Leaves a valid table entry of length 0 when no variables were collected.
	if (vx->max_variable_depth == 0)
		return true;
	std::vector<std::pair<pid_t, std::string>> blobs[2];
	std::vector<uint64_t> lens;
	const std::vector<VerboseThread *> *lists[] = {
	    &verbose_fault, &verbose_other};
	for (int i = 0; i < 2; i++) {
		for (VerboseThread *t : *lists[i]) {
			std::string b;
			uint64_t n = 0;
			if (!encode(&t->base, true, &b, &n)) {
				VKIF_LOG(VOSTRAK_ERR,
				    "failed to compress verbose thread.");
				return false;
			}
			lens.push_back(n);
			blobs[i].emplace_back(static_cast<pid_t>(t->tid), b);
		}
	}
	std::string g;
	// With no global objects the section has no globals entry at all, and header_len is shorter by
	// that entry.
	const bool with_globals = globals.n_objects > 0;
	if (with_globals && !encode(&globals.base, true, &g, nullptr)) {
		VKIF_LOG(VOSTRAK_ERR, "failed to compress global variables.");
		return false;
	}
	buf[VKIF_SECTION_VX_VERBOSE] = thread_section(
	    blobs[0], blobs[1], lens, with_globals ? &g : nullptr, c);
	sd.len = buf[VKIF_SECTION_VX_VERBOSE].size();
	return true;
}

// Succeeds only if exactly size bytes could be read. A file that has shrunk since its size was
// recorded is refused; one that has grown is cut at the recorded size, so the content always
// matches the size stored beside it.
bool
read_whole(const char *path, uint64_t size, std::string *out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	out->assign(size, '\0');
	uint64_t got = 0;
	while (got < size) {
		ssize_t n = read(fd, out->data() + got, size - got);
		if (n < 0 && errno == EINTR)
			continue;
		// End of file and a read error both end the loop; the comparison at the end turns either
		// into a failure if bytes are still missing.
		if (n <= 0)
			break;
		got += static_cast<uint64_t>(n);
	}
	close(fd);
	return got == size;
}

// Adds one record for each attached file. A file that cannot be read or compressed is logged and
// left out, so it does not cost the rest of the output.
bool
Writer::chained_files(
    std::vector<vkif_section_t> *entries, std::vector<std::string> *data)
{
	const uint8_t c = vkif_config_get()->compression;
	for (size_t i = 0; i < vx->attached_files.num; i++) {
		auto *f =
		    static_cast<vostrak_file_t *>(vx->attached_files.data[i]);
		// Nothing of it is known but its name; its name is no path to
		// read here.
		if (f == nullptr || (f->flags & VOSTRAK_FILE_DAMAGED))
			continue;
		// The record is name, NUL, link target, NUL, the metadata struct, and the content. Without
		// a link both NULs are still there: name "a.txt" takes 6 bytes, the empty link 1, and the
		// metadata begins at byte 7.
		std::string record(text(f->name));
		record.push_back('\0');
		if (f->link != nullptr)
			record += f->link;
		record.push_back('\0');
		record.append(
		    reinterpret_cast<const char *>(&f->md), sizeof f->md);
		// Content already in memory is preferred; otherwise the file's name is opened as a path.
		// In both cases md.size gives the length.
		if (f->data != nullptr) {
			record.append(reinterpret_cast<const char *>(f->data),
			    f->md.size);
		} else {
			std::string content;
			if (f->name == nullptr ||
			    !read_whole(f->name, f->md.size, &content)) {
				VKIF_LOG(VOSTRAK_ERR,
				    "failed to copy attached file '%s'",
				    text(f->name));
				continue;
			}
			record += content;
		}
		// The record is compressed as a whole, so name and metadata can only be read after
		// decoding it.
		if (c != VKIF_COMPRESSION_NONE) {
			void *out = nullptr;
			uint64_t n =
			    compress_buffer(record.data(), record.size(), &out);
			if (n == 0) {
				VKIF_LOG(VOSTRAK_ERR,
				    "failed to compress attached file '%s'",
				    text(f->name));
				continue;
			}
			record.assign(static_cast<const char *>(out), n);
			vkif_mem()->free(out);
		}
		// entries and data grow together, and write() pairs them by index. The size has to be read
		// before the next line moves the record away.
		entries->push_back({VKIF_SECTION_CHAIN_FILE, c, VKIF_FORMAT_RAW,
		    0, record.size()});
		data->push_back(std::move(record));
	}
	return true;
}

bool
Writer::chained_logs(
    std::vector<vkif_section_t> *entries, std::vector<std::string> *data)
{
	const ring_buffer_t *ring = vostrak_logs_get();
	if (ring->buf_start == nullptr || ring->buf_end <= ring->buf_start)
		return true;
	// Oldest first: from `next` to the end, then from the start back to
	// `next`; NUL bytes separate the messages.
	std::vector<std::string> texts;
	std::string current;
	const char *p = ring->next != nullptr ? ring->next : ring->buf_start;
	const size_t span =
	    static_cast<size_t>(ring->buf_end - ring->buf_start);
	// Visits every byte of the ring once. With 8 bytes and next at index 5 the order is 5, 6, 7,
	// 0, 1, 2, 3, 4. The wrap is tested before the read, so next may also stand at the very end.
	for (size_t i = 0; i < span; i++) {
		if (p >= ring->buf_end)
			p = ring->buf_start;
		if (*p == '\0') {
			// A run of NULs, as in a part of the ring not yet used, adds no empty messages.
			if (!current.empty())
				texts.push_back(std::move(current));
			// A moved-from string has no guaranteed content, so it is cleared before the next
			// message is collected.
			current.clear();
		} else {
			current.push_back(*p);
		}
		p++;
	}
	// The last message may reach the end of the walk without a NUL behind it.
	if (!current.empty())
		texts.push_back(std::move(current));
	if (texts.empty())
		return true;
	Logs m = LOGS__INIT;
	m.n_set = texts.size();
	m.set = arena.array<Logs__LogEntry>(texts.size());
	for (size_t i = 0; i < texts.size(); i++) {
		Logs__LogEntry e = LOGS__LOG_ENTRY__INIT;
		e.text = arena.copy(texts[i]);
		m.set[i] = arena.make(e);
	}
	std::string out;
	if (!encode(&m.base, true, &out, nullptr)) {
		VKIF_LOG(VOSTRAK_ERR, "failed to compress logs.");
		VKIF_LOG(VOSTRAK_ERR, "failed to serialize logs");
		return false;
	}
	entries->push_back({VKIF_SECTION_CHAIN_LOGS,
	    static_cast<uint8_t>(vkif_config_get()->compression),
	    VKIF_FORMAT_PROTOBUF, 0, out.size()});
	data->push_back(std::move(out));
	return true;
}

// Builds every section in memory before the first vkif_write() call, so a failure while building
// leaves the handle without partial output from here. After that point, a failed write can leave
// an incomplete file.
bool
Writer::write()
{
	std::memcpy(header.magic, VKIF_MAGIC, 4);
	header.version = VKIF_VERSION;
	header.priority = vx->priority;
	header.time = static_cast<uint64_t>(vx->time);
	header.quality = vx->quality.score;
	if (vx->sig != nullptr)
		std::memcpy(header.sig, vx->sig->sha256, sizeof header.sig);
	std::memcpy(header.uuid, vx->uuid, sizeof header.uuid);
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++)
		header.section_table[i].id = static_cast<uint16_t>(i);

	if (!populate_vexlund()) {
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to populate metadata, vexlund or verbose.");
		return false;
	}
	summary_section();
	if (!verbose_section())
		return false;

	// Building these nodes also enters their type and data texts in var_lut, so this has to come
	// before the metadata. The message borrows the vector's storage, which must not grow again
	// before it is packed.
	Memmap mm = MEMMAP__INIT;
	std::vector<VariableData *> nodes;
	for (size_t i = 0; i < vostrak_mm_n_addresses(h); i++) {
		mm_address_t *e = vostrak_mm_address_at(h, i);
		for (mm_variable_t *n = e->vars; n != nullptr; n = n->mlinkage)
			nodes.push_back(populate_variable_data(n));
	}
	mm.n_map = nodes.size();
	mm.map = nodes.data();
	if (!protobuf_section(VKIF_SECTION_MEMMAP, &mm.base))
		return false;

	// Every text is in var_lut once the threads, globals and memory map
	// are populated.
	md.n_variable_lut = var_order.size();
	md.variable_lut = arena.array<Metadata__Vce>(var_order.size());
	for (size_t i = 0; i < var_order.size(); i++) {
		Metadata__Vce v = METADATA__VCE__INIT;
		// The order list and the map are filled together, so this finds an existing entry and
		// never creates one.
		v.id = var_lut[var_order[i]];
		v.name = const_cast<char *>(var_order[i]);
		md.variable_lut[i] = arena.make(v);
	}
	if (!protobuf_section(VKIF_SECTION_METADATA, &md.base))
		return false;

	Annotations an = ANNOTATIONS__INIT;
	std::vector<Annotations__Annotation *> as;
	for (size_t i = 0; i < vx->annotations.num; i++) {
		auto *a = static_cast<annotation_t *>(vx->annotations.data[i]);
		Annotations__Annotation m = ANNOTATIONS__ANNOTATION__INIT;
		m.id = a->obj_id;
		m.type = a->type;
		m.json = text(a->json);
		as.push_back(arena.make(m));
	}
	an.n_set = as.size();
	an.set = as.data();
	if (!protobuf_section(VKIF_SECTION_ANNOTATIONS, &an.base))
		return false;

	raw_sections();

	std::vector<vkif_section_t> chain;
	std::vector<std::string> chain_data;
	if (!chained_files(&chain, &chain_data) ||
	    !chained_logs(&chain, &chain_data))
		return false;

	// Needs every section and chain length to be final. It has to run before the header is
	// written, as the header goes out first and is not revisited.
	vkif_layout_compute(&header, chain.data(), chain.size());
	if (!vkif_write(h, &header, sizeof header)) {
		VKIF_LOG(VOSTRAK_ERR, "Failed to write header\n");
		return false;
	}
	// The sections follow one another in order of id, and this order has to stay in line with the
	// computed layout.
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++) {
		VKIF_LOG(VOSTRAK_DEBUG, "Section: %s = %lu bytes\n",
		    vkif_section_name(i),
		    static_cast<unsigned long>(header.section_table[i].len));
		if (!buf[i].empty() &&
		    !vkif_write(h, buf[i].data(), buf[i].size())) {
			VKIF_LOG(VOSTRAK_ERR, "failed to write message\n");
			return false;
		}
	}
	// Each chained section is its own header followed at once by its data, so the next header
	// begins right behind that data.
	for (size_t i = 0; i < chain.size(); i++) {
		if (!vkif_write(h, &chain[i], sizeof chain[i])) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to write chained section header");
			return false;
		}
		if (!vkif_write(
		        h, chain_data[i].data(), chain_data[i].size())) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to write chained section data");
			return false;
		}
	}
	return true;
}

} // namespace

// Returns false on any failure, including lack of memory in the containers used above; other
// exceptions are passed on. vx has to stay unchanged during the call, because messages and lookup
// tables point into it.
bool
vkif_serialize(vkif_handle_t *h, vexlund_t *vx, unsigned flags)
{
	try {
		// The braces fill the members in order of declaration, so h, vx and flags have to remain
		// the first three; the rest take their own initial values.
		Writer w{h, vx, flags};
		return w.write();
	} catch (const std::bad_alloc &) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate memory");
		return false;
	}
}
