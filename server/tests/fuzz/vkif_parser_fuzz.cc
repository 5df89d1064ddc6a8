// The vkif section parser and chain reader over hostile files: the first
// two bytes choose where the file is cut into buffers, the rest is the
// file (a short one gets a zero header).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vkif/vkif_parser.h"
#include "vkif_writer.h"
#include "vostrak/vkif.h"

namespace {

// Drains whatever the parser can yield from the buffer last given to vkif_parser_use. The strings
// are discarded, since the parsing itself is what is exercised. It must run before that buffer is
// freed.
void
read_all(struct vkif_parser *p)
{
	const char *a, *b;
	uint8_t fault;
	uint16_t id;
	while (vkif_parser_next(p, &id)) {
		switch (id) {
		case VKIF_SECTION_SIGNATURE_JSON:
			while (vkif_parser_json_signature(p, &a)) {
			}
			break;
		case VKIF_SECTION_SYMBOLS:
			while (vkif_parser_symbol(p, &a, &fault)) {
			}
			break;
		case VKIF_SECTION_CLASSIFIERS:
			while (vkif_parser_classifier(p, &a)) {
			}
			break;
		case VKIF_SECTION_TAGS:
			while (vkif_parser_tag(p, &a)) {
			}
			break;
		case VKIF_SECTION_KV_STRINGS:
			while (vkif_parser_kv_string(p, &a, &b)) {
			}
			break;
		// Holds only while the mask passed to vkif_parser_init selects no section without a case
		// here.
		default:
			abort(); // never selected
		}
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A static, so the library is set up once per process, on the first input.
	static bool ready =
	    vkif_test::init(vkif_test::kFuzzMaxDecompressed, true);
	if (!ready || size < 2)
		return 0;
	// Pieces are 1 to 64 bytes, except the first, which is 1 to 256.
	size_t step = 1 + data[0] % 64, first = 1 + data[1];
	std::string file((const char *)data + 2, size - 2);
	// The zeros go in front, so a short input's own bytes end up at the tail of the header.
	if (file.size() < VKIF_HEADER_SIZE)
		file.insert(0, VKIF_HEADER_SIZE - file.size(), '\0');

	vkif_header_t h;
	memcpy(&h, file.data(), sizeof(h));
	struct vkif_parser p;
	vkif_parser_init(&p, &h, 0x37);
	for (size_t at = 0; at < file.size();) {
		size_t n = at == 0 ? first : step;
		if (n > file.size() - at)
			n = file.size() - at;
		char *buf = (char *)malloc(n + 1);
		memcpy(buf, file.data() + at, n);
		vkif_parser_use(&p, buf, n);
		read_all(&p);
		// Freed before the next piece is handed over, so a pointer the parser kept into this one
		// would be a use after free.
		free(buf);
		at += n;
		if (p.st != VKIF_PARSER_STATE_READ)
			break;
	}
	vkif_parser_deinit(&p);

	// The chain reader gets the file uncut, in an exact-size block, whatever the parser made of
	// it.
	char *whole = (char *)malloc(file.size());
	memcpy(whole, file.data(), file.size());
	struct vkif_chain_iterator it;
	vkif_chain_iterator_init(&it, whole, file.size());
	const vkif_section_t *s;
	uint64_t off, len;
	while (vkif_chain_iterator_next(&it, &s, &off, &len)) {
		struct vkif_attachment a = {};
		a.flags = VKIF_ATTACHMENT_F_COPY_NAME;
		void *out = NULL;
		bool needs_free = false;
		size_t data_at = 0;
		rvl_error_t e;
		if (vkif_section_extract_file(
		        s, &a, &out, &needs_free, &data_at, &e)) {
			// The volatile keeps the read of the payload's last byte from being optimised away; an
			// empty payload has none.
			volatile uint8_t last = 0;
			if (a.data_len != 0)
				last = ((const uint8_t *)
				        out)[data_at + a.data_len - 1];
			(void)last;
			// The payload goes back to the library's allocator, but the copied name to plain free.
			if (needs_free)
				vkif_mem()->free(out);
			free(a.name);
		}
	}
	free(whole);
	return 0;
}

// Seeds: a file with every string section and two attached files.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	vkif_test::Writer w;
	w.signature("{\"frame\":[\"f\"]}")
	    .symbol(1, 1, "f")
	    .classifier("c")
	    .label("l", "d")
	    .tag("t")
	    .kv("k", "v")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_SNAPPY)
	    .attach("/x", "", "data", VKIF_COMPRESSION_BZIP2)
	    .attach("/y", "l", "more", VKIF_COMPRESSION_NONE);
	// 0x07 gives pieces of 1 + 7 = 8 bytes and 0x50 a first piece of 1 + 80 = 81.
	std::string seed = std::string("\x07\x50", 2) + w.bytes();
	add((const uint8_t *)seed.data(), seed.size(), ctx);
}
