// A thread's CPU context: the raw record of one of the eight CPU families,
// and the reader that takes it from a dump (normalising byte order and two
// older encodings, and checking the family against the system information).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/minidump_cpu.h"

namespace dumpkit {

// A record given to a context with Set* is the context's own; one a
// reader lends (kept in its dump's arena) is only held.
struct DumpContextRecordDelete {
	bool owned = true;
	template <typename T>
	void
	operator()(T *record) const
	{
		if (owned)
			delete record;
	}
};

class DumpContext : public DumpObject {
public:
	DumpContext() = default;
	virtual ~DumpContext();
	DumpContext(const DumpContext &) = delete;
	DumpContext &operator=(const DumpContext &) = delete;

	// The CPU family code (flags & 0xffffff00) when valid, else 0.
	uint32_t GetContextCPU() const;
	uint32_t
	GetContextFlags() const
	{
		return context_flags_;
	}

	// The held record when its family is the one asked for; else null after an
	// error line.
	const MDRawContextX86 *GetContextX86() const;
	const MDRawContextPPC *GetContextPPC() const;
	const MDRawContextPPC64 *GetContextPPC64() const;
	const MDRawContextAMD64 *GetContextAMD64() const;
	const MDRawContextSPARC *GetContextSPARC() const;
	const MDRawContextARM *GetContextARM() const;
	const MDRawContextARM64 *GetContextARM64() const;
	// Both mips codes.
	const MDRawContextMIPS *GetContextMIPS() const;

	bool GetInstructionPointer(uint64_t *ip) const;
	bool GetStackPointer(uint64_t *sp) const;

	// Store a record (taking ownership) or the flags; validity is untouched.
	void
	SetContextFlags(uint32_t context_flags)
	{
		context_flags_ = context_flags;
	}
	void
	SetContextX86(MDRawContextX86 *x86)
	{
		Hold(x86);
	}
	void
	SetContextPPC(MDRawContextPPC *ppc)
	{
		Hold(ppc);
	}
	void
	SetContextPPC64(MDRawContextPPC64 *ppc64)
	{
		Hold(ppc64);
	}
	void
	SetContextAMD64(MDRawContextAMD64 *amd64)
	{
		Hold(amd64);
	}
	void
	SetContextSPARC(MDRawContextSPARC *sparc)
	{
		Hold(sparc);
	}
	void
	SetContextARM(MDRawContextARM *arm)
	{
		Hold(arm);
	}
	void
	SetContextARM64(MDRawContextARM64 *arm64)
	{
		Hold(arm64);
	}
	void
	SetContextMIPS(MDRawContextMIPS *mips)
	{
		Hold(mips);
	}

	void FreeContext();

protected:
	using RecordDelete = DumpContextRecordDelete;
	template <typename T>
	using RecordPtr = std::unique_ptr<T, RecordDelete>;
	using Record = std::variant<std::monostate, RecordPtr<MDRawContextX86>,
	    RecordPtr<MDRawContextPPC>, RecordPtr<MDRawContextPPC64>,
	    RecordPtr<MDRawContextAMD64>, RecordPtr<MDRawContextSPARC>,
	    RecordPtr<MDRawContextARM>, RecordPtr<MDRawContextARM64>,
	    RecordPtr<MDRawContextMIPS>>;
	template <typename T>
	void
	Hold(T *record)
	{
		context_ = RecordPtr<T>(record);
	}
	template <typename T>
	void
	Lend(T *record)
	{
		context_ = RecordPtr<T>(record, RecordDelete{false});
	}
	template <typename T>
	const T *
	Held() const
	{
		auto *p = std::get_if<RecordPtr<T>>(&context_);
		return p ? p->get() : nullptr;
	}

	Record context_;
	uint32_t context_flags_ = 0;
};

class MinidumpContext : public DumpContext {
public:
	explicit MinidumpContext(Minidump *minidump) : minidump_(minidump) {}

	// Reads one record at the dump's current position; expected_size (the
	// location's data size) and the flags decide the layout.
	bool Read(uint32_t expected_size);

private:
	// A record in the dump's arena, lent to the context once read.
	template <typename T>
	RecordPtr<T>
	NewRecord()
	{
		std::pmr::polymorphic_allocator<> arena(minidump_->arena());
		return RecordPtr<T>(arena.new_object<T>(), RecordDelete{false});
	}

	bool CheckAgainstSystemInfo(uint32_t context_cpu_type);
	// Fills a CPU type the record's flags leave at 0; false (logged) when the
	// system information could not be read.
	bool CPUTypeFromSystemInfo(uint32_t *cpu_type);
	// Reads a record whose flags are 64 bits wide into buffer (sized by the
	// caller), checking the CPU type; the flags are written back as adjusted.
	bool ReadFlags64Record(uint32_t expected_cpu, const char *name,
	    std::vector<uint8_t> *buffer, uint64_t *flags);
	bool ReadAMD64(uint32_t expected_size);
	bool ReadPPC64();
	bool ReadARM64Old();
	bool ReadOther(uint32_t expected_size);

	Minidump *minidump_; // not owned
};

} // namespace dumpkit
