/*
 * Builds text in a growable block whose header and payload share one allocation, and converts text
 * to and from its JSON-escaped form. Appends and formatted prints write at the write cursor and go
 * through the reserve step when room runs out, which may move the block; that is why they take a
 * pointer to the caller's pointer. The escapers append runs of plain bytes between escapes.
 * Decoding works apart from the buffer, on a scratch string, and shares the escape recogniser with
 * the escapers.
 */
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

constexpr size_t kMaxAllocation = size_t{1} << 30;

} // namespace

rvldb_cbuf *
rvldb_cbuf_create(uint32_t bytes)
{
	// Header plus payload come to 4096 bytes, so later doublings keep the whole allocation a power
	// of two.
	if (bytes == 0)
		bytes = 4096 - sizeof(rvldb_cbuf);
	auto *b = static_cast<rvldb_cbuf *>(malloc(sizeof(rvldb_cbuf) + bytes));
	if (b == nullptr)
		return nullptr;
	b->cursor.read = b->cursor.write = 0;
	b->error = nullptr;
	b->capacity = bytes;
	return b;
}

void
rvldb_cbuf_destroy(rvldb_cbuf *buffer)
{
	free(buffer);
}

// Makes room for n more bytes after the write cursor. On failure the old block and the caller's
// pointer stay valid; on success pointers into the payload may be stale.
bool
rvldb_cbuf_reserve(rvldb_cbuf **buffer, size_t n)
{
	rvldb_cbuf *b = *buffer;
	if (b->capacity - b->cursor.write >= n)
		return true;
	size_t total = sizeof(rvldb_cbuf) + b->capacity;
	size_t need = sizeof(rvldb_cbuf) + b->cursor.write + n;
	// The sum wrapped around: n was close to the largest size_t.
	if (need < n)
		return false;
	// Doubles the whole allocation, header included, and gives up rather than pass 1 GiB, which
	// also keeps the capacity within 32 bits.
	while (total < need) {
		if (total > kMaxAllocation / 2)
			return false;
		total *= 2;
	}
	if (total > kMaxAllocation)
		return false;
	auto *nb = static_cast<rvldb_cbuf *>(realloc(b, total));
	if (nb == nullptr)
		return false;
	nb->capacity = static_cast<uint32_t>(total - sizeof(rvldb_cbuf));
	*buffer = nb;
	return true;
}

// Copies raw bytes and adds no terminator. The source must not lie in this buffer, since growing
// may move it.
bool
rvldb_cbuf_append(rvldb_cbuf **buffer, const void *bytes, size_t length)
{
	if (!rvldb_cbuf_reserve(buffer, length))
		return false;
	rvldb_cbuf *b = *buffer;
	memcpy(b->payload + b->cursor.write, bytes, length);
	b->cursor.write += static_cast<uint32_t>(length);
	return true;
}

int
rvldb_cbuf_vprintf(rvldb_cbuf **buffer, const char *format, va_list ap)
{
	rvldb_cbuf *b = *buffer;
	va_list copy;
	// The first attempt consumes the copy, leaving ap unread for a second attempt.
	va_copy(copy, ap);
	size_t room = b->capacity - b->cursor.write;
	int n = vsnprintf(b->payload + b->cursor.write, room, format, copy);
	va_end(copy);
	if (n < 0)
		return n;
	// Equality counts as too small because vsnprintf also writes a terminator: 10 characters need
	// 11 bytes of room.
	if (static_cast<size_t>(n) >= room) {
		if (!rvldb_cbuf_reserve(buffer, static_cast<size_t>(n) + 1))
			return -1;
		b = *buffer;
		n = vsnprintf(b->payload + b->cursor.write,
		    b->capacity - b->cursor.write, format, ap);
		if (n < 0)
			return n;
	}
	// The terminator is not counted, so the next write starts over it.
	b->cursor.write += static_cast<uint32_t>(n);
	return n;
}

int
rvldb_cbuf_printf(rvldb_cbuf **buffer, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = rvldb_cbuf_vprintf(buffer, format, ap);
	va_end(ap);
	return n;
}

int
rvldb_cbuf_print_value(rvldb_cbuf **buffer, const rvldb_value *v)
{
	switch (v->type.type) {
	case RVLDB_TYPE_NULL:
		return rvldb_cbuf_printf(buffer, "*");
	case RVLDB_TYPE_BOOL:
		return rvldb_cbuf_printf(
		    buffer, "%s", v->value.bit ? "1" : "0");
	case RVLDB_TYPE_I8:
		return rvldb_cbuf_printf(buffer, "%i", v->value.i8);
	case RVLDB_TYPE_I16:
		return rvldb_cbuf_printf(buffer, "%i", v->value.i16);
	case RVLDB_TYPE_I32:
		return rvldb_cbuf_printf(buffer, "%i", v->value.i32);
	case RVLDB_TYPE_U8:
		return rvldb_cbuf_printf(buffer, "%u", v->value.u8);
	case RVLDB_TYPE_U16:
		return rvldb_cbuf_printf(buffer, "%u", v->value.u16);
	case RVLDB_TYPE_U32:
		return rvldb_cbuf_printf(buffer, "%u", v->value.u32);
	case RVLDB_TYPE_U64:
		return rvldb_cbuf_printf(buffer, "%" PRIu64, v->value.u64);
	case RVLDB_TYPE_I64:
		return rvldb_cbuf_printf(buffer, "%" PRId64, v->value.i64);
	// Two 64-bit halves, high one first, each padded with zeros to 16 digits: the value 1 prints
	// as 31 zeros and a 1.
	case RVLDB_TYPE_U128: {
		rvldb_u128_t x = *v->value.u128;
		return rvldb_cbuf_printf(buffer,
		    "%16.16" PRIx64 "%16.16" PRIx64,
		    static_cast<uint64_t>(x >> 64), static_cast<uint64_t>(x));
	}
	// 22 significant digits, more than the 17 a double needs to read back unchanged.
	case RVLDB_TYPE_F32:
		return rvldb_cbuf_printf(
		    buffer, "%.*e", 21, static_cast<double>(v->value.f32));
	case RVLDB_TYPE_F64:
		return rvldb_cbuf_printf(buffer, "%.*e", 21, v->value.f64);
	case RVLDB_TYPE_UUID: {
		const uint8_t *u = v->value.uuid;
		return rvldb_cbuf_printf(buffer,
		    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
		    "%02x%02x%02x%02x%02x%02x",
		    u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9],
		    u[10], u[11], u[12], u[13], u[14], u[15]);
	}
	// Written raw, with no quotes or escaping.
	case RVLDB_TYPE_STRING:
		return rvldb_cbuf_printf(buffer, "%s", v->value.string);
	default:
		return -1;
	}
}

namespace {

// The length of the JSON escape that begins at p (a backslash), 0 when none
// does.
size_t
json_escape_length(const char *p)
{
	switch (p[1]) {
	case '"':
	case '\\':
	case '/':
	case 'b':
	case 'f':
	case 'n':
	case 'r':
	case 't':
		return 2;
	case 'u':
		// A terminator is not a hex digit, so a cut-off escape stops the loop before it reads past
		// the text.
		for (int i = 2; i < 6; i++)
			if (!isxdigit(static_cast<unsigned char>(p[i])))
				return 0;
		return 6;
	default:
		return 0;
	}
}

// Appends text for a JSON string; with `stored`, the escapes the text holds
// are kept as they are.
bool
json_text(rvldb_cbuf **buffer, const char *text, bool stored)
{
	static const char hex[] = "0123456789abcdef";
	// Start of the bytes not yet appended; plain bytes and kept escapes extend the run. A failed
	// append leaves the earlier pieces in the buffer.
	const char *run = text;
	for (const char *p = text;; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (c != 0 && c >= 0x20 && c != '"' && c != '\\')
			continue;
		size_t kept = stored && c == '\\' ? json_escape_length(p) : 0;
		if (kept > 0) {
			// The loop's own increment steps over the escape's last byte.
			p += kept - 1;
			continue;
		}
		if (p > run &&
		    !rvldb_cbuf_append(
		        buffer, run, static_cast<size_t>(p - run)))
			return false;
		if (c == 0)
			return true;
		char esc[6] = {'\\', 0, 0, 0, 0, 0};
		size_t n = 2;
		switch (c) {
		case '"':
			esc[1] = '"';
			break;
		case '\\':
			esc[1] = '\\';
			break;
		case '\b':
			esc[1] = 'b';
			break;
		case '\t':
			esc[1] = 't';
			break;
		case '\n':
			esc[1] = 'n';
			break;
		case '\f':
			esc[1] = 'f';
			break;
		case '\r':
			esc[1] = 'r';
			break;
		default:
			esc[1] = 'u';
			esc[2] = '0';
			esc[3] = '0';
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 15];
			n = 6;
		}
		if (!rvldb_cbuf_append(buffer, esc, n))
			return false;
		run = p + 1;
	}
}

} // namespace

bool
rvldb_cbuf_json_escape(rvldb_cbuf **buffer, const char *text)
{
	return json_text(buffer, text, false);
}

bool
rvldb_cbuf_json_stored(rvldb_cbuf **buffer, const char *text)
{
	return json_text(buffer, text, true);
}

namespace {

// The caller has checked that four hex digits follow, so a non-digit is a letter: 00e9 gives 233.
unsigned
hex4(const char *p)
{
	unsigned v = 0;
	for (int i = 0; i < 4; i++) {
		unsigned char c = static_cast<unsigned char>(p[i]);
		v = v * 16 +
		    (isdigit(c) ? c - '0' : (unsigned)tolower(c) - 'a' + 10);
	}
	return v;
}

// Encodes one code point in one to four bytes: 0xe9 becomes c3 a9. Surrogates must be replaced
// beforehand.
void
append_utf8(std::string *out, unsigned cp)
{
	if (cp < 0x80) {
		*out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		*out += static_cast<char>(0xc0 | (cp >> 6));
		*out += static_cast<char>(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		*out += static_cast<char>(0xe0 | (cp >> 12));
		*out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
		*out += static_cast<char>(0x80 | (cp & 0x3f));
	} else {
		*out += static_cast<char>(0xf0 | (cp >> 18));
		*out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
		*out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
		*out += static_cast<char>(0x80 | (cp & 0x3f));
	}
}

} // namespace

// Undoes the JSON escapes of a stored text. The result is either the stored pointer itself or the
// scratch string's bytes, so it lasts only while both are left unchanged.
const char *
rvldb_stored_text(const char *stored, std::string *scratch)
{
	if (strchr(stored, '\\') == nullptr)
		return stored;
	scratch->clear();
	for (const char *p = stored; *p != '\0'; p++) {
		size_t n = *p == '\\' ? json_escape_length(p) : 0;
		// A backslash that begins no escape is kept as an ordinary character.
		if (n == 0) {
			*scratch += *p;
			continue;
		}
		switch (p[1]) {
		case 'b':
			*scratch += '\b';
			break;
		case 'f':
			*scratch += '\f';
			break;
		case 'n':
			*scratch += '\n';
			break;
		case 'r':
			*scratch += '\r';
			break;
		case 't':
			*scratch += '\t';
			break;
		case 'u': {
			unsigned cp = hex4(p + 2);
			if (cp == 0) {
				// A C string cannot hold it: the escape stays.
				scratch->append(p, n);
				break;
			}
			if (cp >= 0xd800 && cp < 0xdc00 && p[6] == '\\' &&
			    p[7] == 'u' && json_escape_length(p + 6) == 6) {
				unsigned low = hex4(p + 8);
				if (low >= 0xdc00 && low < 0xe000) {
					cp = 0x10000 + ((cp - 0xd800) << 10) +
					    (low - 0xdc00);
					n += 6;
				}
			}
			// An unpaired surrogate has no UTF-8 form, so U+FFFD takes its place.
			append_utf8(
			    scratch, cp >= 0xd800 && cp < 0xe000 ? 0xfffd : cp);
			break;
		}
		default: // the quote, the backslash and the solidus
			*scratch += p[1];
		}
		p += n - 1;
	}
	return scratch->c_str();
}
