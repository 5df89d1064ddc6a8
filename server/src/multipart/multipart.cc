// The delimiter "\r\n--boundary" is matched with a failure table, so that a
// prefix that turns out not to be the delimiter is released as data
// exactly once, wherever the input was split.
#include "multipart/multipart.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum state {
	S_PREAMBLE,
	S_AFTER_BOUNDARY,
	S_AFTER_BOUNDARY_DASH,
	S_AFTER_BOUNDARY_CR,
	S_HEADER_LINE_START,
	S_HEADER_FIELD,
	S_HEADER_VALUE_START,
	S_HEADER_VALUE,
	S_HEADER_VALUE_LF,
	S_HEADERS_END_LF,
	S_PART_DATA,
	S_EPILOGUE,
	S_ERROR,
};

} // namespace

struct rvl_multipart_parser {
	void *data;
	struct rvl_multipart_settings settings;
	enum state state;
	size_t match;        // bytes of the delimiter matched so far
	size_t header_bytes; // of the current part
	size_t delimiter_length;
	char delimiter[RVL_MULTIPART_MAX_BOUNDARY + 2];
	// Indexed by match lengths, 0 to the whole delimiter's length.
	size_t failure[RVL_MULTIPART_MAX_BOUNDARY + 3];
};

rvl_multipart_parser_t *
rvl_multipart_parser_init(
    const char *boundary, const struct rvl_multipart_settings *settings)
{
	size_t n = boundary != nullptr ? strlen(boundary) : 0;

	if (n == 0 || n > RVL_MULTIPART_MAX_BOUNDARY)
		return nullptr;
	auto *p = static_cast<rvl_multipart_parser_t *>(
	    calloc(1, sizeof(rvl_multipart_parser_t)));
	if (p == nullptr)
		return nullptr;
	p->settings = *settings;
	if (p->settings.max_header_bytes == 0)
		p->settings.max_header_bytes = RVL_MULTIPART_MAX_HEADER_BYTES;
	p->delimiter[0] = '\r';
	p->delimiter[1] = '\n';
	memcpy(p->delimiter + 2, boundary, n);
	p->delimiter_length = n + 2;
	// failure[i]: length of the longest proper prefix of delimiter[0, i)
	// that is also its suffix.
	p->failure[0] = 0;
	if (p->delimiter_length > 1)
		p->failure[1] = 0;
	size_t k = 0;
	for (size_t i = 1; i < p->delimiter_length; i++) {
		while (k > 0 && p->delimiter[i] != p->delimiter[k])
			k = p->failure[k];
		if (p->delimiter[i] == p->delimiter[k])
			k++;
		p->failure[i + 1] = k;
	}
	// The body may open with the boundary itself: count the line end that
	// would precede it as seen.
	p->state = S_PREAMBLE;
	p->match = 2;
	return p;
}

void
rvl_multipart_parser_free(rvl_multipart_parser_t *parser)
{
	free(parser);
}

void
rvl_multipart_parser_set_data(rvl_multipart_parser_t *parser, void *data)
{
	parser->data = data;
}

void *
rvl_multipart_parser_get_data(rvl_multipart_parser_t *parser)
{
	return parser->data;
}

bool
rvl_multipart_parser_done(const rvl_multipart_parser_t *parser)
{
	return parser->state == S_EPILOGUE;
}

namespace {

int
notify(rvl_multipart_parser_t *p, rvl_multipart_notify_cb *cb)
{
	return cb != nullptr ? cb(p) : 0;
}

int
emit(rvl_multipart_parser_t *p, rvl_multipart_data_cb *cb, const char *at,
    size_t length)
{
	if (cb == nullptr)
		return 0;
	return cb(p, at, length);
}

// The match length after byte c, given m bytes matched.
size_t
advance(const rvl_multipart_parser_t *p, size_t m, char c)
{
	if (m == p->delimiter_length)
		m = p->failure[m];
	while (m > 0 && p->delimiter[m] != c)
		m = p->failure[m];
	if (p->delimiter[m] == c)
		m++;
	return m;
}

bool
header_byte(rvl_multipart_parser_t *p)
{
	return ++p->header_bytes <= p->settings.max_header_bytes;
}

// Emits the first `count` bytes of the pending part data: `carried` held
// bytes from earlier calls (a prefix of the delimiter, so they are read
// from it) followed by data[run, ...).
int
release(rvl_multipart_parser_t *p, size_t carried, const char *data, size_t run,
    size_t count)
{
	size_t from_held = count < carried ? count : carried;

	if (from_held > 0 &&
	    emit(p, p->settings.on_part_data, p->delimiter, from_held) != 0)
		return -1;
	if (count > from_held &&
	    emit(p, p->settings.on_part_data, data + run, count - from_held) !=
	        0)
		return -1;
	return 0;
}

} // namespace

size_t
rvl_multipart_parser_execute(
    rvl_multipart_parser_t *p, const char *data, size_t length)
{
	size_t mark = 0;    // start of a header field or value piece
	size_t run = 0;     // start of part data not yet handed out
	size_t carried = 0; // delimiter bytes held from earlier calls

	if (p->state == S_ERROR)
		return 0;
	if (p->state == S_PART_DATA)
		carried = p->match;

		// A stop inside the loop reports the position reached, which is
		// before the end of the input.
#define STOP(AT)                    \
	do {                        \
		p->state = S_ERROR; \
		return (AT);        \
	} while (0)

	size_t i = 0;
	for (; i < length; i++) {
		char c = data[i];

		switch (p->state) {
		case S_PREAMBLE:
			p->match = advance(p, p->match, c);
			if (p->match == p->delimiter_length)
				p->state = S_AFTER_BOUNDARY;
			break;
		case S_AFTER_BOUNDARY:
			if (c == '-')
				p->state = S_AFTER_BOUNDARY_DASH;
			else if (c == '\r')
				p->state = S_AFTER_BOUNDARY_CR;
			else if (c != ' ' && c != '\t')
				STOP(i);
			break;
		case S_AFTER_BOUNDARY_DASH:
			if (c != '-')
				STOP(i);
			p->state = S_EPILOGUE;
			if (notify(p, p->settings.on_body_end) != 0)
				STOP(i);
			break;
		case S_AFTER_BOUNDARY_CR:
			if (c != '\n')
				STOP(i);
			p->state = S_HEADER_LINE_START;
			p->header_bytes = 0;
			if (notify(p, p->settings.on_part_data_begin) != 0)
				STOP(i);
			break;
		case S_HEADER_LINE_START:
			if (!header_byte(p))
				STOP(i);
			if (c == '\r') {
				p->state = S_HEADERS_END_LF;
			} else if (c == '\n' || c == ' ' || c == '\t' ||
			    c == ':') {
				STOP(i);
			} else {
				p->state = S_HEADER_FIELD;
				mark = i;
			}
			break;
		case S_HEADER_FIELD:
			if (!header_byte(p))
				STOP(i);
			if (c == ':') {
				if (emit(p, p->settings.on_header_field,
				        data + mark, i - mark) != 0)
					STOP(i);
				p->state = S_HEADER_VALUE_START;
			} else if (c == '\r' || c == '\n') {
				STOP(i);
			}
			break;
		case S_HEADER_VALUE_START:
			if (!header_byte(p))
				STOP(i);
			if (c == ' ' || c == '\t')
				break;
			if (c == '\r') {
				// An empty value still ends the field.
				if (emit(p, p->settings.on_header_value,
				        data + i, 0) != 0)
					STOP(i);
				p->state = S_HEADER_VALUE_LF;
			} else if (c == '\n') {
				STOP(i);
			} else {
				p->state = S_HEADER_VALUE;
				mark = i;
			}
			break;
		case S_HEADER_VALUE:
			if (!header_byte(p))
				STOP(i);
			if (c == '\r') {
				if (emit(p, p->settings.on_header_value,
				        data + mark, i - mark) != 0)
					STOP(i);
				p->state = S_HEADER_VALUE_LF;
			} else if (c == '\n') {
				STOP(i);
			}
			break;
		case S_HEADER_VALUE_LF:
			if (!header_byte(p) || c != '\n')
				STOP(i);
			p->state = S_HEADER_LINE_START;
			break;
		case S_HEADERS_END_LF:
			if (c != '\n')
				STOP(i);
			p->state = S_PART_DATA;
			p->match = 0;
			carried = 0;
			run = i + 1;
			if (notify(p, p->settings.on_headers_complete) != 0)
				STOP(i);
			break;
		case S_PART_DATA: {
			if (p->match == 0 && c != '\r') {
				// Plain data: go straight to the next candidate.
				const void *cr =
				    memchr(data + i, '\r', length - i);
				i = (cr != nullptr
				            ? (size_t)(static_cast<
				                           const char *>(cr) -
				                  data)
				            : length) -
				    1;
				break;
			}
			p->match = advance(p, p->match, c);
			if (p->match < p->delimiter_length)
				break;
			// Everything before the delimiter is the part's data.
			size_t pending = carried + (i + 1 - run);
			if (release(p, carried, data, run,
			        pending - p->delimiter_length) != 0)
				STOP(i);
			p->state = S_AFTER_BOUNDARY;
			p->match = 0;
			carried = 0;
			if (notify(p, p->settings.on_part_data_end) != 0)
				STOP(i);
			break;
		}
		case S_EPILOGUE:
			i = length - 1;
			break;
		case S_ERROR:
			return i;
		}
	}
	// Hand out the pieces that end with this input; a stop here still
	// reports less than everything consumed.
	size_t last = length > 0 ? length - 1 : 0;
	switch (p->state) {
	case S_HEADER_FIELD:
		if (length > mark &&
		    emit(p, p->settings.on_header_field, data + mark,
		        length - mark) != 0)
			STOP(last);
		break;
	case S_HEADER_VALUE:
		if (length > mark &&
		    emit(p, p->settings.on_header_value, data + mark,
		        length - mark) != 0)
			STOP(last);
		break;
	case S_PART_DATA: {
		size_t pending = carried + (length - run);
		if (pending > p->match &&
		    release(p, carried, data, run, pending - p->match) != 0)
			STOP(last);
		break;
	}
	default:
		break;
	}
	return length;
#undef STOP
}
