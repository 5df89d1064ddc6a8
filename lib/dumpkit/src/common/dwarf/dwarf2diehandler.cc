/*
 * Turns the reader's flat events into calls on one handler per entry, using a stack whose top is
 * the innermost open entry. StartDIE asks the parent's handler for a child handler and pushes it,
 * attribute events go to the top handler, and EndDIE finishes and pops it. EndAttributes is sent
 * at most once per entry, when its first child starts or when it ends. Child handlers belong to
 * the stack, while the root handler stays with its creator.
 */
#include "common/dwarf/dwarf2diehandler.h"

namespace dwarf2reader {

DIEDispatcher::~DIEDispatcher()
{
	// Entries left open by a unit that ended early: their handlers are deleted
	// without Finish.
	for (auto &entry : die_handlers_)
		Release(entry.handler_);
}

void
DIEDispatcher::Release(DIEHandler *handler)
{
	// The root handler is not owned here and must survive the dispatcher.
	if (handler && handler != root_handler_)
		delete handler;
}

bool
DIEDispatcher::StartCompilationUnit(uint64_t offset, uint8_t address_size,
    uint8_t offset_size, uint64_t cu_length, uint8_t dwarf_version)
{
	return root_handler_->StartCompilationUnit(
	    offset, address_size, offset_size, cu_length, dwarf_version);
}

void
DIEDispatcher::UnsupportedVersion(uint64_t offset, uint16_t version)
{
	root_handler_->UnsupportedVersion(offset, version);
}

bool
DIEDispatcher::StartDIE(uint64_t offset, DwarfTag tag)
{
	// An empty stack means this is the unit's root entry.
	if (die_handlers_.empty()) {
		bool wanted = root_handler_->StartRootDIE(offset, tag);
		die_handlers_.push_back(
		    {offset, wanted ? root_handler_ : nullptr, false});
		return wanted;
	}
	HandlerStack &parent = die_handlers_.back();
	if (!parent.handler_)
		return false;
	if (!parent.reported_attributes_end_) {
		parent.reported_attributes_end_ = true;
		// The handler wants no children, so it is finished now. Its entry stays on the stack with
		// a null handler, which skips later children and lets EndDIE pop it without a second
		// Finish.
		if (!parent.handler_->EndAttributes()) {
			parent.handler_->Finish();
			Release(parent.handler_);
			parent.handler_ = nullptr;
			return false;
		}
	}
	DIEHandler *child = parent.handler_->FindChildHandler(offset, tag);
	// A declined child is pushed too, with a null handler, so entries below it are refused until
	// its own EndDIE.
	die_handlers_.push_back({offset, child, false});
	return child != nullptr;
}

DIEHandler *
DIEDispatcher::AttributeTarget(uint64_t offset)
{
	if (die_handlers_.empty())
		return nullptr;
	const HandlerStack &top = die_handlers_.back();
	// Attributes whose offset is not that of the innermost open entry are dropped.
	return top.offset_ == offset ? top.handler_ : nullptr;
}

void
DIEDispatcher::ProcessAttributeUnsigned(
    uint64_t offset, DwarfAttribute attr, DwarfForm form, uint64_t data)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeUnsigned(attr, form, data);
}

void
DIEDispatcher::ProcessAttributeSigned(
    uint64_t offset, DwarfAttribute attr, DwarfForm form, int64_t data)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeSigned(attr, form, data);
}

void
DIEDispatcher::ProcessAttributeReference(
    uint64_t offset, DwarfAttribute attr, DwarfForm form, uint64_t data)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeReference(attr, form, data);
}

void
DIEDispatcher::ProcessAttributeBuffer(uint64_t offset, DwarfAttribute attr,
    DwarfForm form, const uint8_t *data, uint64_t len)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeBuffer(attr, form, data, len);
}

void
DIEDispatcher::ProcessAttributeString(
    uint64_t offset, DwarfAttribute attr, DwarfForm form, std::string_view data)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeString(attr, form, data);
}

void
DIEDispatcher::ProcessAttributeSignature(
    uint64_t offset, DwarfAttribute attr, DwarfForm form, uint64_t signature)
{
	if (DIEHandler *h = AttributeTarget(offset))
		h->ProcessAttributeSignature(attr, form, signature);
}

void
DIEDispatcher::EndDIE(uint64_t offset)
{
	// An end event that matches nothing (malformed or split input) changes
	// nothing rather than tearing down the wrong entry.
	if (die_handlers_.empty())
		return;
	HandlerStack &entry = die_handlers_.back();
	if (entry.offset_ != offset)
		return;
	if (entry.handler_) {
		// No child started, so the end of the attributes is still to be announced; the answer
		// about children no longer matters.
		if (!entry.reported_attributes_end_) {
			entry.reported_attributes_end_ = true;
			entry.handler_->EndAttributes();
		}
		entry.handler_->Finish();
		Release(entry.handler_);
	}
	die_handlers_.pop_back();
}

} // namespace dwarf2reader
