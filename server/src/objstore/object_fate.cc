// The outcome of a finalized object, decided once from what its indexing
// left (see object_fate.h).

#include "objstore/object_fate.h"

rvl_object_fate_t
rvl_object_fate(const rvl_object_fate_facts_t *f)
{
	if (f->row_written && f->named)
		return f->retaining ? RVL_OBJECT_FATE_PUBLISHED
		                    : RVL_OBJECT_FATE_PUBLISHED_UNLINKED;
	// Its row stands: it is stored, whoever waits for it and whatever
	// the rename's failure says. Only a received report has a received
	// name to keep for a later rename.
	if (f->row_written && !f->fork && f->received && f->backend)
		return RVL_OBJECT_FATE_KEPT_INDEXED;
	// Any other object whose row is written (a fork's values in its
	// parent's row) fails, but keeps its file where it is: a row never
	// stands without the file it was written from.
	if (f->row_written)
		return RVL_OBJECT_FATE_LEFT;
	// Not stored, and never acknowledged: refused whole, so that its
	// client sends it again.
	if (f->awaited)
		return RVL_OBJECT_FATE_REFUSED;
	// Not stored. An acknowledged report is kept unless its failure is
	// proven the client's: any other failure (a resource, the storage,
	// the column database, of any error number or none) is retried.
	if (!f->fork && f->received && f->backend && !f->client_error)
		return RVL_OBJECT_FATE_KEPT;
	// Proven malformed (or, for an object that is no received report,
	// failed), and its setting aside asked for: evidence. A fork is
	// left where it is.
	if (f->orphaning)
		return f->fork ? RVL_OBJECT_FATE_LEFT
		               : RVL_OBJECT_FATE_SET_ASIDE;
	// Failed, but its writer retains it: never unlinked.
	if (f->retaining)
		return RVL_OBJECT_FATE_LEFT;
	return RVL_OBJECT_FATE_REFUSED;
}

bool
rvl_object_fate_stored(rvl_object_fate_t fate)
{
	return fate == RVL_OBJECT_FATE_PUBLISHED ||
	    fate == RVL_OBJECT_FATE_PUBLISHED_UNLINKED ||
	    fate == RVL_OBJECT_FATE_KEPT_INDEXED;
}

const char *
rvl_object_fate_name(rvl_object_fate_t fate)
{
	switch (fate) {
	case RVL_OBJECT_FATE_PUBLISHED:
		return "published";
	case RVL_OBJECT_FATE_PUBLISHED_UNLINKED:
		return "published, not retained";
	case RVL_OBJECT_FATE_KEPT_INDEXED:
		return "kept with its row";
	case RVL_OBJECT_FATE_KEPT:
		return "kept";
	case RVL_OBJECT_FATE_SET_ASIDE:
		return "set aside";
	case RVL_OBJECT_FATE_LEFT:
		return "left";
	case RVL_OBJECT_FATE_REFUSED:
		return "refused";
	}
	return "unknown";
}
