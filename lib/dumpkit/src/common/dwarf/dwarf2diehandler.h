// Routes the flat event stream of a compilation unit to a tree of per-entry
// handlers: each wanted entry gets its own DIEHandler, created by its
// parent's handler; entries nobody wants are skipped with their subtrees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dwarf/dwarf2enums.h"
#include "common/dwarf/dwarf2reader.h"

namespace dwarf2reader {

class DIEHandler {
public:
	virtual ~DIEHandler() = default;
	virtual void
	ProcessAttributeUnsigned(
	    DwarfAttribute attr, DwarfForm form, uint64_t data)
	{}
	virtual void
	ProcessAttributeSigned(
	    DwarfAttribute attr, DwarfForm form, int64_t data)
	{}
	virtual void
	ProcessAttributeReference(
	    DwarfAttribute attr, DwarfForm form, uint64_t data)
	{}
	virtual void
	ProcessAttributeBuffer(DwarfAttribute attr, DwarfForm form,
	    const uint8_t *data, uint64_t len)
	{}
	// `data` is valid during the call only.
	virtual void
	ProcessAttributeString(
	    DwarfAttribute attr, DwarfForm form, std::string_view data)
	{}
	virtual void
	ProcessAttributeSignature(
	    DwarfAttribute attr, DwarfForm form, uint64_t signature)
	{}
	// False skips every child.
	virtual bool
	EndAttributes()
	{
		return false;
	}
	// A new handler (owned by the dispatcher from then on) or null to skip.
	virtual DIEHandler *
	FindChildHandler(uint64_t offset, DwarfTag tag)
	{
		return nullptr;
	}
	virtual void
	Finish()
	{}
};

class RootDIEHandler : public DIEHandler {
public:
	virtual bool
	StartCompilationUnit(uint64_t offset, uint8_t address_size,
	    uint8_t offset_size, uint64_t cu_length, uint8_t dwarf_version)
	{
		return true;
	}
	virtual bool
	StartRootDIE(uint64_t offset, DwarfTag tag)
	{
		return true;
	}
	// A unit of a DWARF version the reader cannot read was skipped.
	virtual void
	UnsupportedVersion(uint64_t offset, uint16_t version)
	{}
	virtual void
	SetUnitTables(const UnitTables &tables)
	{}
};

class DIEDispatcher : public Dwarf2Handler {
public:
	explicit DIEDispatcher(RootDIEHandler *root_handler)
	    : root_handler_(root_handler)
	{}
	~DIEDispatcher() override;

	bool StartCompilationUnit(uint64_t offset, uint8_t address_size,
	    uint8_t offset_size, uint64_t cu_length,
	    uint8_t dwarf_version) override;
	bool StartDIE(uint64_t offset, DwarfTag tag) override;
	void ProcessAttributeUnsigned(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, uint64_t data) override;
	void ProcessAttributeSigned(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, int64_t data) override;
	void ProcessAttributeReference(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, uint64_t data) override;
	void ProcessAttributeBuffer(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, const uint8_t *data, uint64_t len) override;
	void ProcessAttributeString(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, std::string_view data) override;
	void ProcessAttributeSignature(uint64_t offset, DwarfAttribute attr,
	    DwarfForm form, uint64_t signature) override;
	void EndDIE(uint64_t offset) override;
	void
	SetUnitTables(const UnitTables &tables) override
	{
		root_handler_->SetUnitTables(tables);
	}
	void UnsupportedVersion(uint64_t offset, uint16_t version) override;

private:
	struct HandlerStack {
		uint64_t offset_;
		DIEHandler *handler_; // null while the entry is skipped
		bool reported_attributes_end_;
	};
	// The handler for attributes of the entry at `offset`, or null.
	DIEHandler *AttributeTarget(uint64_t offset);
	void Release(DIEHandler *handler);

	std::vector<HandlerStack> die_handlers_;
	RootDIEHandler *root_handler_;
};

} // namespace dwarf2reader
