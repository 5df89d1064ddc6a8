#include "minidump_builder.h"

#include <cstring>
#include <utility>

namespace synth {

namespace {

// Stream types, from the format's table.
constexpr uint32_t kThreadList = 3;
constexpr uint32_t kModuleList = 4;
constexpr uint32_t kMemoryList = 5;
constexpr uint32_t kException = 6;
constexpr uint32_t kSystemInfo = 7;
constexpr uint32_t kMemory64List = 9;
constexpr uint32_t kUnloadedModuleList = 14;
constexpr uint32_t kMiscInfo = 15;
constexpr uint32_t kMemoryInfoList = 16;
constexpr uint32_t kDumpkitInfo = 0x47670001;
constexpr uint32_t kAssertionInfo = 0x47670002;
constexpr uint32_t kLinuxMaps = 0x47670009;

// A zeroed record of a fixed size whose fields are placed at their offsets.
class Record {
public:
	Record(Endian endian, size_t size) : section_(endian)
	{
		section_.Fill(size);
	}
	Record &
	U16(size_t offset, uint16_t v)
	{
		section_.PutU16(offset, v);
		return *this;
	}
	Record &
	U32(size_t offset, uint32_t v)
	{
		section_.PutU32(offset, v);
		return *this;
	}
	Record &
	U64(size_t offset, uint64_t v)
	{
		section_.PutU64(offset, v);
		return *this;
	}
	// A 128-bit value: the high half's 8 bytes first.
	Record &
	U128(size_t offset, const synth::U128 &v)
	{
		section_.PutU64(offset, v.high);
		section_.PutU64(offset + 8, v.low);
		return *this;
	}
	Record &
	Raw(size_t offset, std::string_view bytes)
	{
		section_.PutBytes(offset, bytes);
		return *this;
	}
	Record &
	UTF16(size_t offset, std::u16string_view units, size_t max_units)
	{
		for (size_t i = 0; i < units.size() && i < max_units; i++)
			section_.PutU16(offset + 2 * i, units[i]);
		return *this;
	}
	const std::string &
	data() const
	{
		return section_.data();
	}

private:
	Section section_;
};

std::string
RawU32(uint32_t v, Endian endian)
{
	Section s(endian);
	s.U32(v);
	return s.data();
}

} // namespace

void
Patch32(std::string *bytes, size_t offset, uint32_t value, Endian endian)
{
	Section s(endian);
	s.U32(value);
	bytes->replace(offset, 4, s.data());
}

void
Patch64(std::string *bytes, size_t offset, uint64_t value, Endian endian)
{
	Section s(endian);
	s.U64(value);
	bytes->replace(offset, 8, s.data());
}

std::u16string
U16(std::string_view ascii)
{
	std::u16string out;
	for (char c : ascii)
		out.push_back(static_cast<unsigned char>(c));
	return out;
}

// ---- CPU contexts ------------------------------------------------------------

namespace {

std::string
X86Bytes(const X86Ctx &c, Endian e)
{
	Record r(e, 716);
	r.U32(0, c.flags);
	r.U32(140, c.gs);
	r.U32(156, c.edi)
	    .U32(160, c.esi)
	    .U32(164, c.ebx)
	    .U32(168, c.edx)
	    .U32(172, c.ecx);
	r.U32(176, c.eax)
	    .U32(180, c.ebp)
	    .U32(184, c.eip)
	    .U32(188, c.cs)
	    .U32(192, c.eflags);
	r.U32(196, c.esp).U32(200, c.ss);
	return r.data();
}

std::string
AMD64Bytes(const AMD64Ctx &c, Endian e)
{
	Record r(e, 1232);
	r.U32(48, c.flags);
	r.U16(56, c.cs).U16(64, c.gs);
	r.U32(68, c.eflags);
	for (size_t i = 0; i < c.regs.size(); i++)
		r.U64(120 + 8 * i, c.regs[i]);
	r.U64(248, c.rip);
	r.Raw(256, c.flt_save_bytes.substr(0, 512));
	// vector_register entries are stored low half first.
	r.U64(768, c.vector0.low).U64(776, c.vector0.high);
	return r.data();
}

std::string
ARMBytes(const ARMCtx &c, Endian e)
{
	Record r(e, 368);
	r.U32(0, c.flags);
	for (size_t i = 0; i < 16; i++)
		r.U32(4 + 4 * i, c.r[i]);
	r.U32(68, c.cpsr);
	r.U64(72, c.fpscr);
	return r.data();
}

std::string
ARM64Bytes(const ARM64Ctx &c, Endian e)
{
	if (c.old_layout) {
		Record r(e, 796);
		r.U64(0, c.old_flags);
		for (size_t i = 0; i < 33; i++)
			r.U64(8 + 8 * i, c.x[i]);
		r.U32(272, c.cpsr).U32(276, c.fpsr).U32(280, c.fpcr);
		r.U128(284, c.v0);
		return r.data();
	}
	Record r(e, 912);
	r.U32(0, c.flags).U32(4, c.cpsr);
	for (size_t i = 0; i < 33; i++)
		r.U64(8 + 8 * i, c.x[i]);
	r.U128(272, c.v0);
	r.U32(784, c.fpcr).U32(788, c.fpsr);
	r.Raw(792, RawU32(c.bcr0, e));
	return r.data();
}

std::string
MIPSBytes(const MIPSCtx &c, Endian e)
{
	Record r(e, 600);
	r.U32(0, c.flags);
	for (size_t i = 0; i < 32; i++)
		r.U64(8 + 8 * i, c.r[i]);
	r.U64(312, c.epc);
	return r.data();
}

std::string
PPCBytes(const PPCCtx &c, Endian e)
{
	Record r(e, 1004);
	r.U32(0, c.flags).U32(4, c.srr0);
	for (size_t i = 0; i < 32; i++)
		r.U32(12 + 4 * i, c.gpr[i]);
	r.U32(148, c.lr);
	return r.data();
}

std::string
PPC64Bytes(const PPC64Ctx &c, Endian e)
{
	Record r(e, 1160);
	r.U64(0, c.flags).U64(8, c.srr0);
	for (size_t i = 0; i < 32; i++)
		r.U64(24 + 8 * i, c.gpr[i]);
	r.U64(296, c.lr);
	return r.data();
}

std::string
SPARCBytes(const SPARCCtx &c, Endian e)
{
	Record r(e, 584);
	r.U32(0, c.flags);
	for (size_t i = 0; i < 32; i++)
		r.U64(8 + 8 * i, c.g_r[i]);
	r.U64(272, c.pc).U64(280, c.npc);
	return r.data();
}

} // namespace

std::string
ContextBytes(const Context &context, Endian endian)
{
	struct Visitor {
		Endian e;
		std::string
		operator()(const X86Ctx &c)
		{
			return X86Bytes(c, e);
		}
		std::string
		operator()(const AMD64Ctx &c)
		{
			return AMD64Bytes(c, e);
		}
		std::string
		operator()(const ARMCtx &c)
		{
			return ARMBytes(c, e);
		}
		std::string
		operator()(const ARM64Ctx &c)
		{
			return ARM64Bytes(c, e);
		}
		std::string
		operator()(const MIPSCtx &c)
		{
			return MIPSBytes(c, e);
		}
		std::string
		operator()(const PPCCtx &c)
		{
			return PPCBytes(c, e);
		}
		std::string
		operator()(const PPC64Ctx &c)
		{
			return PPC64Bytes(c, e);
		}
		std::string
		operator()(const SPARCCtx &c)
		{
			return SPARCBytes(c, e);
		}
	};
	return std::visit(Visitor{endian}, context);
}

// ---- Dump ------------------------------------------------------------------

bool
Dump::Has(uint32_t type) const
{
	for (const Entry &entry : entries_) {
		if (entry.type == type)
			return true;
	}
	return false;
}

void
Dump::Once(
    uint32_t type, std::function<void(Section &, uint32_t *, uint32_t *)> emit)
{
	if (!Has(type))
		entries_.push_back({type, std::move(emit)});
}

uint32_t
Dump::WriteString(Section &file, std::u16string_view text)
{
	file.Align(4);
	const uint32_t rva = static_cast<uint32_t>(file.size());
	file.U32(static_cast<uint32_t>(2 * text.size())).UTF16(text);
	return rva;
}

void
Dump::WriteContext(Section &file, const Context &context,
    const ContextOpts &opts, uint32_t *size, uint32_t *rva)
{
	file.Align(16);
	const std::string bytes = ContextBytes(context, endian_);
	*rva = opts.rva_override.value_or(static_cast<uint32_t>(file.size()));
	*size =
	    opts.size_override.value_or(static_cast<uint32_t>(bytes.size()));
	file.Bytes(bytes);
}

Dump &
Dump::HeaderVersion(uint32_t version)
{
	version_ = version;
	return *this;
}

Dump &
Dump::HeaderTimeDateStamp(uint32_t time_date_stamp)
{
	time_date_stamp_ = time_date_stamp;
	return *this;
}

Dump &
Dump::PadList(uint32_t stream_type)
{
	padded_.push_back(stream_type);
	return *this;
}

Dump &
Dump::Stream(uint32_t type, const Section &body)
{
	std::string bytes = body.data();
	entries_.push_back(
	    {type, [bytes](Section &file, uint32_t *rva, uint32_t *size) {
		     file.Align(4);
		     *rva = static_cast<uint32_t>(file.size());
		     *size = static_cast<uint32_t>(bytes.size());
		     file.Bytes(bytes);
	     }});
	return *this;
}

Dump &
Dump::SystemInfo(uint16_t architecture, uint32_t platform, SysInfoOpts opts)
{
	entries_.push_back({kSystemInfo,
	    [=, this](Section &file, uint32_t *rva, uint32_t *size) {
		    uint32_t csd_rva = 0;
		    if (opts.csd)
			    csd_rva = WriteString(file, *opts.csd);
		    Record r(endian_, 56);
		    r.U16(0, architecture)
		        .U16(2, opts.level)
		        .U16(4, opts.revision);
		    r.Raw(
		        6, std::string(1, static_cast<char>(opts.processors)));
		    r.Raw(7,
		        std::string(1, static_cast<char>(opts.product_type)));
		    r.U32(8, opts.major)
		        .U32(12, opts.minor)
		        .U32(16, opts.build);
		    r.U32(20, platform)
		        .U32(24, csd_rva)
		        .U16(28, opts.suite_mask);
		    if (opts.cpu32) {
			    for (size_t i = 0; i < 6; i++)
				    r.U32(32 + 4 * i, (*opts.cpu32)[i]);
		    } else if (opts.cpu64) {
			    r.U64(32, (*opts.cpu64)[0])
			        .U64(40, (*opts.cpu64)[1]);
		    }
		    file.Align(4);
		    *rva = static_cast<uint32_t>(file.size());
		    *size = 56;
		    file.Bytes(r.data());
	    }});
	return *this;
}

Dump &
Dump::Thread(uint32_t tid, const Context &context, const Stack *stack,
    uint64_t teb, ContextOpts opts)
{
	std::optional<Stack> copy;
	if (stack)
		copy = *stack;
	threads_.push_back({tid, context, copy, teb, opts});
	Once(kThreadList, [this](Section &file, uint32_t *rva, uint32_t *size) {
		struct Located {
			uint64_t stack_start;
			uint32_t stack_size, stack_rva, context_size,
			    context_rva;
		};
		std::vector<Located> located;
		layout_.thread_context_rvas.clear();
		for (const ThreadSpec &t : threads_) {
			Located l{};
			if (t.stack) {
				file.Align(16);
				l.stack_start = t.stack->start();
				l.stack_size =
				    static_cast<uint32_t>(t.stack->size());
				l.stack_rva =
				    static_cast<uint32_t>(file.size());
				file.Append(*t.stack);
			}
			WriteContext(file, t.context, t.opts, &l.context_size,
			    &l.context_rva);
			layout_.thread_context_rvas.push_back(l.context_rva);
			located.push_back(l);
		}
		file.Align(4);
		*rva = static_cast<uint32_t>(file.size());
		file.U32(static_cast<uint32_t>(threads_.size()));
		for (uint32_t type : padded_) {
			if (type == kThreadList)
				file.U32(0);
		}
		for (size_t i = 0; i < threads_.size(); i++) {
			const ThreadSpec &t = threads_[i];
			const Located &l = located[i];
			// MDRawThread: id, suspend count, priority class, priority, teb,
			// stack descriptor, context location.
			file.U32(t.tid).U32(0).U32(0).U32(0).U64(t.teb);
			file.U64(l.stack_start)
			    .U32(l.stack_size)
			    .U32(l.stack_rva);
			file.U32(l.context_size).U32(l.context_rva);
		}
		*size = static_cast<uint32_t>(file.size()) - *rva;
	});
	return *this;
}

namespace {

// Memory descriptors of a list, after writing each region's bytes.
void
WriteMemoryList(Section &file, const std::vector<Stack> &regions, bool padded,
    uint32_t *rva, uint32_t *size)
{
	std::vector<uint32_t> rvas;
	for (const Stack &region : regions) {
		file.Align(16);
		rvas.push_back(static_cast<uint32_t>(file.size()));
		file.Append(region);
	}
	file.Align(4);
	*rva = static_cast<uint32_t>(file.size());
	file.U32(static_cast<uint32_t>(regions.size()));
	if (padded)
		file.U32(0);
	for (size_t i = 0; i < regions.size(); i++) {
		file.U64(regions[i].start())
		    .U32(static_cast<uint32_t>(regions[i].size()))
		    .U32(rvas[i]);
	}
	*size = static_cast<uint32_t>(file.size()) - *rva;
}

} // namespace

Dump &
Dump::Memory(const Stack &memory)
{
	memory_.push_back(memory);
	Once(kMemoryList, [this](Section &file, uint32_t *rva, uint32_t *size) {
		bool padded = false;
		for (uint32_t type : padded_)
			padded |= type == kMemoryList;
		WriteMemoryList(file, memory_, padded, rva, size);
	});
	return *this;
}

Dump &
Dump::Memory64(const Stack &memory)
{
	memory64_.push_back(memory);
	Once(kMemory64List,
	    [this](Section &file, uint32_t *rva, uint32_t *size) {
		    // The regions' bytes lie back to back from one base offset.
		    file.Align(16);
		    const uint64_t base_rva = file.size();
		    for (const Stack &region : memory64_)
			    file.Append(region);
		    file.Align(4);
		    *rva = static_cast<uint32_t>(file.size());
		    file.U64(memory64_.size()).U64(base_rva);
		    for (const Stack &region : memory64_)
			    file.U64(region.start()).U64(region.size());
		    *size = static_cast<uint32_t>(file.size()) - *rva;
	    });
	return *this;
}

Dump &
Dump::Module(ModuleSpec module)
{
	modules_.push_back(std::move(module));
	Once(kModuleList, [this](Section &file, uint32_t *rva, uint32_t *size) {
		struct Located {
			uint32_t name_rva, cv_size = 0, cv_rva = 0,
			                   misc_size = 0, misc_rva = 0;
		};
		std::vector<Located> located;
		for (const ModuleSpec &m : modules_) {
			Located l;
			l.name_rva = WriteString(file, U16(m.name));
			if (m.cv) {
				Section cv(endian_);
				if (auto *p = std::get_if<PDB70CV>(&*m.cv)) {
					cv.U32(0x53445352)
					    .U32(p->data1)
					    .U16(p->data2)
					    .U16(p->data3);
					cv.Bytes(std::string_view(
					    reinterpret_cast<const char *>(
					        p->data4.data()),
					    8));
					cv.U32(p->age)
					    .Bytes(p->pdb_file_name)
					    .U8(0);
				} else if (auto *p =
				               std::get_if<PDB20CV>(&*m.cv)) {
					cv.U32(0x3031424e)
					    .U32(0)
					    .U32(p->signature)
					    .U32(p->age)
					    .Bytes(p->pdb_file_name)
					    .U8(0);
				} else if (auto *p =
				               std::get_if<ElfCV>(&*m.cv)) {
					cv.U32(0x4270454c).Bytes(p->build_id);
				} else if (auto *p =
				               std::get_if<RawCV>(&*m.cv)) {
					cv.Bytes(p->bytes);
				}
				file.Align(4);
				l.cv_rva = static_cast<uint32_t>(file.size());
				l.cv_size = static_cast<uint32_t>(cv.size());
				file.Append(cv);
			}
			if (m.misc) {
				Section data(endian_);
				if (m.misc->unicode)
					data.UTF16(m.misc->utf16_text);
				else
					data.Bytes(m.misc->text);
				const uint32_t length =
				    static_cast<uint32_t>(12 + data.size());
				Section misc(endian_);
				misc.U32(m.misc->data_type)
				    .U32(m.misc->length_override.value_or(
				        length));
				misc.U8(m.misc->unicode ? 1 : 0)
				    .Fill(3)
				    .Append(data);
				file.Align(4);
				l.misc_rva = static_cast<uint32_t>(file.size());
				l.misc_size = length;
				file.Append(misc);
			}
			located.push_back(l);
		}
		file.Align(4);
		*rva = static_cast<uint32_t>(file.size());
		file.U32(static_cast<uint32_t>(modules_.size()));
		for (uint32_t type : padded_) {
			if (type == kModuleList)
				file.U32(0);
		}
		layout_.module_record_rvas.clear();
		for (size_t i = 0; i < modules_.size(); i++) {
			const ModuleSpec &m = modules_[i];
			const Located &l = located[i];
			layout_.module_record_rvas.push_back(
			    static_cast<uint32_t>(file.size()));
			// MDRawModule, 108 bytes.
			file.U64(m.base)
			    .U32(m.size)
			    .U32(m.checksum)
			    .U32(m.timestamp)
			    .U32(l.name_rva);
			// MDVSFixedFileInfo: thirteen words.
			const bool versioned = m.file_version.has_value();
			file.U32(m.version_signature.value_or(
			    versioned ? 0xfeef04bd : 0));
			file.U32(m.struct_version.value_or(
			    versioned ? 0x00010000 : 0));
			file.U32(versioned ? m.file_version->first : 0);
			file.U32(versioned ? m.file_version->second : 0);
			for (int w = 0; w < 9; w++)
				file.U32(0);
			file.U32(l.cv_size)
			    .U32(l.cv_rva)
			    .U32(l.misc_size)
			    .U32(l.misc_rva);
			file.Fill(16); // reserved0, reserved1
		}
		*size = static_cast<uint32_t>(file.size()) - *rva;
	});
	return *this;
}

Dump &
Dump::UnloadedOpts(UnloadedListOpts opts)
{
	unloaded_opts_ = opts;
	return *this;
}

Dump &
Dump::Unloaded(UnloadedSpec module)
{
	unloaded_.push_back(std::move(module));
	Once(kUnloadedModuleList,
	    [this](Section &file, uint32_t *rva, uint32_t *size) {
		    std::vector<uint32_t> names;
		    for (const UnloadedSpec &m : unloaded_)
			    names.push_back(WriteString(file, U16(m.name)));
		    file.Align(4);
		    *rva = static_cast<uint32_t>(file.size());
		    const UnloadedListOpts &o = unloaded_opts_;
		    file.U32(o.size_of_header)
		        .U32(o.size_of_entry)
		        .U32(static_cast<uint32_t>(unloaded_.size()));
		    if (o.size_of_header > 12)
			    file.Fill(o.size_of_header - 12);
		    for (size_t i = 0; i < unloaded_.size(); i++) {
			    const UnloadedSpec &m = unloaded_[i];
			    // Each entry is size_of_entry bytes: the 24-byte record, cut or padded.
			    Section entry(endian_);
			    entry.U64(m.base)
			        .U32(m.size)
			        .U32(m.checksum)
			        .U32(m.timestamp)
			        .U32(names[i]);
			    if (o.size_of_entry > 24)
				    entry.Fill(o.size_of_entry - 24);
			    file.Bytes(std::string_view(entry.data())
			                   .substr(0, o.size_of_entry));
		    }
		    *size = static_cast<uint32_t>(file.size()) - *rva;
	    });
	return *this;
}

Dump &
Dump::Exception(uint32_t tid, uint32_t code, uint32_t flags, uint64_t address,
    std::vector<uint64_t> parameters, std::optional<Context> context,
    ContextOpts opts)
{
	ExceptionSpec e{tid, code, flags, address, std::move(parameters),
	    std::move(context), opts};
	entries_.push_back({kException,
	    [e, this](Section &file, uint32_t *rva, uint32_t *size) {
		    uint32_t context_size = 0, context_rva = 0;
		    if (e.context)
			    WriteContext(file, *e.context, e.opts,
			        &context_size, &context_rva);
		    Record r(endian_, 168);
		    r.U32(0, e.tid);
		    r.U32(8, e.code)
		        .U32(12, e.flags)
		        .U64(16, 0)
		        .U64(24, e.address);
		    r.U32(32, static_cast<uint32_t>(e.parameters.size()));
		    for (size_t i = 0; i < e.parameters.size() && i < 15; i++) {
			    r.U64(40 + 8 * i, e.parameters[i]);
		    }
		    r.U32(160, context_size).U32(164, context_rva);
		    file.Align(4);
		    *rva = static_cast<uint32_t>(file.size());
		    *size = 168;
		    file.Bytes(r.data());
	    }});
	return *this;
}

Dump &
Dump::Assertion(std::u16string expression, std::u16string function,
    std::u16string file_name, uint32_t line, uint32_t type)
{
	Record r(endian_, 776);
	r.UTF16(0, expression, 128)
	    .UTF16(256, function, 128)
	    .UTF16(512, file_name, 128);
	r.U32(768, line).U32(772, type);
	Section body(endian_);
	body.Bytes(r.data());
	entries_.push_back({kAssertionInfo,
	    [body](Section &file, uint32_t *rva, uint32_t *size) {
		    file.Align(4);
		    *rva = static_cast<uint32_t>(file.size());
		    *size = static_cast<uint32_t>(body.size());
		    file.Append(body);
	    }});
	return *this;
}

Dump &
Dump::MiscInfo(MiscInfoSpec s)
{
	Record r(endian_, s.stream_size);
	r.U32(0, s.size_of_info.value_or(s.stream_size));
	r.U32(4, s.flags1).U32(8, s.process_id).U32(12, s.process_create_time);
	r.U32(16, s.process_user_time).U32(20, s.process_kernel_time);
	if (s.stream_size >= 44)
		r.U32(24, s.processor_max_mhz);
	if (s.stream_size >= 232) {
		// time_zone at 60: bias, standard_name (32 units), standard_date (16),
		// standard_bias, daylight_name (32 units), ...
		r.UTF16(64, s.standard_name, 32);
		r.UTF16(64 + 64 + 16 + 4, s.daylight_name, 32);
	}
	if (s.stream_size >= 832) {
		r.UTF16(232, s.build_string, 260);
		r.UTF16(752, s.dbg_bld_str, 40);
	}
	Section body(endian_);
	body.Bytes(r.data());
	return Stream(kMiscInfo, body);
}

Dump &
Dump::Dumpkit(
    uint32_t validity, uint32_t dump_thread_id, uint32_t requesting_thread_id)
{
	Section body(endian_);
	body.U32(validity).U32(dump_thread_id).U32(requesting_thread_id);
	return Stream(kDumpkitInfo, body);
}

Dump &
Dump::LinuxMaps(std::string text)
{
	Section body(endian_);
	body.Bytes(text);
	return Stream(kLinuxMaps, body);
}

Dump &
Dump::Linux(uint32_t stream_type, std::string bytes)
{
	Section body(endian_);
	body.Bytes(bytes);
	return Stream(stream_type, body);
}

Dump &
Dump::MemoryInfo(std::vector<MemInfo> entries)
{
	Section body(endian_);
	body.U32(16).U32(48).U64(entries.size());
	for (const MemInfo &m : entries) {
		body.U64(m.base)
		    .U64(m.allocation_base)
		    .U32(m.allocation_protection)
		    .U32(0);
		body.U64(m.region_size)
		    .U32(m.state)
		    .U32(m.protection)
		    .U32(m.type)
		    .U32(0);
	}
	return Stream(kMemoryInfoList, body);
}

std::string
Dump::Bytes()
{
	Section file(endian_);
	const uint32_t count = static_cast<uint32_t>(entries_.size());
	// MDRawHeader: signature "MDMP" as a 32-bit value in the dump's order.
	file.U32(0x504d444d)
	    .U32(version_)
	    .U32(count)
	    .U32(32)
	    .U32(0)
	    .U32(time_date_stamp_)
	    .U64(0);
	file.Fill(12 * size_t(count));
	layout_ = Layout();
	layout_.directory_rva = 32;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t rva = 0, size = 0;
		entries_[i].emit(file, &rva, &size);
		const size_t entry = 32 + 12 * size_t(i);
		file.PutU32(entry, entries_[i].type);
		file.PutU32(entry + 4, size);
		file.PutU32(entry + 8, rva);
		layout_.streams.push_back({entries_[i].type, rva, size});
	}
	std::string bytes = file.data();
	for (const auto &tweak : tweaks_)
		tweak(&bytes, layout_);
	return bytes;
}

Dump &
Dump::Tweak(std::function<void(std::string *, const Layout &)> edit)
{
	tweaks_.push_back(std::move(edit));
	return *this;
}

} // namespace synth
