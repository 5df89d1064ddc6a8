// The processing time of one crash object, sampled into its project's
// ingest histogram ("ingest/processor") while an operator keeps that
// histogram switched on. Every crash adapter starts the clock once it knows
// the object's project and stops it when the handler ends, whatever the
// outcome.
#pragma once

#include "core/histogram.h"
#include "objstore/object_writer.h"

struct rvl_ingest_clock {
	rvl_histogram_t **slot; // null: the project keeps no histogram
	rvl_tsc_t stamp;
};

static inline void
rvl_ingest_clock_start(rvl_ingest_clock *c, void *project)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	c->slot = project != nullptr && ops->ingest_histogram != nullptr
	    ? ops->ingest_histogram(project)
	    : nullptr;
	c->stamp = {};
	if (c->slot != nullptr)
		rvl_histogram_start(c->slot, &c->stamp);
}

static inline void
rvl_ingest_clock_stop(const rvl_ingest_clock *c)
{
	if (c->slot != nullptr)
		rvl_histogram_stop(c->slot, c->stamp);
}
