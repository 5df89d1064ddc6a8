/*
 * Turns raw bytes into Mach-O records and reverses the byte order of records already decoded. The
 * DecodeFrom overloads take fields from a cursor in the order they have on disk, and the swap
 * routines work in place. The cursor has a byte order of its own: with the file's order the fields
 * come out right at once, and with the host's order the matching swap routine must follow when the
 * two differ. Swapping a record a second time undoes the first swap, so it must be done once only.
 */
#include "dumpkit/common/mac/macho_utilities.h"

#include "dumpkit/byte_cursor.h"

using dumpkit::ByteCursor;

namespace {

template <typename T>
void
Swap(T *v)
{
	// Meant for 4- and 8-byte integers, since any other size would take the 64-bit branch. The
	// unsigned casts let signed fields go through the swap as plain bits: 0x07000001 becomes
	// 0x01000007.
	if constexpr (sizeof(T) == 4)
		*v = static_cast<T>(
		    __builtin_bswap32(static_cast<uint32_t>(*v)));
	else
		*v = static_cast<T>(
		    __builtin_bswap64(static_cast<uint64_t>(*v)));
}

template <typename... T>
void
SwapAll(T *...v)
{
	(Swap(v), ...);
}

template <typename... T>
bool
ReadAll(ByteCursor *c, T *...v)
{
	// The fold stops at the first read that fails and leaves the later fields unset, so a record
	// is usable only when the result is true. The argument order has to be the file's field order.
	return (c->Read(v) && ...);
}

} // namespace

bool
DecodeFrom(ByteCursor *c, fat_header *h)
{
	return ReadAll(c, &h->magic, &h->nfat_arch);
}

bool
DecodeFrom(ByteCursor *c, fat_arch *a)
{
	return ReadAll(
	    c, &a->cputype, &a->cpusubtype, &a->offset, &a->size, &a->align);
}

bool
DecodeFrom(ByteCursor *c, mach_header *h)
{
	return ReadAll(c, &h->magic, &h->cputype, &h->cpusubtype, &h->filetype,
	    &h->ncmds, &h->sizeofcmds, &h->flags);
}

bool
DecodeFrom(ByteCursor *c, mach_header_64 *h)
{
	return ReadAll(c, &h->magic, &h->cputype, &h->cpusubtype, &h->filetype,
	    &h->ncmds, &h->sizeofcmds, &h->flags, &h->reserved);
}

bool
DecodeFrom(ByteCursor *c, load_command *lc)
{
	return ReadAll(c, &lc->cmd, &lc->cmdsize);
}

bool
DecodeFrom(ByteCursor *c, segment_command *sc)
{
	// Names are copied as bytes, since reversing them as words would scramble the text.
	return ReadAll(c, &sc->cmd, &sc->cmdsize) &&
	    c->ReadBytes(sc->segname, 16) &&
	    ReadAll(c, &sc->vmaddr, &sc->vmsize, &sc->fileoff, &sc->filesize,
	        &sc->maxprot, &sc->initprot, &sc->nsects, &sc->flags);
}

bool
DecodeFrom(ByteCursor *c, segment_command_64 *sc)
{
	return ReadAll(c, &sc->cmd, &sc->cmdsize) &&
	    c->ReadBytes(sc->segname, 16) &&
	    ReadAll(c, &sc->vmaddr, &sc->vmsize, &sc->fileoff, &sc->filesize,
	        &sc->maxprot, &sc->initprot, &sc->nsects, &sc->flags);
}

bool
DecodeFrom(ByteCursor *c, section *s)
{
	return c->ReadBytes(s->sectname, 16) && c->ReadBytes(s->segname, 16) &&
	    ReadAll(c, &s->addr, &s->size, &s->offset, &s->align, &s->reloff,
	        &s->nreloc, &s->flags, &s->reserved1, &s->reserved2);
}

bool
DecodeFrom(ByteCursor *c, section_64 *s)
{
	return c->ReadBytes(s->sectname, 16) && c->ReadBytes(s->segname, 16) &&
	    ReadAll(c, &s->addr, &s->size, &s->offset, &s->align, &s->reloff,
	        &s->nreloc, &s->flags, &s->reserved1, &s->reserved2,
	        &s->reserved3);
}

bool
DecodeFrom(ByteCursor *c, dumpkit_uuid_command *uc)
{
	return ReadAll(c, &uc->cmd, &uc->cmdsize) && c->ReadBytes(uc->uuid, 16);
}

void
dumpkit_swap_uuid_command(dumpkit_uuid_command *uc)
{
	// The uuid stays in stored order, which is the order MachoID::UUIDCommand copies out.
	SwapAll(&uc->cmd, &uc->cmdsize);
}

void
dumpkit_swap_load_command(load_command *lc)
{
	SwapAll(&lc->cmd, &lc->cmdsize);
}

void
dumpkit_swap_segment_command(segment_command *sc)
{
	SwapAll(&sc->cmd, &sc->cmdsize, &sc->vmaddr, &sc->vmsize, &sc->fileoff,
	    &sc->filesize, &sc->maxprot, &sc->initprot, &sc->nsects,
	    &sc->flags);
}

void
dumpkit_swap_segment_command_64(segment_command_64 *sc)
{
	SwapAll(&sc->cmd, &sc->cmdsize, &sc->vmaddr, &sc->vmsize, &sc->fileoff,
	    &sc->filesize, &sc->maxprot, &sc->initprot, &sc->nsects,
	    &sc->flags);
}

void
dumpkit_swap_fat_header(fat_header *fh)
{
	SwapAll(&fh->magic, &fh->nfat_arch);
}

void
dumpkit_swap_fat_arch(fat_arch *fa, uint32_t narchs)
{
	// narchs must be in host order, so a swapped fat header has to be put right before its
	// nfat_arch is passed here.
	for (uint32_t i = 0; i < narchs; i++)
		SwapAll(&fa[i].cputype, &fa[i].cpusubtype, &fa[i].offset,
		    &fa[i].size, &fa[i].align);
}

void
dumpkit_swap_mach_header(mach_header *h)
{
	SwapAll(&h->magic, &h->cputype, &h->cpusubtype, &h->filetype, &h->ncmds,
	    &h->sizeofcmds, &h->flags);
}

void
dumpkit_swap_mach_header_64(mach_header_64 *h)
{
	SwapAll(&h->magic, &h->cputype, &h->cpusubtype, &h->filetype, &h->ncmds,
	    &h->sizeofcmds, &h->flags, &h->reserved);
}

void
dumpkit_swap_section(section *s, uint32_t nsects)
{
	// sectname and segname are text and keep their order.
	for (uint32_t i = 0; i < nsects; i++)
		SwapAll(&s[i].addr, &s[i].size, &s[i].offset, &s[i].align,
		    &s[i].reloff, &s[i].nreloc, &s[i].flags, &s[i].reserved1,
		    &s[i].reserved2);
}

void
dumpkit_swap_section_64(section_64 *s, uint32_t nsects)
{
	// reserved3 keeps its order, as the format's own swap routine leaves it.
	for (uint32_t i = 0; i < nsects; i++)
		SwapAll(&s[i].addr, &s[i].size, &s[i].offset, &s[i].align,
		    &s[i].reloff, &s[i].nreloc, &s[i].flags, &s[i].reserved1,
		    &s[i].reserved2);
}
