// ravlen-snapshot-render: the readable renderings of a stored process
// snapshot (vkif trace file), made by ravlend's fork helpers when a client
// asks for the "json.gz" or "txt.gz" resource of a snapshot.
//
//   ravlen-snapshot-render <payload> <resource>
//
// The payload is the object's stored file. It is read whole into the trace
// model and written gzip-compressed to the resource path: as JSON when the
// path ends in "json.gz", as text when it ends in "txt.gz". A file that
// does not read whole renders nothing and ends with status 1; the output
// appears at the resource path only whole, and the status is 0 on success.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "render_resource.h"
#include "vostrak/reader.h"
#include "vostrak/render.h"

namespace {

constexpr char kProgram[] = "ravlen-snapshot-render";

bool
gz_sink(void *closure, const char *data, size_t length)
{
	return length == 0 ||
	    gzwrite(static_cast<gzFile>(closure), data, (unsigned)length) ==
	    (int)length;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 3)
		return render::fail(kProgram,
		    "usage: ravlen-snapshot-render <payload> <resource>",
		    nullptr);
	const std::string resource = argv[2];
	const bool json = render::ends_with(resource, "json.gz");
	if (!json && !render::ends_with(resource, "txt.gz"))
		return render::fail(kProgram, "unknown rendering", argv[2]);

	static const vkif_malloc_t hooks = {strdup, malloc, realloc, free};
	// The reader's failures go to standard error, where the fork helper
	// keeps them with the task's outcome.
	if (!vkif_init(nullptr, &hooks))
		return render::fail(kProgram, "cannot start the reader", nullptr);
	vkif_handle_t *h = vkif_handle_create(argv[1], true, true, -1);
	if (h == nullptr)
		return render::fail(kProgram, "cannot read", argv[1]);
	vexlund_t vx = {};
	if (!vkif_deserialize(h, &vx)) {
		// Read again to name the part that does not read.
		const char *failed = nullptr;
		std::string why = "not a readable snapshot";
		if (h->map.data != nullptr &&
		    !vkif_verify(h->map.data, h->map.size, &failed) &&
		    failed != nullptr)
			why += std::string(": its ") + failed +
			    " section does not read";
		vexlund_deinit(&vx);
		vkif_handle_destroy(h);
		return render::fail(kProgram, why.c_str(), nullptr);
	}
	int status = render::write_resource(kProgram, resource, [&](gzFile gz) {
		return json ? vkif_render_json(&vx, gz_sink, gz)
		            : vkif_render_text(&vx, gz_sink, gz);
	});
	vexlund_deinit(&vx);
	vkif_handle_destroy(h);
	return status;
}
